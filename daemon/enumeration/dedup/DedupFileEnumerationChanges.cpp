// Continuous protection of de-duplicating accounts in DedupFileEnumeration:
// the change records continuous protection forwards, the change timer (journal
// while the account is busy, apply while idle), the journal replay after a
// backup or an enumeration, the exclusion state below renamed folders, and
// the checksum pass over changed files (type-1 accounts).
#include "daemon/enumeration/dedup/DedupFileEnumerationChanges.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "daemon/database/backup/ChangeJournalAccess.h"
#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/enumeration/RepeatingTimerThread.h"
#include "daemon/enumeration/dedup/ChecksumOutput.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The first pause gives a new timer 5 s before its first pass; the tick afterwards depends on
// whether the account's server de-duplicates.
constexpr auto kTimerStartPause = std::chrono::seconds(5);
constexpr auto kDedupServerTick = std::chrono::seconds(5);
constexpr auto kOtherTick = std::chrono::seconds(30);
constexpr auto kBusyPoll = std::chrono::seconds(2);
constexpr auto kExcludePagePause = std::chrono::seconds(1);
// Number of replayed journal records at which the replay asks for a checksum start and begins
// counting anew.
constexpr std::int64_t kChecksumRestartTotal = 6000;

// A path directly under the root keeps "/" as its parent: "/a" gives "/", "/a/b" gives "/a", and a
// name without a slash gives an empty string.
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}
std::string lastOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
// Follows links, so a link to a folder counts as a folder. A path that no longer exists gives
// false and is then treated as a file by the callers.
bool isFolderPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Looks at the entry itself and not at its target. A path that is gone, such as the old name of a
// rename, is no link and so passes the filter in changePass.
bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
// The path or a folder above it is `folder` (path boundaries).
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  // The test for the slash after the prefix keeps siblings apart: "/v/ab" starts with "/v/a" but
  // is not below it, while "/v/a/b" is.
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The "data" dictionary of a change record as the database takes it.
ChangeEvent eventOf(const Value& data, const std::string& type) {
  // Fields the record lacks keep the defaults of ChangeEvent. That matters for isExcluded, which a
  // caller sets in the dictionary before this conversion; a record without the key carries no
  // decision of the rules.
  ChangeEvent e;
  e.type = type;
  e.filePath = data.stringFor("filePath");
  e.newPath = data.stringFor("newPath");
  const std::string lmd = data.stringFor("LMD");
  if (!lmd.empty()) e.lmd = std::strtoll(MVUtility::convertDateFormatToUnix(lmd).c_str(), nullptr, 10);
  if (const Value* size = data.get("fileSize")) e.fileSize = size->asInteger(0);
  e.isFolder = data.boolFor("isFolder");
  if (const Value* excluded = data.get("isExcluded")) e.isExcluded = excluded->asBool() ? 1 : 0;
  return e;
}

// The codes and these texts must stay paired, since a record is passed on with both. A code
// without a case of its own is written as "Delete".
const char* typeText(int code) {
  switch (code) {
    case kCdpCreation: return "Creation";
    case kCdpRename: return "Rename";
    case kCdpParentRename: return "Parent_Rename";
    case kCdpContentModified: return "Content_Modified";
    default: return "Delete";
  }
}

}  // namespace

// ===== records ======================================================================

void DedupFileEnumerationChanges::updateCDP(const Value& record) {
  // Folder moves are kept apart from the other changes, because they lead to a walk of the folder
  // and not to a database merge. They are accepted even after a stop, whereas other records are
  // dropped once stopEnum_ is set. The records wait in CDPChanges_ until a timer pass takes them.
  const std::string type = record.stringFor("Type");
  const Value* data = record.get("data");
  if (type == "FolderMove") {
    const std::string moved = data ? data->stringFor("newPath") : "";
    if (moved.empty()) return;
    MutexLock lock(e_.mu_);
    e_.folderMoveChanges_.push_back(moved);
    return;
  }
  if (e_.stopEnum_) return;
  MutexLock lock(e_.mu_);
  // setCDPChanges can store a value of another kind, so the array is restored before the push.
  if (!e_.CDPChanges_.isArray()) e_.CDPChanges_ = Value::makeArray();
  e_.CDPChanges_.push(record);
}

