/*
 * Turns the calls a controller makes into plain strings and stored messages that a test can
 * compare afterwards. The host double also answers what the controller asks, with account details
 * fixed at construction or set by the test, while the session-log double only records. Each class
 * guards its lists with its own non-recursive mutex, so the order of entries is kept within one
 * recorder but not between the two. The reading methods return copies, which stay valid while
 * other threads go on recording.
 */
#pragma once
// What the interactive controllers' tests put in place of the daemon core and
// the session-log records: recorders of every message and call.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/two_engine/controllers/InteractiveControllerHost.h"
#include "daemon/two_engine/controllers/InteractiveSessionLogging.h"
#include "foundation/users/ClientUser.h"

namespace tarsel::test {

// The daemon core as the controller sees it: the world's account, the
// messages and the calls it got.
class RecordingHost final : public InteractiveControllerHost {
 public:
  RecordingHost(std::string keys, std::int32_t type) : keys_(std::move(keys)), type_(type) {}
  // The key and password file names are the same for any user; only the user name follows the
  // argument.
  void buildUserObject(const std::string& user, const std::string&, AccountRecord& target) override {
    target.setUserName(user);
    target.setPassword(password);
    target.setPort("--port=443");
    target.setVexloServerIP("S");
    target.setEncodedPwd(keys_ + "/anna.pwd");
    target.setEncodedPvtKey(keys_ + "/anna.key");
  }
  std::int32_t typeOfUser(const std::string&) override { return type_; }
  // The account's password as the record holds it (an rsync-module account's
  // in the program's scrambled form); set before the controller reads it.
  std::string password = "secret";
  void sendProgress(const Value& message, const std::optional<std::string>& profile, const std::string&) override {
    std::lock_guard<std::mutex> g(mu);
    messages.push_back(message);
    // Pushed under the same lock as the message, so equal indexes belong together. An absent
    // profile is stored as "" and looks the same as an empty one.
    toProfile.push_back(profile.value_or(""));
  }
  std::shared_ptr<TarselThumbnailManaging> thumbnailManager(const ClientUser&) override { return nullptr; }
  void deleteChecksumRecords(const std::string&, const std::string&, const std::string& type) override {
    record("deleteChecksumRecords " + type);
  }
  void notifyDaemonWithOpCode(const std::string& op, const Value&, const std::string& user,
                              const std::string& profile) override {
    record("notify " + op + " " + user + " " + profile);
  }
  bool diskEjectedDuringBackup() override { return ejected.load(); }
  void setDiskEjectedDuringBackup(bool e) override { ejected = e; }
  // The user comes before the operation here, while the "notify" entries put the operation first:
  // "finished anna Backup mac".
  void OperationFinishedForUser(const std::string& user, const std::string& op, const std::string& profile) override {
    record("finished " + user + " " + op + " " + profile);
  }

  // Takes mu itself, so a caller must not already hold it.
  void record(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.stringFor("State"));
    return out;
  }
  // Adds up messages whose State equals the text and calls that equal it as a whole. Two messages
  // with State "Success" and no such call give 2.
  std::size_t count(const std::string& what) {
    std::size_t n = 0;
    for (const auto& s : states()) n += s == what;
    // Locked only after states() has released mu; taking it earlier would lock the mutex twice on
    // one thread. A message arriving between the two loops is not counted.
    std::lock_guard<std::mutex> g(mu);
    for (const auto& c : calls) n += c == what;
    return n;
  }
  std::optional<Value> last(const std::string& state) {
    std::lock_guard<std::mutex> g(mu);
    // Searches from the newest message back, so a repeated state yields its latest message.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (it->stringFor("State") == state) return *it;
    return std::nullopt;
  }

  // Atomic because it is read and set without mu.
  std::atomic<bool> ejected{false};
  std::mutex mu;
  std::vector<Value> messages;
  std::vector<std::string> toProfile;
  std::vector<std::string> calls;

 private:
  std::string keys_;
  std::int32_t type_;
};

// The session-log records, as a list of calls.
class RecordingSessionLogs final : public InteractiveSessionLogging {
 public:
  void postLogNotification(const SessionLogSubject& s, const std::string& op, const std::string& event,
                           const std::string& status, const std::string&, const std::string&) override {
    record("postLogNotification " + op + " " + event + " " + status + " " + s.userName + " " + s.profile);
  }
  // The "InProgressLog" posts, in order.
  std::vector<std::string> posts() {
    std::vector<std::string> out;
    for (auto& c : all())
      if (c.starts_with("postLogNotification ")) out.push_back(c);
    return out;
  }
  void sessionLogsUploadWithOperationsDetails(const SessionLogSubject&, const Value& details) override {
    // Locks here instead of calling record(), so the details and their "upload" entry appear
    // together: the nth "upload" in calls belongs to uploads[n].
    std::lock_guard<std::mutex> g(mu);
    uploads.push_back(details);
    calls.push_back("upload");
  }
  void sessionLogInformation(const SessionLogSubject&, const SessionInformation& info) override {
    // A missing alert is written as "-", so no alert with 3 files reads "information - 3".
    record("information " + info.alertString.value_or("-") + " " + std::to_string(info.totalFileCount));
  }
  void sendBackupStatusNotification(const SessionLogSubject&, const std::optional<std::string>& text,
                                    bool success) override {
    record(std::string("status ") + (success ? "YES " : "NO ") + text.value_or("-"));
  }
  void sendLastActivityStatusNotification(const SessionLogSubject& s) override {
    record("lastActivity " + s.userName + " " + s.profile);
  }
  void clear() {
    // Both lists are emptied under one lock, which keeps later uploads matched to their "upload"
    // entries.
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
    uploads.clear();
  }
  void record(std::string c) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<Value> uploads;
};

}  // namespace tarsel::test
