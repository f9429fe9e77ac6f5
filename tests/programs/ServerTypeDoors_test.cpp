// The built TarselDaemon starting alice's online backup of one small set
// through each door that starts one: the web console's request (the stub
// server plays the console), a client's frame on the local socket and the
// scheduler's due item; continuous protection's change where the account has
// it. Whatever the door, the account's kind chooses the manager and the
// engine's command line: every door reaches the same manager, and the engine
// is given the same command line and list.
//
// Continuous protection starts its own backup for the accounts that are not
// de-duplicating by their settings (types 0 and 2; type 1's backups come from
// its enumeration, type 3 has none), and always through the enumerating
// manager; the other doors enumerate too when the account's de-duplication
// status says its enumeration is stopped. So its door is tried with that
// status, for those two types.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/values/Plist.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/Kovra.h"
#include "tests/support/SocketClient.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::kAlice;
using test::kMachine;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One kind of account: its type as the daemon's registry gives it, the
// server type a client puts into its frame for it (the client knows only
// whether the account de-duplicates), and whether its de-duplication status
// says its enumeration is stopped (every door then enumerates, continuous
// protection's among them).
struct AccountKind {
  std::int32_t type;
  std::int32_t clientServerType;
  const char* name;
  bool enumerationStopped = false;
};

const AccountKind kKinds[] = {
    {0, 0, "StorageService"},                     // no de-duplication
    {1, 1, "DedupBySettings"},                    // de-duplicating by its settings file
    {2, 1, "DedupByLogin"},                       // de-duplicating by its account record
    {3, 0, "RsyncProtocol"},                      // the older rsync-protocol account
    {0, 0, "StorageServiceEnumerating", true},    // with continuous protection's door
    {2, 1, "DedupByLoginEnumerating", true},      // with continuous protection's door
};

