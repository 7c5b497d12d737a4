// What PUT /api/admin/settings accepts for each key: one table of
// key -> rule -> sentence, checked over the whole body before anything is
// changed, so a refused body changes nothing whatever the screen sent.
//
// Every value is text (the route's body is an object of strings). The keys
// the table names are held to their rule; any other key is a free-form row
// of the settings table and only needs a name of letters, digits, "_", "-"
// or "." (1 to 64) and a value of at most 4096 bytes. Whole numbers are
// decimal text with an optional sign (ParseSettingInt).
//
// The sentences are the exact texts of the 400 answers; they name the field
// as the settings screen labels it and say what would be accepted.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/status.hpp"

namespace qv {

struct SettingRule {
  std::string_view key;
  bool (*accepts)(std::string_view value);
  std::string_view sentence;  // the refusal when accepts is false
};

// The rules in the order they are checked (a key may have several).
std::span<const SettingRule> SettingRules();

// Decimal text with an optional "+" or "-" that fits 32 bits.
bool ParseSettingInt(std::string_view text, int32_t* out);

// Success, or Code::kInvalid with the sentence of the first rule a key of
// `updates` breaks (keys in map order, each key's rules in table order).
Status ValidateSettings(const std::map<std::string, std::string>& updates);

}  // namespace qv
