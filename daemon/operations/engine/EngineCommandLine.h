#pragma once
// The engine command lines of the core pipeline, as pure decisions: the
// per-engine part rendered from the operation's typed options, the rewrite
// before a rerun after connection failures, and the destination of an engine
// relaunched without the secure tunnel. The engines controller and the engine
// operations only carry them out (files are read and written by them).
//
// Layout the rewrites rely on: a backup command line ends with the port option
// and the destination; a restore's argument file ends with the port option,
// the source and the restore location, one per line.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/operations/engine/EngineOptions.h"
#include "foundation/process/EngineRetryRule.h"

namespace tarsel::engine_command_line {

// A restore list starts with this instead of a base folder when its entries
// need no common base folder.
inline constexpr std::string_view kRootMarker = "$$$$$$$$$$$$$$###############";
// The plain port every rerun after a retry wait uses.
inline constexpr std::string_view kRetryPortOption = EngineRetryRule::kPlainPortOption;

// What the per-engine part depends on, besides the options.
struct EngineSpecificFacts {
  std::int32_t operationType = 0;          // 0-3
  std::int32_t operationDetailedType = 0;  // 0-11
  std::int32_t serverType = 0;             // 0, 1, 3
  bool shouldEnumerateForOnlineBackup = false;
  std::int32_t versionRestoreType = 0;
  // The manager's validateCheckSumsFiles (local operations keep "--def-local=" only then).
  bool checkSumFilesValid = true;
  // Backups: the engine runs a small-file list of a Wi-Fi disk backup.
  bool wifiSmallFileList = false;
  std::string wifiTemporaryFolder;
  std::string userName;         // account user name (as stored)
  std::string loggedUserName;   // login user name (as entered)
  std::string vexloServerIP;    // storage-service server address
  bool isSSL = false;           // rsync-protocol account behind the local secure tunnel
  std::string destinationForEngine;
  std::string userAtServerArgument;  // the restore manager's "<user>@<server>::home"
};

struct EngineSpecificPart {
  std::vector<std::string> arguments;
  // Restores other than version restores: the list without its first line
  // (and, for rsync-protocol accounts, without its last), to be written back.
  std::optional<std::vector<std::string>> rewrittenList;
};

// Algorithm of the per-engine part for one list. `listLines`: the restore
// list's lines (split at "\n"); not read for backups and version restores.
// The middle options come in the options' render order (EngineOptions).
EngineSpecificPart engineSpecificArguments(const EngineOptions& options, const EngineSpecificFacts& facts,
                                           const std::vector<std::string>& listLines);

// The full command line: the executable, the list, output and error file
// options, then the per-engine part.
std::vector<std::string> fullCommandLine(const EngineOptions& options, const std::string& inputList,
                                         const std::string& outputFile, const std::string& errorFile,
                                         const std::vector<std::string>& engineSpecific);

// Rerun of a backup: the port option (second to last) becomes "--port=4437";
// after a failed host-name lookup the destination (last) names `serverIP`
// wherever it named `vexloServerIP`. Arrays too short to hold both are left.
// `keepPort`: the port option stays as it is. An rsync-protocol account's
// module (or its local tunnel) listens on its own port only, so a rerun on
// the plain storage port could never reach it.
std::vector<std::string> retryArguments(std::vector<std::string> arguments, bool serviceNotKnown,
                                        std::string_view vexloServerIP, std::string_view serverIP,
                                        bool keepPort = false);
// Rerun of a restore: the same on the lines of its argument file (port option
// third from the end, source second from the end).
std::vector<std::string> retryArgumentFileLines(std::vector<std::string> lines, bool serviceNotKnown,
                                                std::string_view vexloServerIP, std::string_view serverIP,
                                                bool keepPort = false);

// Relaunch without the tunnel: the new destination's host part (before its
// first "::") joined by "::" to what followed the first "::" of the engine's
// old destination (up to a further "::", if any).
std::string relaunchDestination(std::string_view newElement, std::string_view oldDestination);

// The text after the last "_" of an input list's path: its index.
std::optional<std::int64_t> listIndexOfInputPath(std::string_view inputPath);

// Splits at "\n", empty pieces kept (a text without "\n" is one line).
std::vector<std::string> splitLines(std::string_view text);
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace tarsel::engine_command_line
