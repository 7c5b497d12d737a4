// The portal's and the vending administration's tables in the migration:
// cash collections, e-loading, spin wheel, promotions.
#pragma once

namespace qv {

class TableList;
// cash_collections 12, e_load_transactions 13, e_load_products 14,
// spin_wheel_prizes 16, spin_wheel_histories 17, promo_rates 18 (the
// numbers of the migration order, store/mapper.hpp).
void AddPortalTables(TableList& tables);

}  // namespace qv
