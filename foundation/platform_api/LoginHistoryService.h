#pragma once
// LoginHistoryService: the machine's login history, the fallback of the
// console-user lookup when nobody is at the console (the daemon's entry
// waiting for a user, the daemon's file catalog). In the programs the
// login records of the system root stand behind it; tests hand in a name.
//
// Threads: any thread.

#include <optional>
#include <string>

namespace tarsel {

class LoginHistoryService {
 public:
  virtual ~LoginHistoryService() = default;
  // The user of the newest console login, or an empty string when the
  // history names none; nullopt when it cannot be read.
  virtual std::optional<std::string> lastConsoleUserName() const = 0;
};

}  // namespace tarsel
