#pragma once
// AccountDatabaseRemovalService: where the files a clean-up removed from a
// backup database are forgotten as well, the account's server file list. In
// the program the user registry's server databases stand behind it
// (accountDatabaseRemovalFor); tests record the calls.
//
// Threads: the backup database's clean-up queue.

#include <optional>
#include <string>
#include <vector>

namespace tarsel {

class AccountDatabaseRemovalService {
 public:
  virtual ~AccountDatabaseRemovalService() = default;
  // `mpcName`: the computer's name, for accounts of several computers.
  virtual void removeDeletedFiles(const std::vector<std::string>& paths, const std::string& profile,
                                  const std::optional<std::string>& mpcName) = 0;
};

}  // namespace tarsel
