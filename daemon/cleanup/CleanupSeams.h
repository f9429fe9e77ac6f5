#pragma once
// CleanupSeams: what the cleanups of files deleted on the computer need of the
// daemon. The local-database layer's shared state brings the key table, the
// clock, the accounts, the mount table, the account types, the backup
// databases and the computer's name; the rest are the daemon controller's
// facts, filled by the program (tests fill what they use). A function left
// empty answers "", false or nothing.
//
// cleanupRunMutex() serialises every cleanup run of the process (periodic,
// automatic sync): they would otherwise delete on the server from the same
// account's records at once.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/runtime/Mutex.h"

namespace tarsel {

class LDBSharedState;
class LDBPathForms;
class OnlineLogController;

struct CleanupSeams {
  std::shared_ptr<LDBSharedState> state;
  LDBPathForms* forms = nullptr;
  // The daemon's profiles (Mac user names).
  std::function<std::vector<std::string>()> profiles;
  // A private key of the account in a 0600 file for one engine run ("": none),
  // and its removal.
  std::function<std::string(const std::string& user)> pvtKeySessionFileForUser;
  std::function<void(const std::string& path)> removePvtKeySessionFile;
  std::function<bool(const std::string& user)> isDefaultKeySetForUser;
  std::function<std::string()> userDeviceId;
  // The storage-server port of a profile; none or empty: "443".
  std::function<std::string(const std::string& profile)> vexloServerPort;
  // Loads the account's device id and server root into the daemon's record.
  std::function<void(const std::string& user)> fetchDeviceIdAndServerRoot;
  // The session-log controller of the cleanups (none: the shared one).
  OnlineLogController* sessionLogs = nullptr;
};

Mutex& cleanupRunMutex();

}  // namespace tarsel
