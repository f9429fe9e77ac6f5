/*
 * Supplies what an engine run needs around it: the executable's path, the names of its numbered
 * files, two small control files and the environment. Names are joined to the folder without a
 * separator, so the folder must end in one: "/tmp/x/" and 7 give "/tmp/x/OutData_7.txt".
 */
#include "foundation/engine/TransferEngine.h"

#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {

std::string TransferEngine::executablePathForServerType(int serverType) {
  // Every type other than 0 takes the second key, type 3 included.
  return MVLocalizedString(serverType == 0 ? kExecutableKey : kDedupExecutableKey);
}

std::string TransferEngine::inputListPath(const std::string& folder, const std::string& base, std::int64_t n) {
  return folder + base + "_" + std::to_string(n);
}
std::string TransferEngine::outputFilePath(const std::string& folder, std::int64_t n) {
  return folder + "OutData_" + std::to_string(n) + ".txt";
}
std::string TransferEngine::errorFilePath(const std::string& folder, std::int64_t n) {
  return folder + "ErrorData_" + std::to_string(n) + ".txt";
}
std::string TransferEngine::argumentFilePath(const std::string& folder, std::int64_t n) {
  return folder + "ArgData_" + std::to_string(n) + ".txt";
}
std::string TransferEngine::throttleFilePath(const std::string& folder) { return folder + "MVThrottle"; }
std::string TransferEngine::cancelFilePath(const std::string& folder) { return folder + "intCancel"; }

Status TransferEngine::writeThrottle(const std::string& folder, int percentage) {
  return writeFileAtomically(throttleFilePath(folder), std::to_string(percentage), 0644);
}

Status TransferEngine::writeCancelState(const std::string& folder, bool cancelled) {
  // Both states are written as text; clearing a cancel writes "1" and does not remove the file.
  return writeFileAtomically(cancelFilePath(folder), cancelled ? "3" : "1", 0644);
}

Environment TransferEngine::environmentForServerType(int serverType, const std::string& password) {
  Environment env = Environment::current();
  // Only type 3 uses the password, which rsync reads from this variable instead of prompting.
  if (serverType == 3) {
    env.set("RSYNC_PASSWORD", password);
    env.set("SHELL", "/bin/sh");
  }
  return env;
}

}  // namespace tarsel
