/*
 * Asks the engine what changed on the server since the stored index and turns the answer into
 * backup marks. performSyncCheckWithIndexCommand runs the engine, judges the run by its error file
 * and either parses the answer, tries again, or gives up and marks every file. The parser first
 * collects the whole answer and only then touches the databases, because a single record can turn
 * a list of changes into a full reset. The stored index is written last, since it decides where
 * the next check starts. The failure count and the name-failure mark carry over from one run to
 * the next and shape its arguments.
 */
#include "daemon/managers/db_fetch/DedupIndexSyncCheck.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "daemon/database/dedup/FileStatusAccess.h"
#include "foundation/engine/DedupFileIndexData.h"
#include "foundation/engine/EngineCommand.h"
#include "foundation/engine/MVSYNCParser.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/files/UntrustedFile.h"
#include "foundation/process/TSCommandExcecuter.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace fs = std::filesystem;

namespace {

std::string lowercase(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trimmed(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here, so the second search is sure to find a character. For " ab\n"
  // b is 1 and e is 2, which gives the 2 characters "ab".
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

DedupIndexSyncCheck::DedupIndexSyncCheck(Setup setup) : setup_(std::move(setup)) {
  // The pointers are checked once here, and the runs dereference them without a further check.
  if (!setup_.clock) throw std::invalid_argument("DedupIndexSyncCheck: no clock");
  if (!setup_.spawner) throw std::invalid_argument("DedupIndexSyncCheck: no spawner");
}

void DedupIndexSyncCheck::trace(const std::string& line, bool error) const {
  if (setup_.trace) setup_.trace(line, error);
}

std::string DedupIndexSyncCheck::storedServerIndex() const {
  // Without an index file each check asks from index 0, and the parser stores nothing afterwards.
  if (setup_.fileIndexPath.empty()) return "0";
  return MVUtility::fileIndexAtPath(setup_.fileIndexPath, setup_.owner);
}

std::vector<std::string> DedupIndexSyncCheck::arguments(const std::string& output, const std::string& error,
                                                        int run) const {
  // The other server is used only after a name failure was seen, and then for the rest of this
  // check. The port depends on the run number alone: run 0 takes portOption, run 1 and later take
  // laterRunPortOption if it is set.
  const std::string server =
      nameFailureSeen_ && !setup_.serverAfterNameFailure.empty() ? setup_.serverAfterNameFailure : setup_.serverName;
  const std::string port = run > 0 && !setup_.laterRunPortOption.empty() ? setup_.laterRunPortOption
                                                                          : setup_.portOption;
  using E = EngineOption;
  return EngineCommand()
      .add({E::Encode, E::XmlOutput, E::Search})
      .add(E::FileIndex, storedServerIndex())
      .add(E::AppIndex)
      .add(E::DeviceId, setup_.deviceId)
      .add(E::OutputFile, output)
      .add(E::ErrorFile, error)
      .add(setup_.proxyArgument)
      .add(E::PasswordFile, setup_.encodedPwd)
      .add(E::PrivateKey, setup_.encodedPrivKey)
      .add(port)
      .add(lowercase(setup_.userName) + "@" + server + "::home/");
}

// Resets the count and the name-failure mark, so the object can be used for another check. With
// runs = 3, the first and second failures bring the count to 1 and 2 and lead to another run; the
// third brings it to 3, every file is marked and the answer is still YES.
bool DedupIndexSyncCheck::performSyncCheckWithIndexCommand() {
  failedRuns_ = 0;
  nameFailureSeen_ = false;
  const std::string output = outputPath();
  const std::string errors = errorPath();
  for (;;) {
    // Asked before each run, so a stop that arrives during the wait is noticed once the wait is
    // over.
    if (setup_.stopped && setup_.stopped()) return false;
    trace("call performSyncCheckWithIndexCommand for creating LastCreateTime.txt");
    if (setup_.deviceId.empty()) return true;
    std::error_code ec;
    // Files left by an earlier run would be read as this run's result. The error code is ignored
    // because a missing file is the normal case.
    fs::remove(output, ec);
    fs::remove(errors, ec);
    trace("performSyncCheckWithIndexCommand for Interactive backup");
    std::optional<std::string> taskError;
    {
      TSCommandExcecuter runner(*setup_.clock, *setup_.spawner);
      runner.setCommandString(setup_.executable);
      runner.shouldShowprogress(false);
      // The number of failures so far is also the number of this run, 0 for the first.
      runner.setCommandArguments(arguments(output, errors, failedRuns_));
      runner.setServerIP(setup_.runnerServerIP);
      runner.setVexloServerIP(setup_.runnerVexloServerIP);
      runner.setRunAs(setup_.runAs);
      if (setup_.environment) runner.setEnvironment(*setup_.environment);
      (void)runner.excecute(&taskError, nullptr);
    }
    auto errorText = readWholeFile(errors);
    const bool taskFailed = taskError && !taskError->empty();
    // Success needs all three: no task error, a readable error file and no text in it. An error
    // file that was never written therefore counts as a failed run.
    if (!taskFailed && errorText && errorText.value().empty()) {
      parseIndexResponseForDedupUser(output);
      return true;
    }
    if (taskFailed) {
      trace("Task Error occurred during app index(sync check) command = " + *taskError + "\n");
    } else {
      const std::string text = errorText ? errorText.value() : std::string();
      trace("Error occurred during app index(sync check) command = " + text + "\n");
      // Only the engine's own error text is judged here; a task error skips this test and goes
      // straight to the retry count.
      if (setup_.critical && setup_.critical(trimmed(text))) return false;
      // The mark is read by arguments() when the next run is built. The text is lower-cased first
      // so that its case does not matter.
      if (lowercase(text).find("kovra: getaddrinfo") != std::string::npos) nameFailureSeen_ = true;
    }
    if (++failedRuns_ < setup_.runs) {
      if (setup_.waitBetweenRuns > Clock::Duration::zero()) setup_.clock->sleepFor(setup_.waitBetweenRuns);
      continue;
    }
    // Given up: every file is backed up again rather than trusting a stale index.
    markEveryFileForBackup();
    return true;
  }
}

void DedupIndexSyncCheck::markEveryFileForBackup() {
  if (!setup_.status) {
    trace("Index check: no backup database, no file marked", true);
    return;
  }
  // The cache copy too: rows an enumeration takes from it would keep "in sync".
  if (!setup_.status->resetBackupStatusForAllFilesInCacheDBMvfileForProfile(setup_.profile, setup_.backupType))
    trace("Index check: backup status of the cached files not reset", true);
  // A failed reset of the cache copy is traced but does not keep this one from being tried.
  const bool ok = setup_.status->resetBackupStatusForAllFilesInMvfileForProfile(setup_.profile, setup_.backupType);
  trace("Resetting backup status of all files to 1 as retry count for sync check command execeeded 3 "
        "(insertedSuccesfully = " +
        std::to_string(ok ? 1 : 0) + ")\n");
}

void DedupIndexSyncCheck::parseIndexResponseForDedupUser(const std::string& outputPath) {
  auto text = readWholeFile(outputPath);
  // An empty or unreadable answer changes neither marks nor index, so the next check asks from the
  // same index again.
  if (!text || text.value().empty()) return;
  std::vector<std::string> files, folders, seekIds;
  std::optional<std::string> latestIndex;
  bool rebuilt = false;
  DedupFileIndexData r;
  std::string_view rest = text.value();
  while (!rest.empty()) {
    if (setup_.cancelled && setup_.cancelled()) break;
    const auto nl = rest.find('\n');
    // Without a further newline the count is npos and the whole rest is taken, so a last line with
    // no line end is still read.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 31) continue;
    // The record object is reused, so a field missing from this line would otherwise keep the
    // value of the line before.
    r.ClearData();
    if (MVSYNCParser::ParseLineStr(line, r, 0) != 0) {
      trace("Index check: record not understood: " + std::string(line));
      continue;
    }
    if (r.index.isSet() && r.index.value() == "-1") {
      // Reading can stop here, because a rebuild marks every file and the names collected so far
      // are no longer used.
      rebuilt = true;
      break;
    }
    if (r.restype.value() == "F" && !r.fname.value().empty()) {
      files.push_back(r.fname.value());
      // Files without a seek id add nothing here, so seekIds can be shorter than files and must
      // not be matched to it by position.
      if (!r.fullpath_seekid.value().empty()) seekIds.push_back(r.fullpath_seekid.value());
    } else if (r.restype.value() == "D" && !r.fname.value().empty()) {
      folders.push_back(r.fname.value());
    }
    if (r.last_recreate_time.isSet() && !r.last_recreate_time.value().empty() &&
        !setup_.lastCreateTimePath.empty()) {
      auto stored = readUntrustedFile(setup_.lastCreateTimePath, 256);
      const std::string previous = stored ? trimmed(stored.value()) : std::string();
      // A missing or unreadable stored time counts as a different one, so the first answer that
      // carries a rebuild time marks every file.
      if (!stored || !MVUtility::compareDates(previous, r.last_recreate_time.value())) {
        std::optional<std::pair<uid_t, gid_t>> owner;
        if (setup_.owner) owner = std::make_pair(setup_.owner->uid, setup_.owner->gid);
        if (Status st = writeFileInUserFolder(setup_.lastCreateTimePath, r.last_recreate_time.value(), 0644, owner);
            !st.isOk())
          trace("LastCreateTime.txt not written: " + st.message(), true);
        trace("performSyncCheckWithIndexCommand response reset all files backup status to 1");
        rebuilt = true;
      }
    }
    // The last index given wins: records with 7 and then 9 leave 9 to be stored.
    if (r.index.isSet() && !r.index.value().empty()) latestIndex = r.index.value();
  }
  if (!setup_.status) {
    trace("Index check: no backup database, the server's changes not applied", true);
    return;
  }
  if (rebuilt) {
    // A rebuilt index: nothing known about the server can be trusted.
    if (!setup_.status->resetBackupStatusForAllFilesInCacheDBMvfileForProfile(setup_.profile, setup_.backupType))
      trace("Index check: backup status of the cached files not reset", true);
    if (!setup_.status->resetBackupStatusForAllFilesInMvfileForProfile(setup_.profile, setup_.backupType))
      trace("Index check: backup status of all files not reset", true);
    return;
  }
  // Without an index in the answer no listed change is marked either; the stored index stays, so
  // the next check asks from the same point.
  if (!latestIndex) return;
  // Starts as true so that an answer with an index but no changed names still moves the stored
  // index on.
  bool applied = true;
  if (!files.empty() || !folders.empty()) {
    std::vector<std::string> folderPaths;
    for (auto f : folders) {
      if (f.empty() || f.back() != '/') f += '/';
      folderPaths.push_back(f);
    }
    auto& st = *setup_.status;
    const std::string& p = setup_.profile;
    const std::string& t = setup_.backupType;
    if (!files.empty()) {
      // The call stands before "&& applied" so that it runs even after an earlier failure; the
      // other way round, one failed update would skip those after it.
      applied = st.updateStatusinDBForFilePaths(files, p, t, true) && applied;
      applied = st.updateStatusinCacheDBForFilePaths(files, p, t, true) && applied;
    }
    if (!folderPaths.empty()) {
      applied = st.updateBackupStatusInMvfileForFolderPaths(folderPaths, p, t) && applied;
      applied = st.updateBackupStatusInCacheDBMvfileForFolderPaths(folderPaths, p, t) && applied;
    }
    // Told even when an update failed. The index then stays where it was, so the same changes can
    // be told again by a later check.
    if (setup_.changesApplied) setup_.changesApplied(seekIds, folderPaths);
  }
  // The index moves on only once what it reported is applied: a failed update
  // is asked for again by the next backup.
  if (!applied) {
    trace("Index check: changes not applied, server index kept at " + storedServerIndex(), true);
    return;
  }
  if (setup_.fileIndexPath.empty() || !MVUtility::setFileIndexAtPath(setup_.fileIndexPath, *latestIndex, setup_.owner))
    trace("Index check: server index " + *latestIndex + " not stored", true);
}

}  // namespace tarsel
