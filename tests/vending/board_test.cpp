// Board detection over a fake device-tree model file and sysfs root, and the
// pin resolution as a table.
#include <gtest/gtest.h>

#include <cstring>

#include <filesystem>

#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "vending/acceptors/board.hpp"

namespace qv::test {
namespace {

// One row of the pin table: a fake model file is written unless model is nullptr, a gpiochip512
// folder is made when chip512 is set, and ResolveGPIOPin must return resolved for pin.
struct PinCase {
  const char* name;
  const char* model;  // nullptr: no model file
  // The rows show this folder adds a base of 512: Orange Pi One pin 7 resolves to 518 with it and
  // to 6 without.
  bool chip512;
  int pin;
  int resolved;
  // When nullptr, the log is not checked at all, so it does not mean that nothing was logged.
  const char* warning;  // expected warning text, or nullptr
};

class BoardPinTest : public ::testing::TestWithParam<PinCase> {};

TEST_P(BoardPinTest, Resolves) {
  const PinCase& c = GetParam();
  TempDir dir;
  BoardPaths paths{dir / "model", dir / "gpio"};
  std::filesystem::create_directories(paths.gpio_root);
  // The explicit length keeps the NUL that ends the text, which a plain char pointer would cut
  // off; the resolver has to cope with it after the model name.
  if (c.model != nullptr) dir.Write("model", std::string(c.model, std::strlen(c.model)) + std::string("\0\n", 2));
  if (c.chip512) std::filesystem::create_directories(paths.gpio_root / "gpiochip512");
  LogCapture logs;
  // In none of these rows does the resolver fail: unknown boards, unmapped pins and a missing
  // model file all fall back to the raw pin number, and pins above 40, zero and negative ones pass
  // through unchanged.
  EXPECT_EQ(ResolveGPIOPin(c.pin, paths), c.resolved);
  if (c.warning != nullptr) {
    // This is a substring match against any captured line.
    EXPECT_TRUE(logs.Has(c.warning)) << c.warning;
  }
}

// The lambda turns each case's name into the test's suffix, so a failing row is reported by name.
INSTANTIATE_TEST_SUITE_P(
    Table, BoardPinTest,
    ::testing::Values(
        PinCase{"opi_one_chip512_pin7", "Xunlong Orange Pi One", true, 7, 518, nullptr},
        PinCase{"opi_one_no_chip512_pin7", "Xunlong Orange Pi One", false, 7, 6, nullptr},
        PinCase{"opi_one_pin8", "Xunlong Orange Pi One", false, 8, 13, nullptr},
        PinCase{"opi_one_pin24", "Xunlong Orange Pi One", false, 24, 13, nullptr},
        PinCase{"opi_one_pin10", "Xunlong Orange Pi One", false, 10, 14, nullptr},
        PinCase{"opi_one_pin23", "Xunlong Orange Pi One", false, 23, 14, nullptr},
        PinCase{"opi_one_pin12", "Xunlong Orange Pi One", true, 12, 622, nullptr},
        PinCase{"zero3_pin3", "OrangePi Orange Pi Zero 3", true, 3, 741, nullptr},
        PinCase{"zero3_pin8_unmapped", "OrangePi Orange Pi Zero 3", true, 8, 8,
                "gpio: pin mapping failed, using raw pin number"},
        PinCase{"rpi_pin7", "Raspberry Pi 4 Model B Rev 1.4", true, 7, 4, nullptr},
        PinCase{"rpi_pin29", "Raspberry Pi 3 Model B", false, 29, 5, nullptr},
        PinCase{"rpi_pin1_unmapped", "Raspberry Pi 3 Model B", false, 1, 1,
                "gpio: pin mapping failed, using raw pin number"},
        PinCase{"raw_above_40", "Xunlong Orange Pi One", true, 50, 50, nullptr},
        PinCase{"unknown_board", "Some Other Board", true, 7, 7, "gpio: pin mapping failed, using raw pin number"},
        PinCase{"no_model_file", nullptr, false, 7, 7, "gpio: board detection failed, using raw pin number"},
        PinCase{"zero_stays_zero", "Raspberry Pi 4", false, 0, 0, nullptr},
        PinCase{"negative_stays", "Raspberry Pi 4", false, -3, -3, nullptr}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BoardDetectTest, ModelTrimmedAndSocNamed) {
  TempDir dir;
  BoardPaths paths{dir / "model", dir / "gpio"};
  std::filesystem::create_directories(paths.gpio_root / "gpiochip512");
  // The explicit length keeps the embedded NULs, which DetectBoard must trim from Model.
  dir.Write("model", std::string("Raspberry Pi 4 Model B Rev 1.4\0\0\n", 34));
  auto b = DetectBoard(paths);
  ASSERT_OK(b);
  EXPECT_EQ(b->Model, "Raspberry Pi 4 Model B Rev 1.4");
  EXPECT_EQ(b->SoC, "BCM");
  EXPECT_EQ(b->ChipBase, 0);  // only the Allwinner boards use the 512 base
  EXPECT_EQ(DetectBoardModel(paths), "Raspberry Pi 4 Model B Rev 1.4");

  auto missing = DetectBoard(BoardPaths{dir / "nope", dir / "gpio"});
  ASSERT_FALSE(missing.ok());
  // rfind at position 0 equal to 0 checks that the message starts with this prefix.
  EXPECT_EQ(missing.status().message().rfind("read device-tree model: ", 0), 0u);
  // Unlike DetectBoard, DetectBoardModel answers with "Unknown" text rather than an error.
  EXPECT_EQ(DetectBoardModel(BoardPaths{dir / "nope", dir / "gpio"}), "Unknown");
}

TEST(BoardDetectTest, MappingErrors) {
  // An unknown SoC fails before any pin lookup, whereas a known SoC fails only for a pin missing
  // from its map.
  auto unsupported = PhysicalPinToSysfs(BoardInfo{"X", "unknown", 0}, 7);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.status().message(), "unsupported SoC: unknown");
  auto unmapped = PhysicalPinToSysfs(BoardInfo{"Y", "H618", 512}, 8);
  ASSERT_FALSE(unmapped.ok());
  EXPECT_EQ(unmapped.status().message(), "physical pin 8 not mapped for H618");
}

}  // namespace
}  // namespace qv::test
