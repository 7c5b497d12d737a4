// The portal's tables in the migration order; see tables.hpp.
#include "portal/tables.hpp"

#include "portal/cash_collection.hpp"
#include "portal/eloading_service.hpp"
#include "portal/promotion_handler.hpp"
#include "portal/spin_wheel_service.hpp"
#include "store/mapper.hpp"

namespace qv {

void AddPortalTables(TableList& tables) {
  tables.Add<CashCollection>(12)
      .Add<ELoadTransaction>(13)
      .Add<ELoadProduct>(14)
      .Add<SpinWheelPrize>(16)
      .Add<SpinWheelHistory>(17)
      .Add<PromoRate>(18);
}

}  // namespace qv
