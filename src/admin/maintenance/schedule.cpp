// The schedules table (migration 10) and the record's JSON form.
#include "admin/maintenance/schedule.hpp"

#include <nlohmann/json.hpp>

#include "store/mapper.hpp"

namespace qv {

template <>
const TableDef<Schedule>& TableOf<Schedule>() {
  // The function-local static is built on the first call, and every later call returns the same
  // table.
  static const TableDef<Schedule> t{"schedules",
                                    {
                                        Col(&Schedule::ID, "id", kPrimaryKey),
                                        Col(&Schedule::Action, "action", kNotNull),
                                        Col(&Schedule::CronExpr, "cron_expr", kNotNull),
                                        Col(&Schedule::IsActive, "is_active", 0, true),
                                        Col(&Schedule::LastRunAt, "last_run_at"),
                                    }};
  return t;
}

void to_json(nlohmann::json& j, const Schedule& r) {
  // lastRunAt is written as RFC 3339 text, or as JSON null while the schedule has never run.
  j = {{"id", r.ID},
       {"action", r.Action},
       {"cronExpr", r.CronExpr},
       {"isActive", r.IsActive},
       {"lastRunAt", r.LastRunAt ? nlohmann::json(r.LastRunAt->Rfc3339()) : nlohmann::json(nullptr)}};
}

}  // namespace qv
