// The built TarselDaemon showing an online backup that alice's own desktop
// client starts on the remote dashboard: a browser watches her computer (its
// progress channel gets the run's items) and the account's dashboard gets her
// backup's status pushes from the stub server's point of view.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/Kovra.h"
#include "tests/support/SocketClient.h"
#include "tests/support/StubServer.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kAlice;
using test::kMachine;

constexpr const char* kAccount = "a@x.com";

// alice's storage-service account on the stand-in engine, as her sign-in left
// it, with a backup set of a few files in her home. The engine pauses before
// each record, so the run lasts long enough for the browser's progress
// channel (one line per pass of about 5 s) to carry several items.
class RemoteDashboardProgram : public test::RemoteManagementProgram {
 protected:
  void SetUp() override {
    RemoteManagementProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root.at("world"));
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    // The engines wait after reading their lists until the test lets them go
    // (the file list is still "being prepared" for the dashboard), then pause
    // before each record. The daemon and its engines inherit the faults.
    fs::create_directories(gate());
    ASSERT_EQ(::chown(gate().c_str(), kAlice, kAlice), 0);
    kovra->exportToProcess("slow=1500;pause-after-list=" + gate());
    kovra->openTo(kAlice, kAlice);
    RealAccounts accounts;
    TSSupportFileManager files(accounts);
    files.setTarselUserName(std::string(kAccount));
    files.setProfileName("alice");
    const std::string home = root.at("home/alice");
    alicePlist(AccountFiles::loginDetailsPath(home, kAccount),
               Value::makeDictionary({{"isVexlo", Value(true)},
                                      {"TarselUsername", Value(kAccount)},
                                      {"Username", Value(kAccount)},
                                      {"Password", Value(MervoExtension::encryptedString("alices-pw"))},
                                      {"EncType", Value("DEFAULT")},
                                      {"serverName", Value("S")},
                                      {"serverIP", Value("127.0.0.1")}}));
    const std::string marker = AccountFiles::vexloUserDetailsPath(kAccount);
    fs::create_directories(fs::path(marker).parent_path());
    ASSERT_TRUE(writePlistFile(marker, Value::makeDictionary()).isOk());
    constexpr std::int32_t kCodeUserStatusForDedup = 11;
    const std::string status = files.pathForApplicationFile(kCodeUserStatusForDedup);
    fs::create_directories(fs::path(status).parent_path());
    ASSERT_TRUE(writePlistFile(status, Value::makeDictionary({{"EnumerationStatus", Value("0")}})).isOk());
    for (int i = 0; i < 12; ++i) {
      const std::string file = home + "/Documents/set/file " + std::to_string(i) + ".txt";
      fs::create_directories(fs::path(file).parent_path());
      root.writeFile(file.substr(root.path().size() + 1), std::string(static_cast<std::size_t>(i + 1) * 200, 'x'));
      ownedByAlice(file);
    }
    // Many folders, each holding one empty folder: the walk pauses at the
    // first entry of every folder (10 ms), so the file list is still being
    // prepared when the preparing timer first ticks (5 s).
    for (int i = 0; i < 800; ++i) fs::create_directories(home + "/Documents/set/folders/f" + std::to_string(i) + "/x");
    for (const auto& entry : fs::recursive_directory_iterator(home + "/Documents/set"))
      ASSERT_EQ(::lchown(entry.path().c_str(), kAlice, kAlice), 0);
    constexpr std::int32_t kCodeBackupset = 20;
    alicePlist(files.pathForApplicationFile(kCodeBackupset), Value::makeArray({Value(home + "/Documents/set")}));
  }
  void ownedByAlice(const std::string& path) {
    const std::string home = root.at("home/alice");
    for (fs::path p = path; p.string().size() >= home.size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), kAlice, kAlice), 0) << p;
  }
  void alicePlist(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, value, PlistFormat::Xml, 0600).isOk()) << path;
    ownedByAlice(path);
  }
  // Her socket client asks for an online backup and follows it to its end.
  std::optional<std::string> aliceBacksUp(int port) const {
    return test::socketClientFrames(
        kAlice, static_cast<std::uint16_t>(port),
        {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
         R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
        "Progress", std::string("Success"), "180");
  }
  std::string gate() const { return root.at("world/gate"); }
  static std::string progressChannel() { return std::string(kAccount) + kMachine + "aliceB1_progress"; }
  // The items pushed on B1's progress channel, decoded, oldest first (the
  // end items of stale displays left out).
  std::vector<std::string> progressItems() const {
    std::vector<std::string> items;
    for (const Value& r : stub->requestsTo("/push")) {
      const auto fields = test::recordedBodyFields(r.stringFor("body"));
      auto cname = fields.find("cname");
      auto content = fields.find("content");
      if (cname == fields.end() || cname->second != progressChannel() || content == fields.end()) continue;
      const std::string item = urlEncode::decodePerRequirement(content->second);
      if (item.find("desc=\"?fullstop\"") == std::string::npos) items.push_back(item);
    }
    return items;
  }
  // The status pushes the server took ("pushed") or refused ("refused") for
  // alice's profile, decoded.
  std::vector<std::string> statusPushes(const char* kind) const {
    std::vector<std::string> out;
    const Value state = remoteState();
    const Value* all = state.get(kind);
    const Value* mine = all ? all->get(std::string(kAccount) + kMachine + "alice_bkpstatus") : nullptr;
    for (std::size_t i = 0; mine && i < mine->size(); ++i)
      out.push_back(urlEncode::decodePerRequirement(mine->at(i).asString()));
    return out;
  }
  Value wsState() const {
    auto parsed = Value::fromJson(stub->control("GET", "/ws/state", ""));
    return parsed ? *parsed : Value();
  }
  std::string interactiveTrace() const {
    return root.exists("var/lib/tarsel/logs/InteractiveTrace.log")
               ? root.readFile("var/lib/tarsel/logs/InteractiveTrace.log")
               : std::string();
  }
  std::string pendingStatusPath() const { return root.at("var/lib/tarsel/users/a@x.com/LastBackupStatus.txt"); }
  std::string pendingStatus() const {
    return fs::exists(pendingStatusPath()) ? root.readFile(pendingStatusPath().substr(root.path().size() + 1)) : "";
  }
  static std::string shown(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
  }

  std::unique_ptr<test::KovraWorld> kovra;
};