std::vector<std::string> DedupFileEnumerationChanges::folderMoveChanges() const {
  MutexLock lock(e_.mu_);
  return e_.folderMoveChanges_;
}
std::vector<std::string> DedupFileEnumerationChanges::cdpFolderMoveDuringBackup() const {
  MutexLock lock(e_.mu_);
  return e_.cdpFolderMoveDuringBackup_;
}

// ===== the change timer ============================================================

void DedupFileEnumerationChanges::startCDPTimer() {
  // The previous timer is ended first, which keeps it to one timer per enumeration. The server
  // question is settled before mu_ is taken, so the lock covers just the check and the hand-over
  // of the new timer.
  endCDPTimer();
  const bool dedupServer = e_.registry().isDedupServerForUserName(e_.userName());
  MutexLock lock(e_.mu_);
  // Once destruction has begun no new timer may start, as its callback uses this object.
  if (e_.destroying_) return;
  e_.cdpTimer_ = RepeatingTimerThread::start(*e_.clock_, kTimerStartPause, dedupServer ? kDedupServerTick : kOtherTick,
                                             nullptr, [this] { CDP(); });
}

// The timer is moved out under the lock but ended outside it, because a pass in progress takes mu_
// itself and must be able to go on. The move also leaves cdpTimer_ empty, so a second call does
// nothing.
void DedupFileEnumerationChanges::endCDPTimer() {
  std::shared_ptr<RepeatingTimerThread> timer;
  {
    MutexLock lock(e_.mu_);
    timer = std::move(e_.cdpTimer_);
  }
  if (timer) timer->end();
}

bool DedupFileEnumerationChanges::hasChangeTimer() const {
  MutexLock lock(e_.mu_);
  return e_.cdpTimer_ && e_.cdpTimer_->hasTimer();
}

// Decides between journalling and applying. An online backup counts unless its detailed type is 1,
// 8 or 9, and a running walk always counts. After that the account type matters: with
// kUserTypeDedupBySettings the account is busy while checksums run (status 1), with other types
// while the status is still 0. Status 2 therefore means idle for both.
bool DedupFileEnumerationChanges::isBusyForCDP() const {
  std::int64_t detailed = -1;
  if (e_.onlineBackupRuns(&detailed) && detailed != 1 && detailed != 8 && detailed != 9) return true;
  if (e_.isEnumerationProgress_) return true;
  if (e_.accountType() == kUserTypeDedupBySettings) return e_.checksumCreationStatus_ == 1;
  return e_.checksumCreationStatus_ == 0;
}

// Entry point of the timer thread. An exception ends this one pass and is logged, so it does not
// travel into the timer's own code.
void DedupFileEnumerationChanges::CDP() {
  try {
    changePass();
  } catch (const std::exception& e) {
    MVBackupProgressLogger::progressLogger().logDaemonTrace(std::string("CDP timer exception : ") + e.what(), true);
  }
}

