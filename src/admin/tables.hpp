// The administration's tables in the migration: walled garden and site
// blocks, schedules, chat messages.
#pragma once

namespace qv {

class TableList;
// walled_gardens 8, site_blocks 9, schedules 10, chat_messages 19 (the
// numbers of the migration order, store/mapper.hpp).
void AddAdminTables(TableList& tables);

}  // namespace qv
