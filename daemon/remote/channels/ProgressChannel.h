#pragma once
// ProgressChannel ("<account><machine><profile><browser>_progress"): one per
// dashboard browser. It carries the progress lines queued for the browser to
// the server, one line per pass, and starts an online or local backup when
// the browser names the profile's set ("Default BackupSet_<profile>",
// "LocalBackupSet_<profile>").
//
// Verbs: "sub" at first, after an acknowledgement and whenever the queue is
// empty; "push" after a pass that pushed a line. A line whose push fails is
// not queued again. Each pass that had a reply ends with a 5 s wait.
//
// Threads: the loop on its queue's thread; the pending lines are filled from
// any thread, always under the channel's one lock.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "daemon/remote/channels/BrowserChannelOwner.h"
#include "daemon/remote/long_poll/LongPollChannel.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel::remote {

class ProgressChannel final : public LongPollChannel {
 public:
  static constexpr auto kPassWait = std::chrono::seconds(5);
  // The pending lines are bounded: past this many the oldest progress line
  // goes first; a stop line ("?stop") is never dropped.
  static constexpr std::size_t kMaxPending = 64;

  ProgressChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                  std::weak_ptr<BrowserChannelOwner> owner);

  // The pending lines, all under the channel's lock.
  void enqueue(const std::string& line);
  bool isStopLine(const std::string& line) const;
  // Every pending line dropped; `line` the only one left.
  void replacePending(const std::string& line);
  void emptyPending();
  std::vector<std::string> pending() const;

  // A message of the channel (the decoded content).
  void parseData(const std::string& content);
  // The verb of the next request and the set name of the last start.
  std::string operationType() const;
  std::string backUpSetName() const;

 private:
  void begin() override;
  void pass() override;
  std::string startLine() const override;
  std::string stopLine() const override;
  void performAction(OperationAction action, const OperationStartRequest& details);
  bool takeOldest(std::string& line);

  std::weak_ptr<BrowserChannelOwner> owner_;
  mutable Mutex mu_;
  std::deque<std::string> requestQueue_ TARSEL_GUARDED_BY(mu_);
  std::string operationType_ TARSEL_GUARDED_BY(mu_) = "sub";
  std::string backUpSetName_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel::remote
