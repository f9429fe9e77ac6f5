// The adoption of another computer's backups and the device check, against
// the stub server on virtual time: the announcement and its bound, the pulls
// of the adopted computer's channels (a refused server time made once more),
// the hand-over of alice's adoption record, and the device entries of a
// browser list (this computer's own id, the two-day age).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "daemon/remote/propagation/BucketAdoption.h"
#include "daemon/remote/channels/ConnectedChannels.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/remote/BrowserChannelsFixture.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::BucketAdoption;
using remote::ClientParams;
using remote::ConnectedChannels;

// Starting instant of the client's server clock; device times below are written as this minus an
// age in seconds.
constexpr std::int64_t kServerSeconds = 1700000000;

// The server-database calls, one line each.
class RecordedDatabases final : public ServerDatabaseService {
 public:
  // The three empty overrides leave no trace in calls(). Only the cancel, account and repo calls
  // are recorded, in one list so that their order can be checked.
  void startAsyncServerDBDownload() override {}
  void startAccountDBDownloadTimer() override {}
  void deduplicationCheckMethodWithDetails(const Value&) override {}
  void cancelAllServerDBDownloadOperationForUserName(const std::string& user) override { add("cancel " + user); }
  void initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile,
                                                  bool recreate) override {
    // The flag becomes a suffix, so a call that forgot to ask for a rebuild differs from the
    // expected line.
    add("account " + user + " " + profile + (recreate ? " recreate" : ""));
  }
  void initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile,
                                               bool recreate) override {
    add("repo " + user + " " + profile + (recreate ? " recreate" : ""));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    calls_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class BucketAdoptionTest : public BrowserChannelsTest {
 protected:
  // The adoption record lives in alice's home, so the home is given to her uid 1000 and the test's
  // root directory is opened for users other than its owner to pass through.
  BucketAdoptionTest() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
  }
  // The adoption goes first because its callbacks walk clients_ and lock mu_. The clients are then
  // stopped and released before the queue they put work on is drained.
  ~BucketAdoptionTest() override {
    adoption_.reset();
    for (auto& c : clients_) c->setStopOperation(true);
    clients_.clear();
    work_.waitUntilAllOperationsAreFinished();
  }
  // Builds the client for account "Acct" and this computer M1 without starting it: the adoption
  // only needs its account, server and clock to send requests. An empty port means the stub's.
  std::shared_ptr<ConnectedChannels> client(const std::string& port = "") {
    ClientParams p;
    p.userName = "Acct";
    p.profileName = "alice";
    p.server = "127.0.0.1";
    p.port = port.empty() ? std::to_string(stub_->port()) : port;
    p.machineId = "M1";
    p.machineName = "box";
    p.serverTime = urlEncode::encryptServerTime(kServerSeconds);
    ConnectedChannels::Services s;
    s.clock = &clock_;
    s.loop = &loop_.runLoop();
    s.monitors = &monitors_;
    s.work = &work_;
    // Counts how often a fresh server time is fetched, which tells a repeated request with a new
    // time from a plain repeat.
    s.freshServerTime = [this](const std::string&, const std::string&) -> std::optional<std::string> {
      ++freshTimes_;
      return urlEncode::encryptServerTime(kServerSeconds + 5);
    };
    auto made = std::make_shared<ConnectedChannels>(std::move(s), std::move(p));
    clients_.push_back(made);
    return made;
  }
  // Created at first use and then kept for the test. The client lookup runs over clients_ at each
  // call, so a client made after the adoption is found as well.
  BucketAdoption& adoption() {
    if (!adoption_) {
      BucketAdoption::Services s;
      s.clock = &clock_;
      s.accounts = accounts_;
      s.serverDatabases = databases_;
      s.clientOf = [this](const std::string& profile) -> std::shared_ptr<ConnectedChannels> {
        for (auto& c : clients_)
          if (c->profileName() == profile) return c;
        return nullptr;
      };
      // Only "Acct" has a device id, "OWN". Any other account gets nothing, so its entries cannot
      // be matched to this computer.
      s.deviceId = [](const std::string& user) -> std::optional<std::string> {
        if (user == "Acct") return std::string("OWN");
        return std::nullopt;
      };
      // Notes account and device instead of stopping anything, so a test can check that the stop
      // was asked for and for which id.
      s.stopForAdoption = [this](const std::string& user, const std::string& device) {
        std::lock_guard lock(mu_);
        stops_.push_back(user + " " + device);
      };
      adoption_ = std::make_unique<BucketAdoption>(std::move(s));
    }
    return *adoption_;
  }
  // The directory carries the account's name as given, "Acct", while channel names use it in lower
  // case.
  std::string recordPath() const { return root_.at("home/alice/.local/share/tarsel/Acct/RemoteManageAdoptDetails.plist"); }
  void writeRecord(const Value& record) const {
    fs::create_directories(fs::path(recordPath()).parent_path());
    ASSERT_TRUE(writePlistFile(recordPath(), record));
    // The directories and the file were just made by the test's own user, so all of them are
    // handed to alice afterwards. lchown changes a link itself and not what it points to.
    for (const auto& e : fs::recursive_directory_iterator(root_.at("home/alice"))) ::lchown(e.path().c_str(), 1000, 1000);
  }
  // The adopted computer (M9, bob) differs from this one (M1, alice) in every part, so a mix-up
  // shows in the channel names and fields.
  static Value record(bool skip) {
    Value r = Value::makeDictionary(
        {{"device_id", "D1"}, {"Profile", "bob"}, {"uid", "M9"}, {"dtime", "1699999000"}});
    if (skip) r.set("isPropogationSkip", Value(1));
    return r;
  }
  std::vector<Sent> requestsTo(const std::string& verb) const {
    std::vector<Sent> out;
    const Value all = stub_->requests();
    for (const Value& r : all.array()) {
      // The verb is the request path without its leading slash: "/cbpush" gives "cbpush". Requests
      // keep the order in which the stub lists them.
      Sent s{r.stringFor("path").substr(1), recordedBodyFields(r.stringFor("body"))};
      if (s.verb == verb) out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<std::string> stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

  NoMonitors monitors_;
  OperationQueue work_{"work"};
  std::shared_ptr<const Accounts> accounts_ = std::make_shared<RealAccounts>();
  std::shared_ptr<RecordedDatabases> databases_ = std::make_shared<RecordedDatabases>();
  std::vector<std::shared_ptr<ConnectedChannels>> clients_;
  std::unique_ptr<BucketAdoption> adoption_;
  std::atomic<int> freshTimes_{0};
  std::mutex mu_;
  std::vector<std::string> stops_;
};

TEST_F(BucketAdoptionTest, TheAnnouncementCarriesTheWireDeviceIdAndEachValueEscaped) {
  auto c = client();
  Value r = record(false);
  // Left unescaped, this value would split the request body into pname=bob and a separate field
  // x=1; the last check of the test looks for that field.
  r.set("Profile", "bob&x=1");
  EXPECT_FALSE(adoption().pushDeviceInfoOnMachineAdoptForDevice(*c, r));  // "ok" is not "content stored"
  const auto sent = requestsTo("cbpush");
  ASSERT_EQ(sent.size(), 1u);  // a reply of another kind is not repeated
  EXPECT_EQ(sent[0].field("cname"), "acct_browser");
  // The id goes out between fixed text: "5c0b", then "D1", then "4b5z".
  EXPECT_EQ(sent[0].field("did"), "5c0bD14b5z");
  EXPECT_EQ(sent[0].field("pname"), "bob&x=1");
  EXPECT_EQ(sent[0].field("mid"), "M9");
  EXPECT_EQ(sent[0].field("dtime"), "1699999000");
  EXPECT_FALSE(sent[0].has("x"));
}

TEST_F(BucketAdoptionTest, AnAnnouncementThatAlwaysFailsStopsAfterFiveAttempts180SecondsApart) {
  auto c = client();
  Value fails = Value::makeArray();
  // Eight failures are more than the five attempts allowed, so the sending ends at its own bound
  // and not because the script ran out.
  for (int i = 0; i < 8; ++i) fails.push(reply(503));
  stub_->script("POST", "/cbpush", fails);
  const auto start = clock_.now();
  std::atomic<bool> done{false};
  bool stored = true;
  Clock::WallTime end{};
  // The announcement pauses on the virtual clock between attempts and blocks its caller, so it
  // runs on its own thread while this one moves the clock. The plain variables stored and end are
  // read only after the join.
  std::thread t([&] {
    stored = adoption().pushDeviceInfoOnMachineAdoptForDevice(*c, record(false));
    end = clock_.now();
    done = true;
  });
  EXPECT_TRUE(runClockUntil(clock_, [&] { return done.load(); }, 60s, 300ms));
  t.join();
  EXPECT_FALSE(stored);
  EXPECT_EQ(requestsTo("cbpush").size(), 5u);
  // At least four pauses between the five attempts (the client's own clock
  // moves virtual time on while a request is under way).
  EXPECT_GE(end - start, Clock::Duration(4 * BucketAdoption::kAnnouncementPause));
}

TEST_F(BucketAdoptionTest, AnAnnouncementStoredAfterFailuresEndsThere) {
  auto c = client();
  stub_->script("POST", "/cbpush",
                Value::makeArray({reply(503), drop(), reply(200, R"({"870a8a4e":"content stored"})")}));
  std::atomic<bool> done{false};
  bool stored = false;
  std::thread t([&] {
    stored = adoption().pushDeviceInfoOnMachineAdoptForDevice(*c, record(false));
    done = true;
  });
  EXPECT_TRUE(runClockUntil(clock_, [&] { return done.load(); }, 60s, 300ms));
  t.join();
  EXPECT_TRUE(stored);
  EXPECT_EQ(requestsTo("cbpush").size(), 3u);
}

TEST_F(BucketAdoptionTest, APullRefusedForItsServerTimeIsMadeOnceMoreWithAFreshTime) {
  auto c = client();
  const std::string channel = "acctM9bob_setting";
  // The script covers only the first request on the channel. The second finds the document stored
  // below, so a true result can come only from the repeat.
  script(channel, Value::makeArray({Value::makeDictionary({{"870a8a4e", "4001"}})}));
  stub_->control("POST", "/remote/store",
                 Value::makeDictionary({{"cname", channel}, {"content", urlEncode::encodePerRequirement("<item a=\"1\"/>")}})
                     .toJson());
  EXPECT_TRUE(adoption().pullDetailsForChannelName(*c, channel, BucketAdoption::kSettings));
  EXPECT_EQ(sentOn(channel).size(), 2u);
  EXPECT_EQ(freshTimes_.load(), 1);
}

TEST_F(BucketAdoptionTest, APullWithoutContentAppliesNothingAndIsNotRepeated) {
  auto c = client();
  const std::string channel = "acctM9bob_sch";
  // The reply is well formed but its content is empty. That is no refusal of the server time, so
  // neither a second request nor a fresh time is due.
  script(channel, Value::makeArray({Value::makeDictionary({{"type", "file"}, {"content", ""}})}));
  EXPECT_FALSE(adoption().pullDetailsForChannelName(*c, channel, BucketAdoption::kSchedule));
  EXPECT_EQ(sentOn(channel).size(), 1u);
  EXPECT_EQ(freshTimes_.load(), 0);
}

TEST_F(BucketAdoptionTest, ARecordThatSkipsSettingsIsAnnouncedPullsNothingAndIsRemoved) {
  writeRecord(record(true));
  auto c = client();
  adoption().pushDeviceInfoAndPullAllSettingsOnBucketAdoption(c);
  // The call before only starts the work. Without this wait the checks that nothing was pulled
  // could pass before anything had happened.
  adoption().waitForWork();
  EXPECT_EQ(requestsTo("cbpush").size(), 1u);
  EXPECT_TRUE(requestsTo("sub").empty());
  EXPECT_TRUE(databases_->calls().empty());
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(BucketAdoptionTest, ARecordPullsTheAdoptedComputersFourChannelsAndRebuildsTheDatabases) {
  writeRecord(record(false));
  auto c = client();
  adoption().pushDeviceInfoAndPullAllSettingsOnBucketAdoption(c);
  adoption().waitForWork();
  std::vector<std::string> pulled;
  for (const auto& s : requestsTo("sub")) pulled.push_back(s.field("cname"));
  // Sorted so that the check is about which channels were pulled, not about the order of the
  // requests.
  std::sort(pulled.begin(), pulled.end());
  // The adopted computer's machine id and profile, never this computer's.
  EXPECT_EQ(pulled, (std::vector<std::string>{"acctM9bobDefault BackupSet_bob", "acctM9bobLocalBackupSet_bob",
                                              "acctM9bob_sch", "acctM9bob_setting"}));
  for (const auto& s : requestsTo("sub")) EXPECT_EQ(s.field("ps"), "1");
  // The order is part of the check: running downloads are cancelled before the rebuilds start. The
  // rebuilds name this computer's profile alice, not the adopted bob.
  EXPECT_EQ(databases_->calls(),
            (std::vector<std::string>{"cancel Acct", "account Acct alice recreate", "repo Acct alice recreate"}));
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(BucketAdoptionTest, ARecordNamingAPathInsteadOfAProfileIsRefusedAndRemoved) {
  Value r = record(false);
  // The profile name becomes part of channel names, so one with a path in it stops the adoption
  // before the announcement. The record is still removed, so it is not met again.
  r.set("Profile", "../bob");
  writeRecord(r);
  auto c = client();
  adoption().pushDeviceInfoAndPullAllSettingsOnBucketAdoption(c);
  adoption().waitForWork();
  EXPECT_TRUE(requestsTo("cbpush").empty());
  EXPECT_TRUE(requestsTo("sub").empty());
  EXPECT_FALSE(fs::exists(recordPath()));
}

TEST_F(BucketAdoptionTest, ALinkedRecordIsNotFollowed) {
  const std::string elsewhere = root_.at("tmp/record.plist");
  fs::create_directories(fs::path(elsewhere).parent_path());
  ASSERT_TRUE(writePlistFile(elsewhere, record(false)));
  fs::create_directories(fs::path(recordPath()).parent_path());
  // The record's place holds a link to a well-formed record outside alice's home. No announcement
  // may go out for it, and the file it points to must stay.
  fs::create_symlink(elsewhere, recordPath());
  auto c = client();
  adoption().pushDeviceInfoAndPullAllSettingsOnBucketAdoption(c);
  adoption().waitForWork();
  EXPECT_TRUE(requestsTo("cbpush").empty());
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST_F(BucketAdoptionTest, DeviceEntriesOfThisComputerStopItAndEntriesTwoDaysOldAreRemoved) {
  auto c = client();
  // Without an age the entry has no dtime at all, which is a different case from a very old one.
  const auto entry = [](const std::string& did, std::optional<std::int64_t> age) {
    Value e = Value::makeDictionary({{"did", did}, {"pname", "p-" + did}, {"mid", "m-" + did}});
    if (age) e.set("dtime", std::to_string(kServerSeconds - *age));
    return e;
  };
  // Four cases: OWN is recent but carries this computer's id; OLD is exactly at the age bound,
  // which counts as stale; YOUNG is one second below it and stays; NOTIME cannot be judged by age
  // and stays.
  const Value devices = Value::makeArray({entry("OWN", 10), entry("OLD", BucketAdoption::kStaleDeviceSeconds),
                                          entry("YOUNG", BucketAdoption::kStaleDeviceSeconds - 1),
                                          entry("NOTIME", std::nullopt)});
  adoption().checkForDeviceInfo(devices, "Acct", "alice");
  std::vector<std::string> removed;
  for (const auto& s : requestsTo("cbpush")) {
    EXPECT_EQ(s.field("rm"), "1");
    EXPECT_EQ(s.field("cname"), "acct_browser");
    removed.push_back(s.field("did") + " " + s.field("pname") + " " + s.field("mid"));
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"OWN p-OWN m-OWN", "OLD p-OLD m-OLD"}));
  // Only the entry with this computer's own id asks for a stop; the stale one is removed from the
  // server and nothing more.
  EXPECT_EQ(stops(), (std::vector<std::string>{"Acct OWN"}));
  // The list stays empty here even though YOUNG and NOTIME drew no removal.
  EXPECT_TRUE(adoption().deviceList().empty());
}

TEST_F(BucketAdoptionTest, ADeviceListOfAnotherAccountIsNotRead) {
  auto c = client();
  // The profile finds the client, but that client's account is "Acct" and not "Other". The entry
  // carries "OWN", which for the right account would bring a removal and a stop.
  adoption().checkForDeviceInfo(Value::makeArray({Value::makeDictionary({{"did", "OWN"}})}), "Other", "alice");
  EXPECT_TRUE(requestsTo("cbpush").empty());
  EXPECT_TRUE(stops().empty());
}

TEST(BucketAdoptionForms, ChannelsAndWireForms) {
  EXPECT_EQ(BucketAdoption::browserChannel("A@X.com"), "a@x.com_browser");
  EXPECT_EQ(BucketAdoption::wireDeviceId("abc"), "5c0babc4b5z");
  // Only the account is put in lower case; machine id and profile keep theirs, as U, M, P giving
  // "uMP_sch" shows.
  const auto channels = BucketAdoption::adoptedChannels("U", "M", "P");
  ASSERT_EQ(channels.size(), 4u);
  EXPECT_EQ(channels[0], std::make_pair(std::string("uMPDefault BackupSet_P"), 0));
  EXPECT_EQ(channels[1], std::make_pair(std::string("uMPLocalBackupSet_P"), 1));
  // The number is the kind of content, not the position: the schedule comes third with 3 and the
  // settings last with 2.
  EXPECT_EQ(channels[2], std::make_pair(std::string("uMP_sch"), 3));
  EXPECT_EQ(channels[3], std::make_pair(std::string("uMP_setting"), 2));
}

}  // namespace
}  // namespace tarsel::test
