// A text through the propagation channel's interface pushes alice's
// documents back to the server copy: her remote client (account "acct",
// machine "MID1") rewrites its "ps=1" channels on the stub's long-poll
// server on 127.0.0.1; a full pull pushes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "daemon/remote/propagation/AccountPropagation.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/DispatchQueue.h"
#include "foundation/runtime/OperationQueue.h"
#include "foundation/runtime/Clock.h"
#include "foundation/utils/urlEncode.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/foundation/http/HttpTestSupport.h"
#include "tests/support/Eventually.h"

namespace tarsel::test {
namespace {

using remote::AccountPropagation;
using remote::persistentStorageReadWrite;

// Swallows all monitor messages; the client's services take a monitor object, but these tests look
// only at what reaches the stub server.
struct QuietMonitors final : MonitorMessageService {
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value&, long, const std::string&, const std::string&) override {}
};

// Wires the real chain from a propagation text to an HTTP request: the propagation asks for a push
// by profile, the registry finds that profile's client, and the client's requests end up at the
// stub.
class AccountPropagationServerCopy : public HttpTest {
 protected:
  AccountPropagationServerCopy() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    // Alice's state folder is made for her uid and gid, so the user and the home's ownership have
    // to be in place first.
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    // One push at a time, so the requests do not overlap.
    pushes_.setMaxConcurrentOperationCount(1);
  }
  ~AccountPropagationServerCopy() override {
    // The client is told to stop before the wait, so that pushes still queued need not run their
    // full course. The wait has to happen in this body, while the store, client and registry that
    // a push may use still exist.
    if (client_) client_->setStopOperation(true);
    pushes_.waitUntilAllOperationsAreFinished();
  }

  // Call it once per test, after the stub has started: it needs the stub's port, and it replaces
  // the store and client members that the callbacks read.
  AccountPropagation propagation(StubServer& stub) {
    persistentStorageReadWrite::Services s{&clock_, &accounts_, std::make_shared<FakeFacts>(),
                                           std::make_shared<RecordingTargets>(), bound_};
    // The store gets the fixture's queue, which is why waiting on that queue is enough to know
    // that the pushes are done.
    s.pushQueue = &pushes_;
    s.mounts = noVolumes();
    store_ = std::make_shared<persistentStorageReadWrite>(std::move(s));
    remote::ClientParams p;
    p.userName = "acct";
    p.profileName = "alice";
    p.server = "127.0.0.1";
    p.port = std::to_string(stub.port());
    p.machineId = "MID1";
    p.serverTime = urlEncode::encryptServerTime(std::int64_t{1700000000});
    remote::ConnectedChannels::Services c;
    c.clock = &clock_;
    c.loop = &loop_.runLoop();
    c.monitors = &monitors_;
    // The callback reads the member when it is called, not now, and hands out a shared pointer
    // that keeps the store alive for its user.
    c.settingsStore = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    client_ = std::make_shared<remote::ConnectedChannels>(std::move(c), std::move(p));
    // Registered under the profile name, since the push callback below passes nothing but profile
    // names to the registry.
    registry_.addConnChannel(client_, "alice");
    AccountPropagation::Services a;
    a.store = [this] { return std::shared_ptr<const persistentStorageReadWrite>(store_); };
    a.ids = std::make_shared<remote::PropagationStampStore>("PropagationDetails", true);
    a.profileAccounts = bound_;
    a.pushToServerCopy = [this](const std::vector<std::string>& profiles) {
      remote::pushServerCopiesOfProfiles(registry_, profiles);
    };
    return AccountPropagation(std::move(a));
  }

  RealAccounts accounts_;
  RealClock clock_;
  DispatchQueue loop_{"remoteRunLoop", &clock_};
  QuietMonitors monitors_;
  UserDS registry_{UserDS::Services{}};
  OperationQueue pushes_{"pushes"};
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  std::shared_ptr<persistentStorageReadWrite> store_;
  std::shared_ptr<remote::ConnectedChannels> client_;
};

TEST_F(AccountPropagationServerCopy, AChannelTextPushesTheDocumentsBackAndAFullPullDoesNot) {
  StubServer& stub = startStub();
  auto p = propagation(stub);
  // A full pull of a profile that has seen the account: applied, not pushed.
  ASSERT_TRUE(p.shouldAcceptPropagationChanges("seen", 1, "acct", std::nullopt, "alice"));
  // The id accepted just above means this is not the profile's first full pull. A first pull would
  // only record ids, and the missing push would then prove nothing.
  p.parseTotalPropagationData("<item type=\"set\" id=\"2\" key=\"chk_cdp\" value=\"1\"/>", "acct", "alice", false);
  // Waiting first lets a push that was queued by mistake reach the stub before the check for none.
  pushes_.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(stub.requestsTo("/push").empty());

  p.parsePropagationData("<item type=\"noti\" id=\"3\" key=\"chk_noti\" value=\"1\"/>", "acct", {"alice"});
  // The push runs in the background, so the test polls until at least three requests have arrived,
  // for up to 30 seconds; the wait after it lets the remaining ones finish before the bodies are
  // read.
  ASSERT_TRUE(eventually([&] { return stub.requestsTo("/push").size() >= 3; }, std::chrono::seconds(30)));
  pushes_.waitUntilAllOperationsAreFinished();
  for (const Value& r : stub.requestsTo("/push")) {
    const std::string body = r.stringFor("body");
    // The channel name is account, machine id and profile joined without separators: "acct",
    // "MID1" and "alice".
    EXPECT_NE(body.find("cname=acctMID1alice"), std::string::npos) << body;
    EXPECT_NE(body.find("&ps=1&"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace tarsel::test
