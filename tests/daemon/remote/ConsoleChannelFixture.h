/*
 * Sets up a console channel whose effects end in lists a test can read. A test sets the flags or
 * edits the services, builds a channel, feeds it a request and then looks at the recorded
 * messages, the notes and the backup sets. The callbacks read the fixture's flags when called, so
 * a test may flip one while a channel is in use. The channel works on pointers to members of the
 * fixture and must not outlive it. The recorders take a lock, as calls may come from other
 * threads.
 */
#pragma once
// The console channel of alice's client (account "acct", browser "b1") over
// a temporary root: alice (1000) and bob (1001) with their homes, a virtual
// clock, volumes under <root>/media, the real settings store with recording
// targets, and a recording of every message to the monitors and clients.
// The stub server stands in for the remote-management server when a test
// starts it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "daemon/remote/channels/ChannelReadWriteOperation.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"

namespace tarsel::test {

using remote::ChannelReadWriteOperation;

// Every message as {"to", "tag", "profile", "message"}.
class RecordingMonitors final : public MonitorMessageService {
 public:
  void toMonitors(const Value& message, long tag, const std::optional<std::string>& profile) override {
    add("monitor", message, tag, profile.value_or(""));
  }
  // The recorded "profile" holds the account here, as these messages go to an account and not to
  // one profile.
  void toClientsOfAccount(const Value& message, long tag, const std::string& account) override {
    add("clients", message, tag, account);
  }
  // The last argument is not recorded, so a test cannot check it.
  void toClientOfProfile(const Value& message, long tag, const std::string& profile, const std::string&) override {
    add("client", message, tag, profile);
  }
  // `connected` is empty until a test sets it, so by default no named profile has a connected
  // monitor.
  bool isMonitorConnected(const std::string& profile) const override { return profile == connected; }
  std::vector<Value> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The "data" of the messages of that channel type sent to `to`.
  std::vector<Value> ofType(const std::string& to, const std::string& channelType) {
    std::vector<Value> out;
    // Walks the copy that sent() returns, so the lock is not held here. Messages without "data"
    // are passed over, and the order of sending is kept.
    for (const auto& m : sent())
      if (m.stringFor("to") == to && m.get("message")->get("data") &&
          m.get("message")->get("data")->stringFor("ChannelType") == channelType)
        out.push_back(*m.get("message")->get("data"));
    return out;
  }
  std::string connected;

 private:
  void add(const char* to, const Value& message, long tag, const std::string& profile) {
    std::lock_guard lock(mu_);
    sent_.push_back(Value::makeDictionary({{"to", to}, {"tag", tag}, {"profile", profile}, {"message", message}}));
  }
  std::mutex mu_;
  std::vector<Value> sent_;
};

class ConsoleChannelTest : public HttpTest {
 protected:
  // The users have fixed ids and own their homes, so what the channel writes can be checked for
  // its owner. Giving files to another user needs root. Bob's home is 0700, closed to alice.
  ConsoleChannelTest() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    root_.addUser("bob", 1001, 1001);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    ::chown(root_.at("home/bob").c_str(), 1001, 1001);
    ::chmod(root_.at("home/bob").c_str(), 0700);
    // Written for the directory it creates on the way; the file itself stays empty.
    root_.writeFile("var/lib/tarsel/shared/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    mounts_.roots = {root_.at("media")};
    // The directory is made before the mount entry is added, so the volume the table names really
    // exists.
    std::filesystem::create_directories(root_.at("media/Backup Disk"));
    mounts_.add(root_.at("media/Backup Disk"), "ext4", "/dev/sdb1", MountEntry::Kind::Local);
  }

