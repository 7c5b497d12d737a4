// EXPECT_OK / ASSERT_OK: a Status, a Result<T> or anything with a status()
// must be a success; a failure prints the expression and the status text.
//
//   ASSERT_OK(Migrate(db, {AddStoreTables}));
//   EXPECT_OK(fw.AllowClient(mac, ip)) << "client " << i;
#pragma once

#include <gtest/gtest.h>

#include "core/status.hpp"

namespace qv::test {

inline Status StatusOf(const Status& s) { return s; }
template <class T>
Status StatusOf(const T& v) {
  return v.status();
}

template <class T>
::testing::AssertionResult IsOk(const char* text, const T& v) {
  Status s = StatusOf(v);
  if (s.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << ": " << s.message();
}

}  // namespace qv::test

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::qv::test::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::qv::test::IsOk, expr)
