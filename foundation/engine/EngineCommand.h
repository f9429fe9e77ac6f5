#pragma once
// EngineCommand: the one builder of the engine's command lines. A caller
// names each option (EngineOption) with its value, in the order the engine
// is to receive them, and adds whole the elements it already holds as they
// stand (the account's port option, the proxy option the proxy settings
// give, a source or destination location); the options are spelled by the
// one option table.
//
// Secrets (key and password options) stay in the vector as options; the
// runner moves them into its private argument file, never onto the command
// line.
//
// A value type; not synchronised.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/engine/EngineOption.h"

namespace tarsel {

class EngineCommand {
 public:
  // The options alone (for runners that take the executable apart).
  EngineCommand() = default;
  // The executable first, then the options.
  explicit EngineCommand(std::string executable) { elements_.push_back(std::move(executable)); }

  EngineCommand& add(EngineOption option, std::string_view value = {}) {
    elements_.push_back(engineOption(option, value));
    return *this;
  }
  EngineCommand& addIf(bool condition, EngineOption option, std::string_view value = {}) {
    if (condition) add(option, value);
    return *this;
  }
  // An element as it stands.
  EngineCommand& add(std::string element) {
    elements_.push_back(std::move(element));
    return *this;
  }
  EngineCommand& add(const char* element) { return add(std::string(element)); }
  EngineCommand& addIf(bool condition, std::string element) {
    if (condition) add(std::move(element));
    return *this;
  }
  EngineCommand& add(std::initializer_list<EngineOption> options) {
    for (EngineOption option : options) add(option);
    return *this;
  }
  EngineCommand& add(const std::vector<std::string>& elements) {
    elements_.insert(elements_.end(), elements.begin(), elements.end());
    return *this;
  }

  const std::vector<std::string>& arguments() const& { return elements_; }
  std::vector<std::string> arguments() && { return std::move(elements_); }
  operator std::vector<std::string>() const { return elements_; }

 private:
  std::vector<std::string> elements_;
};

}  // namespace tarsel