  // Returns a new set each time, for a test to change before building its channel. `operations`
  // stays unset, so a restore command is traced and dropped unless a test supplies a handler.
  ChannelReadWriteOperation::Services services() {
    ChannelReadWriteOperation::Services s;
    s.clock = &clock_;
    s.accounts = &accounts_;
    s.mounts = &mounts_;
    s.monitors = &monitors_;
    s.store = &store_;
    // Chooses how requests are read: item texts when true, dictionaries with a separate type when
    // false. It is asked again later, so one channel can be switched between the two.
    s.pollingFlow = [this] { return polling_; };
    s.serverTime = [] { return std::string("1"); };
    s.updateBackupset = [this](const std::vector<std::string>& paths, const std::string& type) {
      std::lock_guard lock(mu_);
      backupsets_.push_back({type, paths});
    };
    // The on-off callbacks leave a short word in one common list, so a test can check both which
    // were called and in what order.
    s.enableRemoteManage = [this](bool on) { note(on ? "enable" : "disable"); };
    s.stopPropagationChannel = [this] { note("stop propagation"); };
    s.disableState = [] { return false; };
    s.disableWebSocket = [this] { note("stop web socket"); };
    s.blockForProfile = [this] { note("block"); };
    s.clearTrustInfo = [this] { note("trust 0"); };
    s.consoleUser = [] { return std::optional<std::string>("alice"); };
    s.monitorRunning = [this](const std::string&) { return monitorRunning_; };
    s.launchMonitor = [this](const std::string& user) { note("launch " + user); };
    s.mpcName = [] { return std::string("/alice-pc"); };
    s.ipAddress = [] { return std::string("10.1.2.3"); };
    s.version = "1.0.0";
    s.nextScheduledTime = [this] {
      std::lock_guard lock(mu_);
      return next_;
    };
    s.listing = LocalFileDatabaseServices{&listingClock_, nullptr, nullptr};
    s.applicationRunning = [] { return true; };
    s.uploadLocalBackupQuota = [this] { note("upload quota"); };
    return s;
  }
  ChannelReadWriteOperation channel(ChannelReadWriteOperation::Services s) {
    return ChannelReadWriteOperation(std::move(s), identity());
  }
  ChannelReadWriteOperation channel() { return channel(services()); }
  remote::ConsoleChannelIdentity identity() const {
    remote::ConsoleChannelIdentity id;
    id.userName = "acct";
    id.profileName = "alice";
    id.browserId = "b1";
    id.machineName = "alice-pc";
    id.macId = "M1";
    id.serverIP = "127.0.0.1";
    // The port is taken when the channel is built: a test that needs the server starts the stub
    // first. Without it the port is "1" and no stub is behind it.
    id.portNo = stub_ ? std::to_string(stub_->port()) : "1";
    return id;
  }

  void note(const std::string& what) {
    std::lock_guard lock(mu_);
    notes_.push_back(what);
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // Writes a file in alice's home as hers.
  void aliceFile(const std::string& relative, const std::string& content) {
    root_.writeFile("home/alice/" + relative, content);
    // Climbs from the file up to alice's home, leaving out the home itself: for
    // ".local/share/tarsel/x" it changes x, tarsel, share and .local. The directories would
    // otherwise stay with the user running the test.
    for (auto p = std::filesystem::path(root_.at("home/alice/" + relative)); p != root_.at("home/alice");
         p = p.parent_path())
      ::lchown(p.c_str(), 1000, 1000);
  }
  std::string sessionLogs() const { return "home/alice/.local/share/tarsel/SessionLogsNew"; }
  std::string remoteTrace() const { return root_.readFile("var/lib/tarsel/logs/RemoteTrace.log"); }

  RealAccounts accounts_;
  VirtualClock clock_;
  FakeMountTable mounts_;
  RecordingMonitors monitors_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  // Declared after the members it is built from; moved above them, it would be given pointers that
  // are still null.
  remote::persistentStorageReadWrite store_{withMounts({&clock_, &accounts_, facts_, targets_, bound_})};
  // A real clock, because a pause on the virtual one would not end until a test moved it.
  RealClock listingClock_;  // the databases' own pauses
  std::optional<Clock::WallTime> next_;  // the profile's next job
  bool polling_ = true;
  bool monitorRunning_ = true;
  std::mutex mu_;
  std::vector<std::string> notes_;
  std::vector<std::pair<std::string, std::vector<std::string>>> backupsets_;
};

}  // namespace tarsel::test
