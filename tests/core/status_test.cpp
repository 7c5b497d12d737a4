// Errors as values: the named reasons a caller tells apart.
#include <gtest/gtest.h>

#include "core/status.hpp"

namespace qv {
namespace {

// A named reason is told apart by identity, through a Wrap too, never by
// its text.
TEST(StatusReason, ToldApartByIdentity) {
  static constexpr Reason kTaken{Code::kConflict, "name taken"};
  static constexpr Reason kTakenToo{Code::kConflict, "name taken"};
  Status s = Status::Of(kTaken);
  EXPECT_EQ(s.code(), Code::kConflict);
  EXPECT_EQ(s.message(), "name taken");
  EXPECT_TRUE(s.Is(kTaken));
  EXPECT_FALSE(s.Is(kTakenToo));
  EXPECT_TRUE(s.Wrap("rename").Is(kTaken));
  EXPECT_EQ(s.Wrap("rename").message(), "rename: name taken");
  EXPECT_FALSE(Status::Conflict("name taken").Is(kTaken));
  EXPECT_FALSE(Status().Is(kTaken));

  // With words of its own, the failure keeps the reason's code and identity.
  Status own = Status::Of(kTaken, "name taken: users.name");
  EXPECT_EQ(own.code(), Code::kConflict);
  EXPECT_EQ(own.message(), "name taken: users.name");
  EXPECT_TRUE(own.Wrap("create user").Is(kTaken));
  EXPECT_FALSE(own.Is(kTakenToo));
}

// A reason that names where a failure happened keeps the cause's code and
// words: an invalid address stays invalid, a storage failure stays one.
TEST(StatusReason, NamingAStepKeepsTheCause) {
  static constexpr Reason kStep{Code::kError, "step"};
  for (const Status& cause : {Status::Invalid("bad address"), Status::Error("disk full"), Status::Of(kStep)}) {
    Status s = Status::Of(kStep, cause.Wrap("step"));
    EXPECT_TRUE(s.Is(kStep)) << cause.message();
    EXPECT_EQ(s.code(), cause.code()) << cause.message();
    EXPECT_EQ(s.message(), "step: " + cause.message());
    EXPECT_TRUE(s.Wrap("start").Is(kStep));
  }
  EXPECT_TRUE(Status::Of(kStep, Status()).ok());
}

}  // namespace
}  // namespace qv