// One pass has three stages: deal with moved folders, take the waiting records as a batch, then
// journal that batch or apply it. While a watcher reset is under way nothing is touched and the
// records keep waiting; after a stop the pass ends its own timer.
void DedupFileEnumerationChanges::changePass() {
  if (e_.isResetFileWatcher_ > 0) return;
  if (e_.stopEnum_) {
    endCDPTimer();
    return;
  }
  // Read once for the whole pass, so that a batch goes entirely to the journal or entirely to the
  // merge, even if a backup starts or ends in between.
  const bool busy = isBusyForCDP();
  const std::int32_t type = e_.accountType();
  const DedupFileEnumeration::Identity id = e_.identity();

  // Folders moved into the backup set.
  std::vector<std::string> moved;
  {
    MutexLock lock(e_.mu_);
    moved = e_.folderMoveChanges_;
  }
  if (!moved.empty()) {
    // A walk cannot start now, so the folders are parked in cdpFolderMoveDuringBackup_, from where
    // the replay after the backup or enumeration puts them back. The live list is moved, not the
    // copy taken above, so a folder added since then is parked as well and not lost by the clear.
    if ((type == kUserTypeDedupBySettings && e_.cdpChecksumStatus_) || busy || e_.isCDPEnumerationRunning_) {
      MutexLock lock(e_.mu_);
      e_.cdpFolderMoveDuringBackup_.insert(e_.cdpFolderMoveDuringBackup_.end(), e_.folderMoveChanges_.begin(),
                                           e_.folderMoveChanges_.end());
      e_.folderMoveChanges_.clear();
    } else {
      // Both flags are set before the walk begins, because startEnumeration works on this thread
      // and returns when the walk is over.
      e_.isCDPEnumerationRunning_ = true;
      std::string list;
      for (const auto& m : moved) list += (list.empty() ? "" : ", ") + m;
      e_.trace("Starting reenumeration of folders moved " + list + " during cdp: " + id.user + "\n");
      e_.shouldStartChecksumCalculationAfterCDP_ = true;
      e_.startEnumeration();
    }
  }

  // Take the batch.
  Value batch = Value::makeArray();
  // The waiting records are swapped for an empty array in one step under the lock. Records that
  // arrive later go into the new array and are handled by the next pass.
  e_.cdpEventsQueue_->sync([this, &batch] {
    MutexLock lock(e_.mu_);
    if (e_.isResetFileWatcher_ <= 0 && !e_.stopEnum_ && e_.CDPChanges_.isArray()) {
      batch = std::move(e_.CDPChanges_);
      e_.CDPChanges_ = Value::makeArray();
    }
    e_.tempCDPChanges_.reset();
  });
  if (batch.size() == 0) return;
  {
    MutexLock lock(e_.mu_);
    // A copy stays here until the batch has reached the journal or the merge, so that an
    // interrupted pass does not lose it.
    e_.tempCDPChanges_ = batch;
  }
  auto db = e_.journal();

  std::vector<ChangeEvent> journal;
  std::vector<MixedChange> merge;
  std::vector<std::string> renamedFolders;
  bool notExcludedSeen = false;
  std::int64_t nonDeletions = 0;
  const auto backupSet = e_.backupSetForEnumeration();
  auto inSet = [&](const std::string& p) { return std::find(backupSet.begin(), backupSet.end(), p) != backupSet.end(); };
  for (const auto& record : batch.array()) {
    if (e_.isResetFileWatcher_ > 0) break;
    if (e_.stopEnum_) {
      endCDPTimer();
      break;
    }
    const Value* d = record.get("data");
    if (!d || !d->isDictionary()) continue;
    Value data = *d;
    const std::string path = data.stringFor("filePath");
    const std::string newPath = data.stringFor("newPath");
    // Links are skipped, as are records whose new name is a link. The old path of a rename or
    // delete normally no longer exists and so gets through.
    if (path.empty() || isLink(path) || (!newPath.empty() && isLink(newPath))) continue;
    const std::string kind = record.stringFor("Type");
    int code = -1;
    if (kind == "Rename") {
      // A plain rename changes the last name and keeps the parent, as "/a/x" to "/a/y". Anything
      // else is a parent rename: "/a/x" to "/b/x", and also "/a/x" to "/b/y", where both parts
      // change.
      code = lastOf(path) != lastOf(newPath) && parentOf(path) == parentOf(newPath) ? kCdpRename : kCdpParentRename;
      if (data.boolFor("isFolder")) {
        struct stat st {};
        // The folder rule needs the facts of the entry, so they are read from the new name. If the
        // folder has already gone again, it is recorded as not excluded.
        const bool excluded =
            ::lstat(newPath.c_str(), &st) == 0 && e_.shouldExcludeFromEnumerationForFolder(newPath, st);
        data.set("isExcluded", Value(excluded));
        // Remembered for the end of the pass: the files below the folder have new paths, and the
        // exclusion rules may now decide differently for them.
        renamedFolders.push_back(newPath);
        // Only a folder that is itself an entry of the backup set is reported. The event numbers
        // used in this loop are 0 for created, 1 for renamed and 2 for deleted.
        if (inSet(path))
          e_.updateFileFolderMissingInFile(path, 1);
        else if (inSet(newPath))
          e_.updateFileFolderMissingInFile(newPath, 1);
      } else {
        data.set("isExcluded", Value(e_.rules_->isPathExcluded(newPath)));
      }
    } else if (kind == "Creation") {
      const bool excluded = e_.rules_->isPathExcluded(path);
      data.set("isExcluded", Value(excluded));
      // Names holding a newline cannot stand in an engine list, which has to be readable line by
      // line, so they are kept in a list of their own.
      if (!excluded && path.find('\n') != std::string::npos)
        if (const auto f = e_.files()) f->addProtectionNewlineNames({path});
      if (!busy && inSet(path)) e_.updateFileFolderMissingInFile(path, 0);
      code = kCdpCreation;
    } else if (kind == "Delete") {
      // For a busy account of type kUserTypeDedupBySettings the name stays listed for now. The
      // deletion is journalled, and startCheckSumForCDPChanges removes the name when the replay
      // applies it.
      if (type != kUserTypeDedupBySettings || !busy)
        if (const auto f = e_.files()) f->removeNewlineName(path);
      if (inSet(path)) e_.updateFileFolderMissingInFile(path, 2);
      code = kCdpDelete;
    } else if (kind == "Content_Modified") {
      data.set("isExcluded", Value(e_.rules_->isPathExcluded(path)));
      code = kCdpContentModified;
    } else {
      continue;
    }
    if (busy) {
      journal.push_back(eventOf(data, typeText(code)));
    } else {
      // These two facts decide about a backup at the end of the pass. Deletions are left out of
      // the count, so a batch made up of deletions alone starts none.
      if (const Value* excluded = data.get("isExcluded"); excluded && !excluded->asBool()) notExcludedSeen = true;
      if (code != kCdpDelete) ++nonDeletions;
      merge.push_back(MixedChange{code, eventOf(data, typeText(code))});
    }
  }
  if (e_.stopEnum_ || e_.isResetFileWatcher_ > 0) return;  // the batch stays in tempCDPChanges for the reset

  if (db && (!journal.empty() || !merge.empty())) {
    if (busy) {
      (void)db->updateCDPChangesDuringBackupWithDetails(journal, id.profile, id.backupType);
    } else {
      e_.isMergeCDPIntoMainTableIsInProgress_ = true;
      if (type == kUserTypeDedupBySettings) {
        // The operation may run after this pass has returned, so it holds its own copy of the
        // records. The pass over changed files can wait a long time for a backup, which would
        // otherwise block the timer thread.
        auto op = Operation::make([this, merge](Operation& self) {
          if (!self.isCancelled()) startCheckSumForCDPChanges(merge, false);
        });
        e_.opQueueCDPDedup_->addOperation(op);
      } else {
        db->mergeCdpChangesIntoMainDbForFileDetails(merge, id.profile, id.backupType);
      }
      e_.isMergeCDPIntoMainTableIsInProgress_ = false;
      e_.shouldStartChecksumCalculationAfterCDP_ = true;
    }
  }
  {
    MutexLock lock(e_.mu_);
    e_.tempCDPChanges_.reset();
  }
  if (e_.stopEnum_) {
    endCDPTimer();
    return;
  }
  // Journalled changes are not in the file tables yet, so the exclusion update and the backup wait
  // for the replay, which does both itself.
  if (!busy) {
    if (!renamedFolders.empty()) updateExcludeFiledForNewFolderNames(renamedFolders);
    if (notExcludedSeen && nonDeletions > 0) e_.startBackupWhenEnumerationCompleted(true);
  }
}

