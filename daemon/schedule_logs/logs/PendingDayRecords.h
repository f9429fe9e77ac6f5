#pragma once
// PendingDayRecords: day records that could not go into their day file at
// once because the file's lock was held. A day file and its lock file lie in
// the profile user's home, where that user can hold the lock as long as he
// likes: the daemon never waits on it (ProfileFiles only tries the lock). A
// record that finds the lock held is kept here, in the order it came, and
// tried again every retry interval on a queue of its own until it goes in:
// nothing is lost while the daemon runs, and the job that wrote it, and the
// jobs of every other user, go on at once.
//
// A record that fails for any other reason (a folder that is not there, a
// file that is no regular file) is traced and dropped, as a direct write's
// failure is.
//
// Made once by the composition root and shared by every operation's logs;
// any thread. The clock must outlive it. Records still waiting when it is
// destroyed are traced as not written.

#include <cstddef>
#include <deque>
#include <string>

#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/Status.h"

namespace tarsel {

class PendingDayRecords {
 public:
  static constexpr auto kRetryInterval = std::chrono::seconds(30);

  explicit PendingDayRecords(Clock& clock, Clock::Duration retryInterval = kRetryInterval);
  ~PendingDayRecords();
  PendingDayRecords(const PendingDayRecords&) = delete;
  PendingDayRecords& operator=(const PendingDayRecords&) = delete;

  // DayRecordFile::appendRecordText with `files`, at once when the lock is
  // free and no earlier record of the same file waits; else the record waits
  // here (Ok, with the trace line "Day record of <path> waits for its lock").
  // Another failure of the immediate try is returned.
  Status append(const ProfileFiles& files, const std::string& path, std::string recordText, bool replaceWhole);

  // Records still waiting for their lock.
  std::size_t waiting() const;

 private:
  struct Entry {
    ProfileFiles files;
    std::string path;
    std::string text;
    bool replaceWhole = false;
  };

  void scheduleRetry() TARSEL_REQUIRES(mu_);
  void retry();

  const Clock::Duration interval_;
  mutable Mutex mu_;
  std::deque<Entry> waiting_ TARSEL_GUARDED_BY(mu_);
  bool retryScheduled_ TARSEL_GUARDED_BY(mu_) = false;
  bool stopping_ TARSEL_GUARDED_BY(mu_) = false;
  DispatchQueue queue_;  // declared last: its thread ends before the members above go
};

}  // namespace tarsel
