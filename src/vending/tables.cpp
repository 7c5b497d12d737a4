// The vending library's tables in the migration order; see tables.hpp.
#include "vending/tables.hpp"

#include "store/mapper.hpp"
#include "vending/acceptors/esp32_service.hpp"

namespace qv {

void AddVendingTables(TableList& tables) { tables.Add<ESP32Device>(15).Add(27, CoinslotHoldTable()); }

}  // namespace qv