class EveryDoorStartsTheSameBackup : public test::RemoteManagementProgram,
                                     public ::testing::WithParamInterface<AccountKind> {
 protected:
  void SetUp() override {
    RemoteManagementProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root.at("world"));
    ::chmod(root.at("world").c_str(), 0755);
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    account(GetParam().type);
    kovra->openTo(kAlice, kAlice);
    for (const auto& e : fs::recursive_directory_iterator(kovra->sourceRoot()))
      if (e.is_directory()) ::chmod(e.path().c_str(), 0755);
    ::chmod(kovra->sourceRoot().c_str(), 0755);
    // A browser watches alice's computer and asks, on its progress channel,
    // for her online backup once the channel is up.
    aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
    scriptChannel(std::string("a@x.com") + kMachine + "aliceB1_progress",
                  {{11, "<item backupsetname=\"Default BackupSet_alice\"/>"}});
  }

  // alice's account a@x.com of the given type, with one file in its set.
  void account(std::int32_t type) {
    const std::string home = root.at("home/alice");
    const std::string support = home + "/.local/share/tarsel/a@x.com";
    fs::create_directories(support);
    const bool rsync = type == 3;
    ASSERT_TRUE(writePlistFile(AccountFiles::loginDetailsPath(home, "a@x.com"),
                               Value::makeDictionary({{"isVexlo", Value(!rsync)},
                                                      {"Username", Value("a@x.com")},
                                                      {"TarselUsername", Value("a@x.com")},
                                                      {"serverName", Value("backup.example")},
                                                      {"serverIP", Value("127.0.0.1")}}))
                    .isOk());
    source = kovra->sourceRoot() + kovra->addSourceFile("/Users/alice/report.txt", "quarterly figures");
    // Continuous protection watches folders: where its door is tried, the
    // set is the file's folder.
    const std::string set = GetParam().enumerationStopped ? fs::path(source).parent_path().string() : source;
    ASSERT_TRUE(writePlistFile(support + "/backupReferenceFile.plist", Value::makeArray({Value(set)})).isOk());
    ASSERT_TRUE(writePlistFile(support + "/DedupBackupsetOrder.plist", Value::makeDictionary({{"0", Value(set)}}))
                    .isOk());
    fs::create_directories(home + "/.local/share/tarsel/SessionLogsNew/LOGXML");
    if (GetParam().enumerationStopped) {
      ASSERT_TRUE(writePlistFile(support + "/UserStatusForDedup.plist",
                                 Value::makeDictionary({{"EnumerationStatus", Value("0")}}))
                      .isOk());
    }
    for (const auto& e : fs::recursive_directory_iterator(home)) (void)::lchown(e.path().c_str(), kAlice, kAlice);
    (void)::chown(home.c_str(), kAlice, kAlice);
    // The account's record: none for an rsync-protocol account (its login
    // details say what it is), else whether it de-duplicates.
    if (!rsync) {
      const std::string info = AccountFiles::userInfoPath("a@x.com");
      fs::create_directories(fs::path(info).parent_path());
      ASSERT_TRUE(writePlistFile(info, Value::makeDictionary({{"dedup", Value(type == 0 ? "off" : "on")}})).isOk());
    }
    if (type == 1) {
      const std::string settings = AccountFiles::deduplicationSettingPath("a@x.com");
      fs::create_directories(fs::path(settings).parent_path());
      ASSERT_TRUE(writePlistFile(settings, Value::makeDictionary({{"deduplicationEnabled", Value(true)}})).isOk());
    }
    // Room on the server: the scheduler skips an rsync-protocol account's job
    // once the quota record says its space is used up.
    const std::string quota = AccountFiles::quotaRecordPath("a@x.com");
    fs::create_directories(fs::path(quota).parent_path());
    ASSERT_TRUE(writePlistFile(quota, Value::makeDictionary(
                                          {{"TOTALQUOTASIZE", Value(MervoExtension::encryptedString("1024"))},
                                           {"USEDQUOTASIZE", Value(MervoExtension::encryptedString("0"))}}))
                    .isOk());
    // The rsync-protocol engines connect on the plain port (no tunnel here).
    const std::string tunnel = MVLocalizedString("DaemonTunnelPreferencePath");
    fs::create_directories(fs::path(tunnel).parent_path());
    ASSERT_TRUE(writePlistFile(tunnel, Value::makeDictionary({{"SKeyL", Value(false)}})).isOk());
  }

  std::string interactiveTrace() const { return readAll(root.at("var/lib/tarsel/logs/InteractiveTrace.log")); }
  std::size_t count(const std::string& text) const {
    const std::string all = interactiveTrace();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t completions() const { return count("Operation Did Complete With Status"); }
  std::size_t daemonCount(const std::string& text) const {
    const std::string all = daemonTrace();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t removals() const {
    const std::string all = everything();
    const std::string text = "Completed and removed from controller";
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  // The managers the backups were given, in order ("Initializing ... Manager").
  std::vector<std::string> managers() const {
    std::vector<std::string> out;
    const std::string all = interactiveTrace();
    for (auto at = all.find("Initializing "); at != std::string::npos; at = all.find("Initializing ", at + 1)) {
      const auto end = all.find('\n', at);
      const std::string line = all.substr(at, end - at);
      if (line.find("Backup Manager") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The engine's backup runs of alice's files (not the uploads of her
  // session logs: marked --backup-log, or into the rsync-protocol account's
  // folder of logs).
  std::vector<nlohmann::json> backups() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : kovra->invocations()) {
      if (r.value("mode", "") != "backup") continue;
      const auto options = test::optionsOf(r);
      const bool logs = std::any_of(options.begin(), options.end(), [](const std::string& o) {
        return o == "--backup-log" || o.find("::mervo/backup_restore_logs_do_not_delete/") != std::string::npos;
      });
      if (!logs) out.push_back(r);
    }
    return out;
  }
  // A run's engine, its command line, what it was given through its
  // argument file, its user and its list.
  static std::vector<std::string> commandLine(const nlohmann::json& run) {
    std::vector<std::string> line{run.value("name", "")};
    for (const auto& a : run["argv"]) line.push_back(a.get<std::string>());
    line.emplace_back("|");
    for (const auto& o : test::optionsOf(run)) line.push_back(o);
    line.push_back("| uid " + std::to_string(run.value("uid", -1)));
    // A de-duplicating account's list names each file with its checksum ("NA"
    // until one is known), time and size: the file changes between the doors,
    // so those are left out.
    static const std::regex facts(":([0-9a-f]{32}|NA)\\$[0-9]+\\$[0-9]+\\$");
    line.push_back("| list " + std::regex_replace(run["list"].dump(), facts, ":<checksum>$$<time>$$<size>$$"));
    return line;
  }
  // The file changes, so that the next backup has it to send again.
  void change(int n) const { std::ofstream(source, std::ios::trunc) << "quarterly figures, revision " << n; }
  std::string everything() const { return remoteTrace() + "\n" + interactiveTrace() + "\n" + scheduleTrace(); }

  std::unique_ptr<test::KovraWorld> kovra;
  std::string source;
};

TEST_P(EveryDoorStartsTheSameBackup, ReachesTheSameManagerAndTheEngineAsTheSameCommandLine) {
  const AccountKind kind = GetParam();
  std::vector<std::string> doors;
  std::vector<std::size_t> runsAfter;  // the engine's backup runs once each door's backup completed

  // 1. The web console's request, on the browser's progress channel as soon as it is up.
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(eventually([&] { return completions() >= 1; }, 120s)) << everything();
  ASSERT_NE(interactiveTrace().find("isRemoteAction"), std::string::npos) << interactiveTrace();
  doors.emplace_back("console");
  runsAfter.push_back(backups().size());

  // 2. A client's frame on the local socket. A client names only whether its
  // account de-duplicates (1, else 0), so an rsync-protocol account's frame
  // cannot name its module's server type: that door is left out for it.
  if (kind.type != 3) {
    // Before the frame, on the same connection, the client marks the
    // set's files as not backed up (a de-duplicating account's backup sends
    // what its database says is not on the server).
    change(2);
    const std::string reset = R"({"type":"ResetBackupStatus","data":{"UserName":"a@x.com","Profile":"alice"}})";
    const std::string frame =
        R"({"type":"clientCoreOperation","data":{"userName":"a@x.com","profileName":"alice","operationType":0,)"
        R"("operationDetailedType":0,"operationStartType":1,"actionType":0,"operationData":{},"serverType":)" +
        std::to_string(kind.clientServerType) + "}}";
    ASSERT_TRUE(test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port),
                                         {ping("alice", "a@x.com"), reset, frame}, "operationProgress", std::nullopt, "30")
                    .has_value())
        << everything();
    ASSERT_TRUE(eventually([&] { return completions() >= 2; }, 120s)) << everything();
    doors.emplace_back("client frame");
    runsAfter.push_back(backups().size());
  }

  // 3. The scheduler's due item; its pass comes every 30 s. It is written
  // only once the earlier backups have left the pipeline: a scheduler pass
  // before that skips the job as one in progress.
  ASSERT_TRUE(eventually([&] { return removals() >= doors.size(); }, 120s)) << everything();
  const std::size_t before = doors.size();
  change(3);
  TarselScheduleItem item(std::chrono::system_clock::now());
  item.username = "a@x.com: alice";
  item.TarselUserName = "a@x.com";
  item.profileName = "alice";
  item.frequency = TarselScheduleItem::Daily;
  ScheduleFile schedule(UserStateFolder::file("alice", "Schedules.plist"));
  schedule.setOwner(kAlice, kAlice);
  ASSERT_TRUE(schedule.write({item}).isOk());
  ASSERT_TRUE(eventually([&] { return completions() >= before + 1; }, 180s)) << everything();
  doors.emplace_back("scheduler");
  runsAfter.push_back(backups().size());

  // 4. Continuous protection: alice switches it on (real time) and tells the
  // daemon, as her client does; the file changes once the watch is up and
  // the scheduler's backup has left the pipeline.
  if (kind.enumerationStopped) {
    ASSERT_TRUE(eventually([&] { return removals() >= doors.size(); }, 120s)) << everything();
    // The scheduler's job is taken away: a job due or running holds
    // continuous protection back.
    ASSERT_TRUE(schedule.write({}).isOk());
    const std::size_t watches = daemonCount("CDP rescan reported");
    ASSERT_TRUE(test::aliceSwitchesContinuousProtectionOn());
    const std::string update = R"({"type":"CDPTimer","data":{"userName":"a@x.com","profileName":"alice"}})";
    (void)test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping("alice", "a@x.com"), update},
                                   "CDPTimer", std::nullopt, "2");
    ASSERT_TRUE(eventually([&] { return daemonCount("Received CDP update message with details") >= 1; }, 30s))
        << daemonTrace();
    // A storage-service account's watch starts anew and walks the set first.
    if (kind.type == 0) {
      ASSERT_TRUE(eventually([&] { return daemonCount("CDP rescan reported") > watches; }, 60s)) << daemonTrace();
    }
    const std::size_t completed = completions();
    change(4);
    ASSERT_TRUE(eventually([&] { return completions() >= completed + 1; }, 180s)) << everything() << daemonTrace();
    ASSERT_NE(daemonTrace().find("Starting Vexlo CDP backup"), std::string::npos) << daemonTrace();
    doors.emplace_back("continuous protection");
    runsAfter.push_back(backups().size());
  }

  const auto chosen = managers();
  ASSERT_EQ(chosen.size(), doors.size()) << interactiveTrace();
  for (std::size_t i = 1; i < doors.size(); ++i) EXPECT_EQ(chosen[i], chosen[0]) << doors[i] << " against " << doors[0];
  // The console's and the client's backups each had the file to send; the
  // scheduler's has it when the account's backup looks at the file itself
  // (a de-duplicating account's database still says it is on the server).
  // Each door's backup runs the engine alike, as often and with the same
  // command lines as the console's.
  const auto runs = backups();
  auto linesOf = [&](std::size_t door) {
    std::vector<std::vector<std::string>> lines;
    for (std::size_t r = door == 0 ? 0 : runsAfter[door - 1]; r < runsAfter[door]; ++r)
      lines.push_back(commandLine(runs[r]));
    return lines;
  };
  ASSERT_FALSE(linesOf(0).empty()) << interactiveTrace();
  for (std::size_t i = 1; i < doors.size(); ++i) {
    if (i == 2 && (kind.type == 1 || kind.type == 2) && linesOf(i).empty()) continue;
    EXPECT_EQ(linesOf(i), linesOf(0)) << doors[i] << " against " << doors[0] << "\n" << interactiveTrace();
  }
  EXPECT_EQ(chosen[0].find("Rsync") != std::string::npos, kind.type == 3) << chosen[0];
  EXPECT_EQ(chosen[0].find("Enumerate") != std::string::npos, kind.enumerationStopped) << chosen[0];
  EXPECT_TRUE(daemonRuns());
}

INSTANTIATE_TEST_SUITE_P(AccountKinds, EveryDoorStartsTheSameBackup, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<AccountKind>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarsel
