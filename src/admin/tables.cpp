// The administration's tables in the migration order; see tables.hpp.
#include "admin/tables.hpp"

#include "admin/chat_service.hpp"
#include "admin/domain_lists.hpp"
#include "admin/maintenance/schedule.hpp"
#include "store/mapper.hpp"

namespace qv {

void AddAdminTables(TableList& tables) {
  tables.Add<WalledGarden>(8).Add<SiteBlock>(9).Add<Schedule>(10).Add<ChatMessage>(19);
}

}  // namespace qv