// ===== exclusion state below renamed folders =======================================

void DedupFileEnumerationChanges::updateExcludeFiledForNewFolderNames(const std::vector<std::string>& folders) {
  // Rechecks the files below each renamed folder page by page against the rules and writes back
  // the differences. A stop returns at once; pages already written stay written and the rest keeps
  // its old state.
  e_.stopExcludeUpdate_ = false;
  auto db = e_.journal();
  if (!db) return;
  const DedupFileEnumeration::Identity id = e_.identity();
  for (const auto& folder : folders) {
    std::int64_t offset = 0;
    for (;;) {
      if (e_.stopEnum_ || e_.stopExcludeUpdate_) return;
      const auto page = db->fetchFilesFromDBForCDPExclude(offset, id.profile, id.backupType, folder);
      if (page.empty()) break;
      std::vector<std::string> paths;
      for (const auto& [p, excluded] : page) paths.push_back(p);
      const auto kept = e_.rules_->getBackupSetAfterFiltration(paths);
      const std::set<std::string> keptSet(kept.begin(), kept.end());
      std::map<std::string, int> changes;
      for (const auto& [p, excluded] : page) {
        if (e_.stopEnum_ || e_.stopExcludeUpdate_) return;
        const bool keep = keptSet.count(p) > 0;
        // Only a changed decision is stored. A file marked excluded that the rules now keep gets
        // 0, an included one that they now drop gets 1, and the others cause no write.
        if (keep && excluded != 0) changes[p] = 0;
        else if (!keep && excluded == 0) changes[p] = 1;
      }
      if (!changes.empty()) (void)db->updateExcludeStateinDBForFilePaths(changes, id.profile, id.backupType);
      // Advances by the rows read, not by the rows changed, so unchanged files are not fetched
      // again.
      offset += static_cast<std::int64_t>(page.size());
      // Pause between pages, which leaves the database free for other work while a large folder is
      // processed.
      e_.clock_->sleepFor(kExcludePagePause);
    }
  }
}

