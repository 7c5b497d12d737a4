// The vending library's tables in the migration: the ESP32 coin acceptors
// and the coin slots held across a restart.
#pragma once

namespace qv {

class TableList;
struct TableSchema;

// esp32_devices 15, coinslot_holds 27 (the numbers of the migration order,
// store/mapper.hpp).
void AddVendingTables(TableList& tables);

// The table of held coin slots, "coinslot_holds" (its record is the billing
// engine's own; defined in billing_engine.cpp).
TableSchema CoinslotHoldTable();

}  // namespace qv
