#pragma once
// ConsoleUser: who is logged in at the machine's console now.
// The real implementation (platform/) asks logind for the active seat0 session,
// then the utmp records; under a sandbox root it reads
// $TARSEL_ROOT/run/tarsel/console-user. Safe to call from any thread.

#include <optional>
#include <string>

namespace tarsel {

class ConsoleUser {
 public:
  virtual ~ConsoleUser() = default;
  // The short name of the console user, or nullopt when nobody is logged in.
  virtual std::optional<std::string> currentConsoleUser() const = 0;
};

}  // namespace tarsel