// ===== journal replay ================================================================

std::string DedupFileEnumerationChanges::getNewFolderNameWithOldName(
    const std::string& oldPath, const std::vector<std::pair<std::string, std::string>>& renameSequence) {
  // Replaces the renamed part of the path. With a rename of "/v/a" to "/v/z", the path "/v/a/b"
  // becomes "/v/z/b". A rename that does not concern the old path is skipped.
  std::string name = oldPath;
  for (const auto& [from, to] : renameSequence) {
    if (!isAtOrBelow(oldPath, from)) continue;
    // The search goes on behind the inserted text. With "/v/a" renamed to "/v/ab", searching from
    // the same position would find "/v/a" inside the new name again and never end.
    for (std::size_t at = 0; (at = name.find(from, at)) != std::string::npos; at += to.size())
      name.replace(at, from.size(), to);
  }
  return name;
}

// Replays what changePass journalled while the account was busy, one change code at a time from
// creation to deletion. Each code's records are rebuilt as change events and handed to the
// checksum queue or merged directly, depending on the account type. Afterwards the parked folder
// moves return to the timer's list and a backup may be started.
void DedupFileEnumerationChanges::performCDPOperationOnBackupOrEnumerationCompletion() {
  if (e_.stopEnum_) return;
  const DedupFileEnumeration::Identity id = e_.identity();
  e_.trace("Perform CDP Operation On Enumeration/Backup Completion for user: " + id.user + "\n");
  auto db = e_.journal();
  if (!db) return;
  const std::int32_t type = e_.accountType();
  std::int64_t total = 0, nonDeletions = 0;
  bool notExcludedSeen = false;
  std::vector<std::pair<std::string, std::string>> renames;  // journal order
  std::vector<std::string> renamedFolders, collected;
  bool stopped = false;
  for (int code = kCdpCreation; code <= kCdpDelete; ++code) {
    if (e_.stopEnum_) {
      stopped = true;
      break;
    }
    const auto records = db->fetchCdp_tempDataForUpdateType(code, id.profile, id.backupType);
    total += static_cast<std::int64_t>(records.size());
    if (code != kCdpDelete) nonDeletions += static_cast<std::int64_t>(records.size());
    std::vector<ChangeEvent> list;
    for (const auto& r : records) {
      ChangeEvent e;
      e.type = typeText(code);
      e.filePath = r.path;
      // The journal marks a folder by a trailing slash: "/v/a/" becomes the folder "/v/a". The
      // root is left alone, because removing its slash would leave an empty path.
      e.isFolder = endsWith(r.path, "/") && r.path.size() > 1;
      if (e.isFolder) e.filePath.pop_back();
      e.isExcluded = e_.rules_->isPathExcluded(r.path) ? 1 : 0;
      if (e.isExcluded == 0) notExcludedSeen = true;
      e.lmd = r.lmd;
      e.fileSize = r.size;
      if (code == kCdpRename || code == kCdpParentRename) {
        e.newPath = r.updatedName;
        if (e.isFolder && !e.newPath.empty() && e.newPath.back() == '/') e.newPath.pop_back();
        if (e.isFolder) {
          renames.emplace_back(e.filePath, e.newPath);
          renamedFolders.push_back(e.newPath);
        }
      }
      list.push_back(std::move(e));
    }
    if (list.empty()) continue;
    if (e_.stopEnum_) {
      stopped = true;
      break;
    }
    // Folders parked during the backup may lie in a folder renamed since, so their present names
    // are worked out from the folder renames read so far.
    if ((code == kCdpRename || code == kCdpParentRename)) {
      for (const auto& folder : cdpFolderMoveDuringBackup())
        collected.push_back(getNewFolderNameWithOldName(folder, renames));
    }
    // The events come by value, since their type text is overwritten here and the caller may need
    // the same list again under another code. For kUserTypeDedupBySettings the work is only queued
    // at this point; otherwise it is done on return.
    auto apply = [&](int as, std::vector<ChangeEvent> events) {
      for (auto& e : events) e.type = typeText(as);
      if (type == kUserTypeDedupBySettings) {
        startCheckSumForCDPChangesPostBackUpComplete(as, events);
      } else {
        db->mergeCdpChangesIntoDbWithUpdateType(as, events, id.profile, id.backupType);
      }
    };
    // A content change is handed on twice, first as a creation and then under its own code, so a
    // changed file also goes through the handling of new files.
    if (code == kCdpContentModified) apply(kCdpCreation, list);
    apply(code, list);
    // The rows of this code are handed on: only they leave the journal, so a
    // stop after this point keeps the codes still to come.
    if (type == kUserTypeDedupBySettings) (void)db->removeCdpTempRecordsForUpdateType(code, id.profile, id.backupType);
    if (e_.services_.steps) e_.services_.steps->journalCodeReplayed(code);
    // Example: 4000 creations and 2500 renames make 6500, so the flag is set and the count returns
    // to 0. The check after the loop then covers what is left below the limit.
    if (total >= kChecksumRestartTotal) {
      e_.shouldStartChecksumCalculationAfterCDP_ = true;
      total = 0;
    }
  }
  if (total != 0) e_.shouldStartChecksumCalculationAfterCDP_ = true;
  if (!renamedFolders.empty() && !e_.stopEnum_) updateExcludeFiledForNewFolderNames(renamedFolders);
  {
    MutexLock lock(e_.mu_);
    // Without a replayed rename nothing was collected, and the parked folders keep their names.
    // Either way they go back to folderMoveChanges_, where the next timer pass finds them.
    if (collected.empty()) collected = e_.cdpFolderMoveDuringBackup_;
    if (!collected.empty() && !e_.stopEnum_) {
      e_.folderMoveChanges_.insert(e_.folderMoveChanges_.end(), collected.begin(), collected.end());
    }
    e_.cdpFolderMoveDuringBackup_.clear();
  }
  if (!collected.empty() && !e_.stopEnum_) {
    std::string list;
    for (const auto& c : collected) list += (list.empty() ? "" : ", ") + c;
    e_.trace("Adding folders for enumeration moved during backup: " + list + "\n for User : " + id.user);
  }
  if (notExcludedSeen && nonDeletions > 0) e_.startBackupWhenEnumerationCompleted(true);
  // Must come before the final clearing of the journal, which would otherwise delete the records
  // of codes that were not applied.
  if (stopped || e_.stopEnum_) {
    e_.trace("Change replay stopped: the codes not yet applied stay journalled for " + id.profile);
    return;
  }
  (void)db->removeCdpAllTempRecordsForProfileName(id.profile, id.backupType);
}

