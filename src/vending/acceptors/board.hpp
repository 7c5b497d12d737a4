// Which board the controller runs on, and the header-pin maps of the three
// boards it knows: physical pin numbers of the configuration become sysfs
// GPIO numbers (SoC offset plus the GPIO chip base).
//
// The device-tree model file and the sysfs GPIO root are parameters so the
// detection can be exercised on a machine without either.
#pragma once

#include <filesystem>
#include <string>

#include "core/status.hpp"

namespace qv {

// The detected board (documented field names).
struct BoardInfo {
  std::string Model;  // device-tree model, trailing NULs and newlines cut
  std::string SoC;    // "H3", "H618", "BCM" or "unknown"
  int ChipBase = 0;   // 512 when the kernel numbers the SoC's chip from 512
};

struct BoardPaths {
  std::filesystem::path model = "/proc/device-tree/model";
  std::filesystem::path gpio_root = "/sys/class/gpio";
};

// Error "read device-tree model: <cause>". Logs "gpio: board detected".
Result<BoardInfo> DetectBoard(const BoardPaths& paths = {});

// Errors "unsupported SoC: <soc>", "physical pin <n> not mapped for <soc>".
Result<int> PhysicalPinToSysfs(const BoardInfo& board, int pin);

// Never fails: pins <= 0 and > 40 are returned as given, and so is any pin
// that cannot be mapped (with a warning).
int ResolveGPIOPin(int pin, const BoardPaths& paths = {});

// The model text, or "Unknown" when detection fails.
std::string DetectBoardModel(const BoardPaths& paths = {});

}  // namespace qv
