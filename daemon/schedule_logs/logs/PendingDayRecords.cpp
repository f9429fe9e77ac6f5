/*
 * Writes day records and keeps those whose file lock is held elsewhere, trying them again on a
 * timed queue until they are written or fail for another reason. Records for one file keep their
 * order: a new one queues behind any that already waits. The waiting list and both flags are
 * shared under one mutex, which is not held during the file writes.
 */
#include "daemon/schedule_logs/logs/PendingDayRecords.h"

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <set>
#include <utility>

#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/logs/DayRecordFile.h"

namespace tarsel {

namespace {

// Only these errors mean that waiting can help; any other failure is final.
bool lockHeld(const Status& s) { return !s.isOk() && (s.errorNumber() == EWOULDBLOCK || s.errorNumber() == EAGAIN); }

}  // namespace

PendingDayRecords::PendingDayRecords(Clock& clock, Clock::Duration retryInterval)
    : interval_(retryInterval), queue_("pendingDayRecords", &clock) {}

PendingDayRecords::~PendingDayRecords() {
  // The queue's thread may be in a retry: let it finish, then nothing new starts.
  queue_.sync([this] {
    MutexLock lock(mu_);
    stopping_ = true;
  });
  MutexLock lock(mu_);
  for (const Entry& e : waiting_) daemonTrace("Day record of " + e.path + " not written: its lock was still held");
}

// An ok answer means written or waiting, so a later failure of a waiting record shows only in the
// trace.
Status PendingDayRecords::append(const ProfileFiles& files, const std::string& path, std::string recordText,
                                 bool replaceWhole) {
  {
    MutexLock lock(mu_);
    bool earlier = false;
    for (const Entry& e : waiting_) earlier = earlier || e.path == path;
    if (earlier) {
      waiting_.push_back(Entry{files, path, std::move(recordText), replaceWhole});
      daemonTrace("Day record of " + path + " waits behind an earlier one");
      scheduleRetry();
      return Status::ok();
    }
  }
  Status s = DayRecordFile::appendRecordText(files, path, recordText, replaceWhole);
  if (!lockHeld(s)) return s;
  MutexLock lock(mu_);
  waiting_.push_back(Entry{files, path, std::move(recordText), replaceWhole});
  daemonTrace("Day record of " + path + " waits for its lock");
  scheduleRetry();
  return Status::ok();
}

std::size_t PendingDayRecords::waiting() const {
  MutexLock lock(mu_);
  return waiting_.size();
}

void PendingDayRecords::scheduleRetry() {
  // At most one retry is pending, which keeps two rounds from working on the same entries.
  if (retryScheduled_ || stopping_) return;
  retryScheduled_ = true;
  queue_.asyncAfter(interval_, [this] { retry(); });
}

void PendingDayRecords::retry() {
  // The records waiting now, copied: they stay counted until this round is
  // done, and append() only adds behind them.
  std::deque<Entry> round;
  {
    MutexLock lock(mu_);
    retryScheduled_ = false;
    if (stopping_) return;
    round = waiting_;
  }
  // In order; once a file's lock is found held, its later records wait too.
  std::deque<Entry> kept;
  // Paths found locked in this round; writing a later record of such a file would put it ahead of
  // the earlier one.
  std::set<std::string> held;
  for (Entry& e : round) {
    if (held.count(e.path)) {
      kept.push_back(std::move(e));
      continue;
    }
    const Status s = DayRecordFile::appendRecordText(e.files, e.path, e.text, e.replaceWhole);
    if (lockHeld(s)) {
      held.insert(e.path);
      kept.push_back(std::move(e));
    } else if (!s.isOk()) {
      daemonTrace("Day record of " + e.path + " not written: " + s.message());
    } else {
      daemonTrace("Day record of " + e.path + " written after waiting for its lock");
    }
  }
  MutexLock lock(mu_);
  // The round's entries are still the first ones, as append only adds at the back. If A1, B1, A2
  // were tried with A locked and C1 arrived meanwhile, B1 is written and the list becomes A1, A2,
  // C1.
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(round.size()));
  waiting_.insert(waiting_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  if (!waiting_.empty()) scheduleRetry();
}

}  // namespace tarsel