// ===== checksum pass over changed files (type 1) ======================================

void DedupFileEnumerationChanges::startCheckSumForCDPChangesPostBackUpComplete(int code,
                                                                               const std::vector<ChangeEvent>& list) {
  // Gives each record the code under which it is replayed and queues one pass for them. The method
  // returns before anything is applied; the operation owns its copy of the entries, and a
  // cancelled one does nothing.
  std::vector<MixedChange> entries;
  for (const auto& e : list) entries.push_back(MixedChange{code, e});
  auto op = Operation::make([this, entries](Operation& self) {
    if (!self.isCancelled()) startCheckSumForCDPChanges(entries, true);
  });
  e_.opQueueCDPDedup_->addOperation(op);
}

// Splits the paths by whether the name holds a newline: those names get placeholder rows, the rest
// goes through the engine. The result tells startCheckSumForCDPChanges whether a backup is to be
// requested.
bool DedupFileEnumerationChanges::findCheckSumForDedupUserCDP(const std::vector<std::string>& paths, bool fromTemp,
                                                              std::uint64_t run, bool fromCDP) {
  if (paths.empty()) return false;
  // Counted from zero for this pass, so the trace at the end reports its files alone.
  e_.fileCount_ = 0;
  {
    MutexLock lock(e_.mu_);
    if (e_.executorPath_.empty()) e_.executorPath_ = MVLocalizedString("ExecuterPathDedupVexlo");
  }
  bool flag = false;
  std::vector<std::string> list, newline;
  for (const auto& p : paths) (p.find('\n') != std::string::npos ? newline : list).push_back(p);
  if (!newline.empty()) e_.handleFileNamesWithNewline(newline, fromCDP, &flag);
  if (!list.empty()) flag = runChangedFilesChecksum(list, false, false, fromTemp, run, fromCDP);
  e_.isBackupInitiatedChecksum_ = false;
  if (e_.fileCount_ != 0) {
    const DedupFileEnumeration::Identity id = e_.identity();
    e_.trace("CHECKSUM UPDATED in mvfile for user: " + id.user + " profile : " + id.profile +
             " count : " + std::to_string(e_.fileCount_.load()) + " ");
  }
  return flag;
}

