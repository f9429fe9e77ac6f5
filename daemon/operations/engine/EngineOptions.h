#pragma once
// EngineOptions: the options of one engine run of the core pipeline, typed.
// Each option is an `EngineOption`, one of the rows of TarselEngineOptionTable
// (which holds its key; the one option table its text template); a set option holds its finished text
// ("--timeout=900", the executable's path, the destination). Builders set
// options by name, the command line (EngineCommandLine) renders them, and
// whoever changes one on the way (the port of the plain fallback, the
// bandwidth limit, a dropped temporary folder) names it the same way.
//
// The options render in one fixed order, that of their table keys; every
// engine run has received them in that order and golden command-line tests
// pin it.
//
// A value type: copy freely; not synchronised (owners lock around it).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/engine/EngineOption.h"

namespace tarsel {

// The core pipeline sets only the keyed options (FilesFrom .. AppId).
inline constexpr std::size_t kEngineOptionCount = kKeyedEngineOptionCount;

class EngineOptions {
 public:
  // The option's template with its one placeholder ("%@", "%d", "%.0f")
  // filled with `value`; a template without one is set as it is.
  void set(EngineOption option, std::string_view value = {});
  // The option's finished text as given (port, executable, destinations,
  // proxy, bandwidth limit).
  void setText(EngineOption option, std::string text);
  void erase(EngineOption option);
  // The option's text; none when not set.
  std::optional<std::string> text(EngineOption option) const;
  bool has(EngineOption option) const;
  bool empty() const;

  // The options set, in the order the engine receives them.
  std::vector<std::pair<EngineOption, std::string>> inOrder() const;
  // Key -> text, for traces and for comparing option sets as data.
  std::map<std::string, std::string> byKey() const;

  bool operator==(const EngineOptions&) const = default;

 private:
  std::array<std::optional<std::string>, kEngineOptionCount> values_;
};

}  // namespace tarsel
