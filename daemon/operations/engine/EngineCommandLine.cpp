/*
 * Builds the argument list for an engine from its options and the facts of the operation, and
 * adapts a finished list for a retry. engineSpecificArguments produces the options followed by the
 * positional tail, and fullCommandLine puts the executable and the file options in front. The
 * retry functions find the port and the destination by counting from the end, so the order of that
 * tail must change in both places together. Nothing is kept between calls.
 */
#include "daemon/operations/engine/EngineCommandLine.h"

#include <charconv>

#include "foundation/engine/EngineOption.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/process/EngineRetryRule.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/TextCase.h"
#include "foundation/utils/TextSplit.h"

namespace tarsel::engine_command_line {

namespace {

using E = EngineOption;
constexpr std::string_view kNightly = "BackUp_nightly.";

bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Removes the option and gives its text, when it was set.
std::optional<std::string> take(EngineOptions& options, EngineOption option) {
  // Read before the erase; once taken, the option is no longer in the set and the loops over
  // inOrder() cannot emit it a second time.
  std::optional<std::string> value = options.text(option);
  options.erase(option);
  return value;
}

// The snapshot folder of a base folder under a nightly snapshot.
std::string snapshotFolder(std::string_view base) {
  auto parts = MVUtility::parentFolderAndFilePath(base);
  return parts ? (*parts)[0] : std::string();
}

// The source of an online restore of an rsync-protocol account.
std::string rsyncRestoreSource(const EngineSpecificFacts& f, const std::string& base, const std::string& location) {
  // A nightly base supplies its own snapshot folder and the location is ignored. Otherwise the
  // location is used, with "*" meaning none: over SSL, user "ann" with destination "/x" gives
  // "ann@localhost::mervo/d1/x" for location "/d1" and "ann@localhost::mervo/x" for "*".
  const bool nightly = holds(base, kNightly);
  const std::string x = nightly ? snapshotFolder(base) : location;
  std::string source;
  if (f.isSSL) {
    source = !nightly && location == "*" ? f.loggedUserName + "@localhost::mervo"
                                         : f.loggedUserName + "@localhost::mervo" + x;
  } else {
    source = !nightly && location == "*" ? lowercaseText(f.loggedUserName) + "@" + f.vexloServerIP + "::mervo/"
                                         : f.loggedUserName + "@" + f.vexloServerIP + "::mervo" + x;
  }
  return source + f.destinationForEngine;
}

}  // namespace

EngineSpecificPart engineSpecificArguments(const EngineOptions& given, const EngineSpecificFacts& f,
                                           const std::vector<std::string>& listLines) {
  EngineSpecificPart part;
  EngineOptions options = given;
  // fullCommandLine puts the executable first, so it must not appear among the options too.
  options.erase(E::Executable);
  // Held back to be added right after the other options, where the retry looks for it: second from
  // the end in a backup, third in a restore.
  const std::optional<std::string> port = take(options, E::Port);
  const bool backup = isBackupOperation(f.operationType);

  if (backup) {
    std::string destination = take(options, E::UserAtServer).value_or(std::string());
    if (f.operationType == LocalBackup && !f.checkSumFilesValid) options.erase(E::DefaultKey);
    // In both cases managerKind picks EnumerateBackup.
    if (f.operationDetailedType == OnlineBackupNetworkDriveOp || f.shouldEnumerateForOnlineBackup)
      options.erase(E::SeekId);
    // Small-file lists of a Wi-Fi backup go to a temporary folder on the device; the destination
    // and PortableDestination must name the same folder.
    if (f.wifiSmallFileList && f.operationDetailedType == LocalBackupWifiOp) {
      destination = lowercaseText(f.userName) + "@" + f.vexloServerIP + "::home" + f.wifiTemporaryFolder;
      options.set(E::PortableDestination, f.wifiTemporaryFolder);
    }
    for (const auto& [option, text] : options.inOrder()) part.arguments.push_back(text);
    if (port) part.arguments.push_back(*port);
    // The destination closes a backup's arguments; retryArguments relies on that.
    part.arguments.push_back(destination);
    return part;
  }

  // Restores.
  options.erase(E::UserAtServer);
  if (f.operationType == LocalRestore && !f.checkSumFilesValid) options.erase(E::DefaultKey);
  std::string source;
  bool trashFirst = false;
  // A single-version restore takes its source from the account argument alone: listLines is not
  // read and rewrittenList stays unset.
  if (isVersionRestore(f.operationDetailedType) && f.versionRestoreType == 1) {
    source = f.userAtServerArgument + "/";
    options.erase(E::Relative);
    options.set(E::NoRelative);
    if (f.operationDetailedType == ERestoreVersionTrashOp) options.set(E::Trash);
  } else {
    // The first line is the base folder, the rest are files, and for server type 3 the last line
    // is the location. {"Users/ann", "a.txt", "b.txt"} on another server type gives base
    // "Users/ann/" and the list {"a.txt", "b.txt"}. Both special lines must be gone before the
    // list is stored.
    std::vector<std::string> lines = listLines;
    std::string base = lines.empty() ? std::string() : lines.front();
    if (!lines.empty()) lines.erase(lines.begin());
    if (base != kRootMarker) base += "/";
    std::string location;
    if (f.serverType == 3 && !lines.empty()) {
      location = lines.back();
      lines.pop_back();
    }
    part.rewrittenList = lines;
    // The marker is not a path, so it is replaced by "/" and the restore runs without relative
    // paths. Server type 3 keeps it, as rsyncRestoreSource uses the base only to recognise a
    // nightly snapshot.
    if (base == kRootMarker && f.serverType != 3) {
      base = "/";
      options.erase(E::Relative);
      options.set(E::NoRelative);
    }
    if (f.operationType == OnlineRestore) {
      source = f.serverType == 3 ? rsyncRestoreSource(f, base, location) : f.userAtServerArgument + "/" + base;
    } else {
      source = f.userAtServerArgument + f.destinationForEngine + "/" + base;
    }
    trashFirst = f.operationDetailedType == OnlineRestoreTrashOp;
  }
  const std::optional<std::string> restoreLocation = take(options, E::RestoreLocation);
  // OnlineRestoreTrashOp puts the trash option ahead of all others, while a trash version restore
  // sets it in the options and gets it in their usual order.
  if (trashFirst) part.arguments.push_back(engineOption(E::Trash));
  for (const auto& [option, text] : options.inOrder()) part.arguments.push_back(text);
  if (port) part.arguments.push_back(*port);
  part.arguments.push_back(source);
  // Pushed even when empty, so that the source stays second from the end and the port third, as
  // retryArgumentFileLines expects.
  part.arguments.push_back(restoreLocation.value_or(std::string()));
  return part;
}

std::vector<std::string> fullCommandLine(const EngineOptions& options, const std::string& inputList,
                                         const std::string& outputFile, const std::string& errorFile,
                                         const std::vector<std::string>& engineSpecific) {
  // A missing executable leaves an empty first element, so the other places do not shift.
  std::vector<std::string> line{options.text(E::Executable).value_or(std::string()),
                                engineOption(E::FilesFrom, inputList), engineOption(E::OutputFile, outputFile),
                                engineOption(E::ErrorFile, errorFile)};
  line.insert(line.end(), engineSpecific.begin(), engineSpecific.end());
  return line;
}

namespace {
// The core pipeline rewrites its two places whatever they hold; the rule
// decides nothing else here (a rerun after the retry wait always happens).
std::vector<std::string> rewriteForRetry(std::vector<std::string> elements, std::size_t portFromEnd,
                                         bool serviceNotKnown, std::string_view vexloServerIP,
                                         std::string_view serverIP, bool keepPort) {
  // The destination follows the port directly: places 2 and 1 from the end for a backup's
  // arguments, 3 and 2 for a restore's lines, where the restore location comes last.
  EngineRetryLayout layout;
  layout.portFromEnd = portFromEnd;
  layout.destinationFromEnd = portFromEnd - 1;
  layout.minimumSize = 3;
  layout.checkPortPlace = false;
  layout.searchDestination = false;
  EngineFailure failure;
  failure.nameResolution = serviceNotKnown;
  std::vector<std::string> rewritten = EngineRetryRule::plan(elements, failure, vexloServerIP, serverIP, {}, layout).options;
  // Puts the original port element back after the plan. The size checks keep the index valid and
  // pointing at the same element in both lists: with 5 elements and portFromEnd 3 it is index 2.
  if (keepPort && rewritten.size() == elements.size() && elements.size() >= layout.minimumSize)
    rewritten[elements.size() - portFromEnd] = elements[elements.size() - portFromEnd];
  return rewritten;
}
}  // namespace

std::vector<std::string> retryArguments(std::vector<std::string> arguments, bool serviceNotKnown,
                                        std::string_view vexloServerIP, std::string_view serverIP, bool keepPort) {
  // Executable, port option, destination at least.
  return rewriteForRetry(std::move(arguments), 2, serviceNotKnown, vexloServerIP, serverIP, keepPort);
}

std::vector<std::string> retryArgumentFileLines(std::vector<std::string> lines, bool serviceNotKnown,
                                                std::string_view vexloServerIP, std::string_view serverIP,
                                                bool keepPort) {
  // Port option, source, restore location at least.
  return rewriteForRetry(std::move(lines), 3, serviceNotKnown, vexloServerIP, serverIP, keepPort);
}

// Joins the new host to the old path: "ann@hostB::mervo/x" and "ann@hostA::home/tmp" give
// "ann@hostB::home/tmp". An old destination without "::" gives the host followed by a bare "::".
std::string relaunchDestination(std::string_view newElement, std::string_view oldDestination) {
  const std::size_t cut = newElement.find("::");
  const std::string_view host = newElement.substr(0, cut);
  std::string_view rest;
  if (const std::size_t at = oldDestination.find("::"); at != std::string_view::npos) {
    rest = oldDestination.substr(at + 2);
    rest = rest.substr(0, rest.find("::"));
  }
  return std::string(host) + "::" + std::string(rest);
}

std::optional<std::int64_t> listIndexOfInputPath(std::string_view inputPath) {
  const std::size_t at = inputPath.rfind('_');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = inputPath.substr(at + 1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text after the last underscore must be a number: "list_12" gives 12, while
  // "list_12.txt", "list_" and a number too large for 64 bits give none. A minus sign is accepted,
  // so "list_-3" gives -3.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return value;
}

std::vector<std::string> splitLines(std::string_view text) {
  return splitText(text, "\n");
}

// Newlines go between lines only, with none at the end. An empty vector and a single empty line
// both give empty text.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

}  // namespace tarsel::engine_command_line