// Writes the list file of the run and starts the engine on it, in parts when the list is long.
// Returns false without starting the engine when the list is empty, a stop was asked for, or the
// list cannot be written.
bool DedupFileEnumerationChanges::runChangedFilesChecksum(std::vector<std::string> list, bool skip, bool update,
                                                          bool fromTemp, std::uint64_t run, bool fromCDP) {
  if (list.empty() || e_.stopEnum_) return false;
  const auto f = e_.files();
  if (!f) return false;
  std::vector<std::string> rest;
  // Up to 4000 paths go in one run; a longer list is cut to 3999 and the rest follows by
  // recursion. 9000 paths give runs of 3999, 3999 and 1002. The parts share one run number, so
  // each must be finished before the next list is written over it.
  if (list.size() > 4000) {
    e_.trace("Processign 4k records for checksum");
    rest.assign(list.begin() + 3999, list.end());
    list.resize(3999);
  }
  // The walk's completion removes the work folder: make it again when it is gone.
  struct stat st {};
  if (::lstat(f->checksumFolder().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const bool made = f->recreateChecksumFolder();
    MutexLock lock(e_.mu_);
    e_.hasWorkFolder_ = made;
  }
  {
    MutexLock lock(e_.mu_);
    // Looked up once and then kept. If the lookup gives nothing the field stays empty and the next
    // run asks again.
    if (e_.serverRoot_.empty()) e_.serverRoot_ = f->serverRoot().value_or("");
  }
  const std::string input = ChecksumRunFiles::of(f->checksumFolder(), run).input;
  // Without a complete list the engine must not start, since a file left under the same run number
  // could be read in its place.
  if (auto written = writeFileAtomically(input, checksumListText(list), 0600); !written) {
    e_.traceError("Could not write the checksum list " + input + ": " + written.message());
    return false;
  }
  bool result = e_.invokeCheckSumCalculationCommandForDedupUser(skip, update, fromTemp, run, fromCDP);
  if (!rest.empty() && !e_.stopEnum_) {
    e_.trace("Create checksum for pending files " + std::to_string(rest.size()));
    result = runChangedFilesChecksum(std::move(rest), false, false, fromTemp, run, fromCDP);
  }
  return result;
}

// After renames were merged, pages through the rows the database offers for checksum calculation
// and runs the engine on them with skip and update set. Names with a newline are left out, as they
// cannot go into a list.
bool DedupFileEnumerationChanges::reIterateRenamedFilesAndUpdateSeekID(bool fromTemp, std::uint64_t run, bool fromCDP) {
  bool flag = false;
  std::uint64_t offset = 0;
  auto db = e_.checksums();
  if (!db) return false;
  const DedupFileEnumeration::Identity id = e_.identity();
  for (;;) {
    if (e_.stopEnum_) return flag;
    const auto page = db->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(offset, id.profile, id.backupType);
    if (page.paths.empty()) return flag;
    // The next page begins after the last row id read, not after a count of rows.
    offset = page.lastRowId.value_or(offset);
    std::vector<std::string> names;
    for (const auto& p : page.paths)
      if (p.find('\n') == std::string::npos) names.push_back(p);
    if (!names.empty()) flag = runChangedFilesChecksum(names, true, true, fromTemp, run, fromCDP);
    // A page holds up to 4000 rows, so a shorter one is the last and saves another query.
    if (page.paths.size() < 4000) return flag;
  }
}

// Applies a set of changes for accounts that need checksums: sort the entries by what they
// require, merge renames and deletions, then calculate checksums for the new content. It runs on
// the opQueueCDPDedup_ queue and may wait there for a long time.
void DedupFileEnumerationChanges::startCheckSumForCDPChanges(const std::vector<MixedChange>& entries, bool fromTemp) {
  // Wait for a running online backup and a running pass; a stop ends the wait.
  e_.waitUntil(
      [this] {
        if (e_.stopEnum_) return true;
        std::int64_t detailed = -1;
        const bool backup = e_.onlineBackupRuns(&detailed) && detailed != 1 && detailed != 8 && detailed != 9;
        // cdpChecksumStatus_ is the mark of a running pass. The one that ends clears it and calls
        // notifyWaiters, so a waiting pass need not sit out the full 2 s step.
        return !backup && !e_.cdpChecksumStatus_;
      },
      kBusyPoll);
  if (e_.stopEnum_) return;
  e_.cdpChecksumStatus_ = true;
  const DedupFileEnumeration::Identity id = e_.identity();
  const auto areas = e_.database();
  auto db = areas.journal;
  auto rows = areas.checksums;
  const auto f = e_.files();
  // A set, so a file created and then modified several times in one batch is calculated once.
  std::set<std::string> checksum;
  std::vector<ChangeEvent> renames, parentRenames, deletions;
  std::vector<std::string> folderMoves;
  for (const auto& entry : entries) {
    const ChangeEvent& d = entry.data;
    const std::string& path = d.filePath;
    switch (entry.type) {
      case kCdpCreation:
      case kCdpContentModified:
        if (!endsWith(path, ".DS_Store") && !d.isFolder && !isFolderPath(path)) checksum.insert(path);
        break;
      case kCdpRename:
        if (f) f->removeNewlineName(path);
        // A row whose old name holds a newline is not renamed. It is deleted, and the new name is
        // treated as new: a folder is walked again, a file gets a checksum.
        if (path.find('\n') == std::string::npos) {
          renames.push_back(d);
        } else if (!endsWith(path, ".DS_Store")) {
          deletions.push_back(d);
          if (d.isFolder && d.newPath.find('\n') == std::string::npos) folderMoves.push_back(d.newPath);
          else if (!d.newPath.empty()) checksum.insert(d.newPath);
        }
        break;
      case kCdpParentRename:
        if (f) f->removeNewlineName(path);
        // If the database does not know the old path there is no row to move, so the file is
        // calculated under its new path. Folders and known files are merged as parent renames.
        if (!endsWith(path, ".DS_Store") && !isFolderPath(d.newPath) && rows &&
            !rows->checkIfFileExistsByName(path, id.profile, "Online")) {
          if (!d.newPath.empty()) checksum.insert(d.newPath);
        } else {
          parentRenames.push_back(d);
        }
        break;
      case kCdpDelete:
        if (f) f->removeNewlineName(path);
        deletions.push_back(d);
        break;
      default:
        break;
    }
  }
  bool flag = false;
  if (db && !renames.empty() && db->mergeDedupCDPRenamingChangesforFileDetails(renames, id.profile, id.backupType))
    flag = reIterateRenamedFilesAndUpdateSeekID(fromTemp, e_.findChecksumFileNumer(), true);
  // The later steps run whatever the flag already is; a YES of theirs sets it.
  if (db && !parentRenames.empty() &&
      db->mergeDedupCdpParentRenamingChangesforFileDetails(parentRenames, id.profile, id.backupType))
    flag = reIterateRenamedFilesAndUpdateSeekID(fromTemp, e_.findChecksumFileNumer(), true) || flag;
  // Deletions come before the new checksums. A path deleted and created again within the batch
  // loses its old row first, and the row stored afterwards survives.
  if (db && !deletions.empty()) (void)db->mergeDedupCDPDeleteChangesforFileDetails(deletions, id.profile, id.backupType);
  if (!checksum.empty() && f) {
    const std::vector<std::string> paths(checksum.begin(), checksum.end());
    flag = findCheckSumForDedupUserCDP(paths, fromTemp, e_.findChecksumFileNumer(), true) || flag;
  }
  // The host is asked for a backup only when one of the steps reported a result; a batch of
  // deletions alone asks for none.
  if (flag)
    if (auto h = e_.host()) h->initiateCDPBackup(id.user, id.profile, false);
  // Cleared before the walk below, which can take long, so that a waiting pass is released first.
  e_.cdpChecksumStatus_ = false;
  e_.notifyWaiters();
  if (!folderMoves.empty() && !e_.stopEnum_) {
    {
      MutexLock lock(e_.mu_);
      e_.folderMoveChanges_.insert(e_.folderMoveChanges_.end(), folderMoves.begin(), folderMoves.end());
    }
    // Set before the walk so that a timer pass in the meantime parks newly moved folders and does
    // not start a second walk.
    e_.isCDPEnumerationRunning_ = true;
    e_.startEnumeration();
  }
}

}  // namespace tarsel