// An online backup alice's own client starts shows on the dashboard of the
// browser watching her computer: the preparing item, progress, the stop item,
// and her status "in progress" then the final one. With the server refusing
// the status pushes the final status waits in her pending file.
TEST_F(RemoteDashboardProgram, AlicesOnlineBackupShowsOnTheWatchingBrowsersDashboard) {
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually([&] { return subscriptions().count(progressChannel()) > 0; }, std::chrono::seconds(60)))
      << remoteTrace();

  // While the engines hold after their lists, the browser gets the
  // preparing item; then they go on.
  auto run = std::async(std::launch::async, [&] { return aliceBacksUp(port); });
  const bool prepared = test::eventually([&] {
    const auto items = progressItems();
    return !items.empty() && items.front().find("desc=\"MSG_PREP_FILE_LIST\"") != std::string::npos;
  }, std::chrono::seconds(60));
  root.writeFile("world/gate/go", "");
  ASSERT_TRUE(run.get()) << daemonTrace() << interactiveTrace() << remoteTrace();
  EXPECT_TRUE(prepared) << shown(progressItems()) << remoteTrace();
  ASSERT_TRUE(test::eventually([&] {
    const auto items = progressItems();
    return !items.empty() && items.back().find("desc=\"?stop\"") != std::string::npos;
  }, std::chrono::seconds(30))) << shown(progressItems()) << remoteTrace();
  const auto items = progressItems();
  EXPECT_NE(items.front().find("desc=\"MSG_PREP_FILE_LIST\""), std::string::npos) << shown(items);
  std::size_t progress = 0;
  for (std::size_t i = 1; i + 1 < items.size(); ++i)
    if (items[i].find("desc=\"\"") != std::string::npos && items[i].find("fname=\"\"") == std::string::npos) ++progress;
  EXPECT_GE(progress, 1u) << shown(items);
  for (const auto& item : items) {
    EXPECT_NE(item.find("opType=\"Backup\""), std::string::npos) << item;
    EXPECT_NE(item.find("username=\"a@x.com\""), std::string::npos) << item;
    EXPECT_EQ(item.find("alices-pw"), std::string::npos) << item;
  }
  EXPECT_EQ(std::count_if(items.begin(), items.end(),
                          [](const std::string& i) { return i.find("desc=\"?stop\"") != std::string::npos; }),
            1)
      << shown(items);

  // Her status: in progress, then the final one; nothing left pending.
  ASSERT_TRUE(test::eventually([&] { return statusPushes("pushed").size() >= 2; }, std::chrono::seconds(30)))
      << remoteState().toJson() << remoteTrace();
  const auto statuses = statusPushes("pushed");
  ASSERT_EQ(statuses.size(), 2u) << shown(statuses);
  EXPECT_NE(statuses[0].find("inprogress=\"1\""), std::string::npos) << statuses[0];
  EXPECT_NE(statuses[1].find("inprogress=\"0\" status=\"0\""), std::string::npos) << statuses[1];
  EXPECT_EQ(pendingStatus(), "");

  // The server refuses the next run's status pushes: the final one stays in
  // the account's pending file, root's and outside her home.
  const std::string cname = std::string(kAccount) + kMachine + "alice_bkpstatus";
  stub->control("POST", "/remote/refuse",
                Value::makeDictionary({{"cname", Value(cname)},
                                       {"replies", Value::makeArray({Value::makeDictionary({{"status", Value(503)}}),
                                                                     Value::makeDictionary({{"status", Value(503)}})})}})
                    .toJson());
  ASSERT_TRUE(aliceBacksUp(port)) << daemonTrace() << interactiveTrace() << remoteTrace();
  ASSERT_TRUE(test::eventually([&] { return statusPushes("refused").size() >= 2; }, std::chrono::seconds(30)))
      << remoteState().toJson() << remoteTrace();
  ASSERT_TRUE(test::eventually([&] { return pendingStatus().find("inprogress=\"0\"") != std::string::npos; },
                               std::chrono::seconds(30)))
      << pendingStatus() << remoteTrace();
  EXPECT_NE(pendingStatus().find("status=\"0\""), std::string::npos) << pendingStatus();
  struct stat st {};
  ASSERT_EQ(::lstat(pendingStatusPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(statusPushes("pushed").size(), 2u) << shown(statusPushes("pushed"));
  EXPECT_TRUE(daemonRuns());
}

// alice's account follows the web-socket flow: her finished online backup
// shows on the account's dashboard as her computer's row in the server's
// "userinformation" table, "lbs" = "<server time>_<status>_0" (0: online).
TEST_F(RemoteDashboardProgram, AWebSocketAccountsFinishedBackupShowsItsStatusInTheDashboardRow) {
  writeLoginDetails("alice", kAlice, kAccount, "alices-pw",
                    Value::makeDictionary({{"remote_manage_websock_server", Value("yes")}}));
  ASSERT_FALSE(HasFailure());
  root.writeFile("world/gate/go", "");  // the engines need not wait here
  // The backup statuses of her computer's row, "<time>_<status>_<kind>", in
  // the order written (the registration's blank one left out).
  const auto lbsOfAlice = [&] {
    std::vector<std::string> out;
    const Value state = wsState();
    const Value* t = state.get("tables") ? state.get("tables")->get("userinformation") : nullptr;
    for (std::size_t i = 0; t && i < t->size(); ++i) {
      const Value& row = t->at(i);
      const std::string lbs = row.stringFor("lbs");
      if (row.stringFor("cname") == kAccount && row.stringFor("pname") == "alice" &&
          std::count(lbs.begin(), lbs.end(), '_') == 2)
        out.push_back(lbs);
    }
    return out;
  };
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  // Her client registered the computer first.
  ASSERT_TRUE(test::eventually([&] {
    const Value state = wsState();
    const Value* t = state.get("tables") ? state.get("tables")->get("userinformation") : nullptr;
    return t && t->size() > 0;
  }, std::chrono::seconds(60))) << remoteTrace();
  EXPECT_TRUE(lbsOfAlice().empty()) << "a status before any backup";

  ASSERT_TRUE(aliceBacksUp(port)) << daemonTrace() << interactiveTrace() << remoteTrace();
  const auto finished = [&] {
    const auto all = lbsOfAlice();
    return !all.empty() && all.back().size() > 4 && all.back().substr(all.back().size() - 4) == "_0_0";
  };
  ASSERT_TRUE(test::eventually(finished, std::chrono::seconds(60))) << wsState().toJson() << remoteTrace();
  const std::string lbs = lbsOfAlice().back();
  const std::string when = lbs.substr(0, lbs.find('_'));
  EXPECT_FALSE(when.empty()) << lbs;
  ASSERT_EQ(when.find_first_not_of("0123456789"), std::string::npos) << lbs;
  EXPECT_NE(std::stoll("0" + when), 0) << lbs;
  // Nothing waits in her pending file: the row took it.
  EXPECT_EQ(pendingStatus(), "");
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
