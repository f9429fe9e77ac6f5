/*
 * Stores the finished option texts of an engine run in an array indexed by the option's enum
 * value, and hands them out for rendering or comparison. Setters fill the slots, and readers walk
 * them together with the option table, so row i of that table must describe the option whose value
 * is i. Options outside the table are ignored by setters and read as not set.
 */
#include "daemon/operations/engine/EngineOptions.h"

#include <algorithm>

#include "daemon/operations/engine/TarselEngineOptionTable.h"

namespace tarsel {

namespace {

std::size_t at(EngineOption option) { return static_cast<std::size_t>(option); }
// The engine's other options are no rows of the pipeline's table: never set here.
bool keyed(EngineOption option) { return at(option) < kEngineOptionCount; }

// The rows in the order their options render: that of their keys.
const std::array<EngineOption, kEngineOptionCount>& renderOrder() {
  // Sorted once, on first use, then shared by later calls; initialising a local static is
  // thread-safe.
  static const std::array<EngineOption, kEngineOptionCount> order = [] {
    std::array<EngineOption, kEngineOptionCount> o{};
    const auto& rows = TarselEngineOptionTable::rows();
    for (std::size_t i = 0; i < o.size(); ++i) o[i] = rows[i].option;
    std::sort(o.begin(), o.end(), [&](EngineOption a, EngineOption b) { return rows[at(a)].key < rows[at(b)].key; });
    return o;
  }();
  return order;
}

}  // namespace

void EngineOptions::set(EngineOption option, std::string_view value) {
  if (!keyed(option)) return;
  std::string text(engineOptionTemplate(option));
  for (std::string_view placeholder : {"%@", "%d", "%.0f"}) {
    const std::size_t where = text.find(placeholder);
    if (where != std::string::npos) {
      text.replace(where, placeholder.size(), value);
      // Stopping after one replacement keeps a value that itself contains "%d" from being filled
      // again. With "--timeout=%d" and 900 the text becomes "--timeout=900".
      break;
    }
  }
  values_[at(option)] = std::move(text);
}

void EngineOptions::setText(EngineOption option, std::string text) {
  if (keyed(option)) values_[at(option)] = std::move(text);
}

void EngineOptions::erase(EngineOption option) {
  if (keyed(option)) values_[at(option)].reset();
}

std::optional<std::string> EngineOptions::text(EngineOption option) const {
  if (!keyed(option)) return std::nullopt;
  return values_[at(option)];
}

bool EngineOptions::has(EngineOption option) const { return keyed(option) && values_[at(option)].has_value(); }

bool EngineOptions::empty() const {
  return std::none_of(values_.begin(), values_.end(), [](const auto& v) { return v.has_value(); });
}

std::vector<std::pair<EngineOption, std::string>> EngineOptions::inOrder() const {
  std::vector<std::pair<EngineOption, std::string>> options;
  for (EngineOption option : renderOrder())
    if (const auto& v = values_[at(option)]) options.emplace_back(option, *v);
  return options;
}

std::map<std::string, std::string> EngineOptions::byKey() const {
  std::map<std::string, std::string> keyed;
  const auto& rows = TarselEngineOptionTable::rows();
  for (std::size_t i = 0; i < values_.size(); ++i)
    if (values_[i]) keyed.emplace(std::string(rows[i].key), *values_[i]);
  return keyed;
}

}  // namespace tarsel
