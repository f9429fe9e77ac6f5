/*
 * Runs the loop of one browser's progress channel: a pass polls the server, acts on the reply,
 * then pushes at most one queued line. Other threads fill requestQueue_ and the loop drains it
 * through takeOldest, so mu_ guards the queue, the next verb and the last set name. The lock is
 * not held during a network call or a call to the owner. A new data reply goes through parseData,
 * which may have performAction start a backup through the owner.
 */
#include "daemon/remote/channels/ProgressChannel.h"

#include "daemon/remote/console_requests/RemoteBackupStart.h"
#include "foundation/engine/MVXMLParserController.h"
#include "foundation/utils/urlEncode.h"

namespace tarsel::remote {

// The identity is handed to the base without a move because the channel name is built from the
// same object in the same call, and argument order is not fixed.
ProgressChannel::ProgressChannel(Clock& clock, LongPollClient client, ChannelIdentity identity,
                                 std::weak_ptr<BrowserChannelOwner> owner)
    : LongPollChannel(clock, std::move(client), identity,
                      remote::channelName(identity.userName, identity.machineId, identity.profileName,
                                          identity.browserId + "_progress")),
      owner_(std::move(owner)) {}

std::string ProgressChannel::startLine() const {
  return "Progress channel Start. \t\t\tbrowser: " + browserId() + " User: " + userName() +
         " Profile: " + identity().profileName;
}

std::string ProgressChannel::stopLine() const {
  return "Stop ProgressChannel. \t\t\tUser: " + userName() + " Profile: " + identity().profileName;
}

// Only the start of the line is compared. It touches no member, so enqueue can call it with mu_
// held.
bool ProgressChannel::isStopLine(const std::string& line) const {
  return line.rfind("<item desc=\"?stop\"", 0) == 0;
}

void ProgressChannel::enqueue(const std::string& line) {
  MutexLock lock(mu_);
  requestQueue_.push_back(line);
  // A browser that does not read must not grow the queue without end.
  while (requestQueue_.size() > kMaxPending) {
    // Stop lines at the front are stepped over: with one stop line followed by 64 progress lines,
    // the second entry goes.
    auto oldest = requestQueue_.begin();
    while (oldest != requestQueue_.end() && isStopLine(*oldest)) ++oldest;
    // Only stop lines are left, so the queue may exceed kMaxPending; erasing end() would be
    // undefined.
    if (oldest == requestQueue_.end()) break;
    requestQueue_.erase(oldest);
  }
}

void ProgressChannel::replacePending(const std::string& line) {
  MutexLock lock(mu_);
  requestQueue_.clear();
  requestQueue_.push_back(line);
}

void ProgressChannel::emptyPending() {
  MutexLock lock(mu_);
  requestQueue_.clear();
}

std::vector<std::string> ProgressChannel::pending() const {
  MutexLock lock(mu_);
  return {requestQueue_.begin(), requestQueue_.end()};
}

bool ProgressChannel::takeOldest(std::string& line) {
  // The empty check and the pop share one lock, as emptyPending could otherwise clear the queue
  // between them. The caller's line is written only on true.
  MutexLock lock(mu_);
  if (requestQueue_.empty()) return false;
  line = std::move(requestQueue_.front());
  requestQueue_.pop_front();
  return true;
}

std::string ProgressChannel::operationType() const {
  MutexLock lock(mu_);
  return operationType_;
}

std::string ProgressChannel::backUpSetName() const {
  MutexLock lock(mu_);
  return backUpSetName_;
}

void ProgressChannel::begin() {
  sequence_ = 0;
  MutexLock lock(mu_);
  operationType_ = "sub";
}

void ProgressChannel::pass() {
  auto owner = owner_.lock();
  if (!owner) {
    setStopOperation(true);
    return;
  }
  const bool reachable = owner->isNetworkReachable();
  const std::string st = owner->channelServerTime();
  // Released before the request, so a long poll does not keep the owner alive.
  owner.reset();
  if (!reachable) {
    (void)pause(kPassWait);
    return;
  }
  auto call = callOf(LongPollForm::Subscribe, {{"cname", channelName()}, {"st", st}}, operationType());
  LongPollClient::Outcome out;
  if (call) out = send(*call);
  traceError(out, "polling/fetching from progress channel");
  const LongPollReply& reply = out.reply;
  // Leaving here keeps the queue untouched, so the pending line waits for a later pass.
  if (reply.kind == LongPollReply::Kind::None) {
    (void)pause(kPassWait);
    return;
  }
  // A repeated number is not parsed again: with 7 stored, another 7 starts no second backup, but
  // the pass still goes on to push.
  if (reply.kind == LongPollReply::Kind::Data && reply.sequence != sequence_.load()) {
    sequence_ = reply.sequence;
    parseData(reply.content);
  } else if (reply.kind == LongPollReply::Kind::Ack) {
    // An acknowledgement numbered 0 leaves the stored number as it was.
    if (reply.sequence != 0) sequence_ = reply.sequence;
    MutexLock lock(mu_);
    backUpSetName_.clear();
    operationType_ = "sub";
  }
  std::string line;
  if (!takeOldest(line)) {
    {
      MutexLock lock(mu_);
      operationType_ = "sub";
    }
    (void)pause(kPassWait);
    return;
  }
  // A line whose push fails is lost: it has left the queue.
  auto pushed = send(*buildLongPollCall(LongPollForm::Push, {{"cname", channelName()},
                                                            {"content", urlEncode::encodePerRequirement(line)},
                                                            {"st", st}}));
  if (pushed.error)
    trace("Error  : " + pushed.error->description + "  while pushing progress data User: " + userName() +
          " Profile: " + identity().profileName + " ");
  {
    MutexLock lock(mu_);
    operationType_ = "push";
  }
  (void)pause(kPassWait);
}

void ProgressChannel::parseData(const std::string& content) {
  if (content.empty()) return;
  MVXMLParserController parser(content);
  (void)parser.parseXML();
  std::string name;
  {
    MutexLock lock(mu_);
    // Only the first item counts. A message without items falls back to the stored set name, which
    // an acknowledgement clears.
    if (!parser.iTemArray().empty()) {
      const Value& first = parser.iTemArray().front();
      if (!first.contains("backupsetname")) return;
      backUpSetName_ = first.stringFor("backupsetname");
    }
    name = backUpSetName_;
  }
  const auto start = remoteBackupStartForSet(name, identity().profileName);
  if (!start) return;
  if (start->local) {
    traceForBrowser("Progress channel. Local Backup Start.");
    traceForBrowser("Local Backup Started/ ");
  } else {
    traceForBrowser("Progress channel. Online Backup Start.");
    traceForBrowser("Online Backup Started/ ");
  }
  // Reached with mu_ released, so the owner can call back into the queue methods.
  performAction(EStartAction, start->details);
}

void ProgressChannel::performAction(OperationAction action, const OperationStartRequest& details) {
  if (auto owner = owner_.lock())
    owner->receivedCoreOperationMessageWithDetails(
        remoteOperationRequest(action, details, userName(), identity().profileName));
}

}  // namespace tarsel::remote
