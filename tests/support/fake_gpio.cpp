// The sysfs GPIO tree of the fakes (fake_gpio.hpp).
#include "support/fake_gpio.hpp"

namespace qv::test {

// Every pin gets a gpio<N> folder, but only the coin pin gets a value file, reading "1\n".
FakeGpioSysfs::FakeGpioSysfs(int coin_pin, std::initializer_list<int> other_pins) {
  const std::string coin = "gpio" + std::to_string(coin_pin);
  std::filesystem::create_directories(dir_ / coin);
  for (int pin : other_pins) std::filesystem::create_directories(dir_ / ("gpio" + std::to_string(pin)));
  dir_.Write(coin + "/value", "1\n");
}

// The path is joined to the temporary root.
std::string FakeGpioSysfs::Read(const std::string& rel) const { return ReadFile(dir_ / rel); }

}  // namespace qv::test
