// Board detection and the header-pin tables.
#include "vending/acceptors/board.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "core/log.hpp"

namespace qv {

namespace {

// Physical header pin -> SoC GPIO offset.
const std::map<int, int> kH3Pins = {
    {3, 12},  {5, 11},  {7, 6},   {8, 13},  {10, 14}, {11, 1},  {12, 110}, {13, 0},  {15, 3},
    {16, 68}, {18, 71}, {19, 15}, {21, 16}, {22, 2},  {23, 14}, {24, 13},  {26, 10}, {29, 7},
};
// The H618 map covers fewer pins; a pin absent here, such as 8, gives NotFound in
// PhysicalPinToSysfs.
const std::map<int, int> kH618Pins = {
    {3, 229}, {5, 228}, {7, 73}, {11, 226}, {13, 227}, {15, 261}, {29, 266},
};
const std::map<int, int> kBcmPins = {
    {3, 2},   {5, 3},   {7, 4},   {8, 14}, {10, 15}, {11, 17}, {12, 18}, {13, 27}, {15, 22},
    {16, 23}, {18, 24}, {19, 10}, {21, 9}, {22, 25}, {23, 11}, {24, 8},  {26, 7},  {29, 5},
};

}  // namespace

// Reads the whole model file and cuts its trailing NUL and newline bytes so the substring tests
// and the log see bare text. The first test below that matches picks the SoC; no match gives
// "unknown" without an error.
Result<BoardInfo> DetectBoard(const BoardPaths& paths) {
  std::ifstream in(paths.model, std::ios::binary);
  if (!in) {
    // errno is saved before the message is built; if the failed open left it at 0, ENOENT's text
    // is reported instead.
    int err = errno;
    return Status::Error("read device-tree model: open " + paths.model.string() + ": " +
                         std::strerror(err != 0 ? err : ENOENT));
  }
  std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!model.empty() && (model.back() == '\0' || model.back() == '\n')) model.pop_back();

  BoardInfo b;
  b.Model = model;
  if (model.find("Orange Pi One") != std::string::npos) {
    b.SoC = "H3";
  } else if (model.find("Orange Pi Zero 3") != std::string::npos) {
    b.SoC = "H618";
  } else if (model.find("Raspberry Pi") != std::string::npos) {
    b.SoC = "BCM";
  } else {
    b.SoC = "unknown";
  }
  // Only H3 and H618 get the chip-base test. The error_code makes a missing or unreadable
  // gpio_root count as no directory, which leaves ChipBase at 0.
  if (b.SoC == "H3" || b.SoC == "H618") {
    std::error_code ec;
    if (std::filesystem::is_directory(paths.gpio_root / "gpiochip512", ec)) b.ChipBase = 512;
  }
  log::Info("gpio: board detected", {{"model", b.Model}, {"soc", b.SoC}, {"chipBase", b.ChipBase}});
  return b;
}

// Picks the SoC's table and adds ChipBase: pin 3 on an H3 with a gpiochip512 directory gives 12 +
// 512 = 524, and pin 3 on BCM gives 2.
Result<int> PhysicalPinToSysfs(const BoardInfo& board, int pin) {
  const std::map<int, int>* table = nullptr;
  if (board.SoC == "H3") {
    table = &kH3Pins;
  } else if (board.SoC == "H618") {
    table = &kH618Pins;
  } else if (board.SoC == "BCM") {
    table = &kBcmPins;
  } else {
    return Status::Error("unsupported SoC: " + board.SoC);
  }
  auto it = table->find(pin);
  if (it == table->end())
    return Status::NotFound("physical pin " + std::to_string(pin) + " not mapped for " + board.SoC);
  return it->second + board.ChipBase;
}

// Pins of 0 or below return before any file is read. Every other call runs DetectBoard again, so
// the model file is read and "board detected" logged each time, even for a pin above 40 that is
// then returned unchanged.
int ResolveGPIOPin(int pin, const BoardPaths& paths) {
  if (pin <= 0) return pin;
  auto board = DetectBoard(paths);
  if (!board.ok()) {
    log::Warn("gpio: board detection failed, using raw pin number",
              {{"pin", pin}, {"error", board.status().message()}});
    return pin;
  }
  if (pin > 40) {
    log::Debug("gpio: pin > 40, treating as raw sysfs number", {{"pin", pin}});
    return pin;
  }
  auto n = PhysicalPinToSysfs(*board, pin);
  if (!n.ok()) {
    log::Warn("gpio: pin mapping failed, using raw pin number", {{"pin", pin}, {"error", n.status().message()}});
    return pin;
  }
  return *n;
}

std::string DetectBoardModel(const BoardPaths& paths) {
  auto b = DetectBoard(paths);
  return b.ok() ? b->Model : "Unknown";
}

}  // namespace qv
