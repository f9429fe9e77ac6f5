#pragma once
// The engine command line of a version restore (one chosen earlier version of
// one file), in its four forms: from the server or from a backup drive, for
// an ordinary or a de-duplicating account. The facts of the run in, the
// argument vector out (the executable first).
//
// The key and password options name files; the runner moves them into its
// private argument file. No proxy set: no proxy option; no temporary folder
// the engine may write: no temporary folder option; a drive run whose key
// checksums were not confirmed: no default-key option.
//
// Pure functions; any thread.

#include <string>
#include <vector>

#include "foundation/engine/EngineOption.h"

namespace tarsel::two_engine_command_line {

struct VersionRestoreFacts {
  bool localDisk = false;    // read from a backup drive
  bool dedupAccount = false;  // account type 1 or 2
  bool trash = false;         // de-duplicating restore from the trash

  std::string executable;
  std::string errorLogFile;     // the run's "ErrorA"
  std::string temporaryFolder;  // "": none
  std::string portOption;       // the account's whole "--port=…" option
  std::string proxyArgument = engineOption(EngineOption::EmptyProxy);
  std::string passwordFile;
  std::string privateKeyFile;
  std::string outputFile;
  std::string errorFile;
  std::string deviceId;
  std::string driveFolder;      // local: the computer's local backup folder on the drive
  std::string cancelFile;
  std::string listFile;         // the run's "SourceA" (the version list)
  bool isDefaultKey = false;
  bool checkSumsValid = false;  // local: the key and user checksums were confirmed
  std::string userName;         // written lower-case
  std::string server;
  std::string restoreLocation;  // the checked restore folder
  std::string onlineNickName;   // de-duplicating: the device's folder under the location
};

std::vector<std::string> versionRestoreArguments(const VersionRestoreFacts& facts);

// The version list line: the file's server path, "_MVVER00" (versions below
// 10), "_MVVER0" (10 to 99) or "_MVVER" and the version number.
std::string versionListLine(const std::string& serverPath, long long version);

}  // namespace tarsel::two_engine_command_line
