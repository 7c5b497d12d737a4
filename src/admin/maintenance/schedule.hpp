// The Schedule record: one wish of the operator that the machine reboot
// itself or write a backup at the times a five-field cron expression names.
//
// Table "schedules" (migration 10). Field names keep the data model's names;
// JSON keys are "id", "action", "cronExpr", "isActive", "lastRunAt" (null
// until the first run). Rows are created active and nothing sets them
// inactive; the scheduler loads the active ones once, when it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/time.hpp"

namespace qv {

struct Schedule {
  uint64_t ID = 0;
  std::string Action;    // "reboot" | "backup", not null, <= 50
  std::string CronExpr;  // not null, <= 100
  bool IsActive = true;  // default true
  std::optional<Time> LastRunAt;
};

template <class T>
struct TableDef;
template <class T>
const TableDef<T>& TableOf();
template <>
const TableDef<Schedule>& TableOf<Schedule>();

void to_json(nlohmann::json& j, const Schedule& r);

}  // namespace qv
