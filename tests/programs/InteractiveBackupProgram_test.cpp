// The built TarselDaemon running an interactive online backup that alice's
// desktop client asks for: her files land whole on the stand-in engine's
// server, her client follows the run through its "Progress" messages, and
// the job leaves the current-jobs file at the end.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/database/backup/ChecksumRecords.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "tests/programs/StubKeyTable.h"
#include "tests/support/Eventually.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/SocketClient.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr uid_t kAlice = 1000;
constexpr const char* kAccount = "a@x.com";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) { return readAll(test::sourceDir() + "/tests/programs/data/" + name); }

// What differs from run to run, masked: the temporary root, the times (the
// daemon runs in UTC), the durations, this computer's name and the version;
// the files' lines in name order (the engines send them as they finish).
std::string masked(std::string text, const std::string& root) {
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at))
    text.replace(at, root.size(), "@ROOT@");
  static const std::pair<std::regex, const char*> kMasks[] = {
      {std::regex(R"(\d{2}-\d{2}-\d{4}[- ]\d{2}[-:]\d{2}[-:]\d{2})"), "@TIME@"},
      {std::regex(R"(\d{2}/\d{2}/\d{4} \d{2}:\d{2}:\d{2} [AP]M)"), "@TIME@"},
      {std::regex(R"([A-Z][a-z]{2} \d{2}, \d{4} \d{2}:\d{2}:\d{2} [AP]M)"), "@TIME@"},
      {std::regex(R"(\d{2}-\d{2}-\d{4}_\d{14})"), "@SESSION@"},
      {std::regex(R"(\d{2}-\d{2}-\d{4})"), "@DAY@"},
      {std::regex(R"(<duration>\d{2}:\d{2}:\d{2}</duration>)"), "<duration>@DURATION@</duration>"},
      {std::regex(R"(Computer Name : [^!]*!!!)"), "Computer Name : @COMPUTER@!!!"},
  };
  for (const auto& [pattern, mask] : kMasks) text = std::regex_replace(text, pattern, mask);
  for (auto at = text.find(TARSEL_BUNDLE_VERSION); at != std::string::npos; at = text.find(TARSEL_BUNDLE_VERSION, at))
    text.replace(at, std::string_view(TARSEL_BUNDLE_VERSION).size(), "@VERSION@");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const auto isFileLine = [](const std::string& line) { return line.starts_with(" [") && line.find(" File: ") != std::string::npos; };
  for (auto from = lines.begin(); from != lines.end();) {
    auto to = std::find_if_not(from, lines.end(), isFileLine);
    std::sort(from, to);
    from = to == from ? to + 1 : to;
  }
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  if (!text.empty() && text.back() != '\n') out.pop_back();
  return out;
}

class InteractiveBackupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    root.addUser("alice", kAlice, kAlice);
    // The maker's services (the dashboard summary among them) on the stub,
    // which also plays the maker's Wi-Fi storage device.
    web.webdavRoot = root.at("device");
    web.start(root);
    root.setConsoleUser("alice");
    fs::create_directories(root.at("var/lib/tarsel/logs"));
    fs::create_directories(root.at("world"));
    ::chmod(root.path().c_str(), 0755);
    test::installKovra(root.path());
    kovra = std::make_unique<test::KovraWorld>(root.at("world"));
    kovra->exportToProcess();  // the daemon and its engines inherit it
    kovra->openTo(kAlice, kAlice);
    // alice's earlier sign-in, as the daemon recorded it: a@x.com is hers.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary({{"alice", Value::makeDictionary({{"account", Value(kAccount)},
                                                                                       {"credential", Value("c")},
                                                                                       {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    // A storage-service account whose walk is not fed by a database.
    RealAccounts accounts;
    TSSupportFileManager files(accounts);
    files.setTarselUserName(std::string(kAccount));
    files.setProfileName("alice");
    const std::string home = root.at("home/alice");
    userPlist(AccountFiles::loginDetailsPath(home, kAccount),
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
    statusFile = status;
    fs::create_directories(fs::path(status).parent_path());
    ASSERT_TRUE(writePlistFile(status, Value::makeDictionary({{"EnumerationStatus", Value("0")}})).isOk());
    const std::string machines = AccountFiles::multiplePCStatePath();
    fs::create_directories(fs::path(machines).parent_path());
    ASSERT_TRUE(writePlistFile(machines, Value::makeDictionary({{kAccount, Value::makeDictionary({{"MultipleMacFolderName",
                                                                                                   Value("Mac1")}})}}))
                    .isOk());
    // Her backup set: a folder of her home.
    for (int i = 0; i < 30; ++i) {
      const std::string file = home + "/Documents/set/d" + std::to_string(i % 3) + "/file " + std::to_string(i) + ".txt";
      userFile(file, "content of " + std::to_string(i) + "\n" + std::string(static_cast<std::size_t>(i) * 100, 'x'));
      sources.push_back(file);
    }
    userPlist(files.pathForApplicationFile(kCodeBackupset), Value::makeArray({Value(home + "/Documents/set")}));
    // The account's private key as the daemon stores it at sign-in: the
    // session logs go up with it.
    const std::string keyFolder = root.at("var/lib/tarsel/" + std::string(kAccount));
    fs::create_directories(keyFolder);
    std::ofstream(keyFolder + "/" + std::string(MVUtility::kPrivateKeyFileName))
        << MervoExtension::encryptedString("alices-key");
    backupSetFile = files.pathForApplicationFile(kCodeBackupset);
  }
  static constexpr std::int32_t kCodeBackupset = 20;
  std::string backupSetFile;
  std::string statusFile;
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }

  // A file of alice's home, hers, and its folders hers up to the home.
  void userFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    ownUp(path);
  }
  void userPlist(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, value, PlistFormat::Xml, 0600).isOk());
    ownUp(path);
  }
  void ownUp(const std::string& path) {
    const std::string home = root.at("home/alice");
    for (fs::path p = path; p.string().size() >= home.size(); p = p.parent_path())
      ASSERT_EQ(::chown(p.c_str(), kAlice, kAlice), 0) << p;
  }

  // `environment`: more of the daemon's (and so its engines') environment.
  int startDaemon(const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const std::string program = test::buildDir() + "/TarselDaemon";
    pid = fork();
    if (pid == 0) {
      ::setenv("TARSEL_KEY_TABLE", web.keyTable.c_str(), 1);
      ::setenv("TZ", "UTC", 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      _exit(121);
    }
    const std::string portFile = root.at("run/tarsel/TCPPort.plist");
    if (!eventually([&] { return fs::exists(portFile); }, std::chrono::seconds(60))) return 0;
    auto plist = readPlistFile(portFile);
    return plist.isOk() ? static_cast<int>(plist->integerFor("port")) : 0;
  }
  std::string traces() const {
    return readAll(root.at("var/lib/tarsel/logs/DaemonTrace.log")) + readAll(root.at("var/lib/tarsel/logs/InteractiveTrace.log"));
  }

  // Her volume "BackupDisk", which the recorded mount table shows as `mount`
  // ("<type> <source>") under her mount root, and her local backup set: the
  // volume's path.
  std::string mountHerVolume(const std::string& mount, const std::vector<std::string>& set);
  static const char* const kLocalBackupRequest;

  // alice's local backup of `set` to the volume "BackupDisk", which the
  // recorded mount table shows as `mount` ("<type> <source>") under her
  // mount root: the daemon started, her client's request sent and followed
  // to the run's end. The "Progress" states her client got and the success
  // message (null without one); nullopt with a test failure when the run
  // does not end.
  struct LocalRun {
    std::vector<std::string> states;
    Value success;
    std::string frames;
    std::string volume;
    std::string destination;  // her account's computer folder on it
    std::size_t count(const std::string& state) const { return std::count(states.begin(), states.end(), state); }
  };
  std::optional<LocalRun> runLocalBackup(const std::vector<std::string>& set, const std::string& mount, bool wifi,
                                         const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    LocalRun run;
    run.volume = mountHerVolume(mount, set);
    run.destination =
        run.volume + "/" + MVLocalizedString("ApplicationName") + "Local/" + kAccount + "/Mac1";
    const int port = startDaemon(environment);
    EXPECT_GT(port, 0) << "no port file";
    if (port <= 0) return std::nullopt;
    const auto frames = test::socketClientFrames(
        kAlice, static_cast<std::uint16_t>(port),
        {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
         std::string(R"({"type":"BackupRestore","data":{"JobType":"IntLocalBackup","State":"Start","UserName":"a@x.com",)") +
             R"("Profile":"alice","DriveName":"BackupDisk","mpcName":"Mac1","isFat32":false,"isWifiDevice":)" +
             (wifi ? "true" : "false") + "}}"},
        "Progress", std::string("Success"), "120");
    EXPECT_TRUE(frames) << traces();
    if (!frames) return std::nullopt;
    run.frames = *frames;
    std::istringstream lines(*frames);
    for (std::string line; std::getline(lines, line);) {
      auto message = Value::fromJson(line);
      if (!message || message->stringFor("type") != "Progress") continue;
      EXPECT_EQ(message->stringFor("operation"), "IntLocalBackup");
      run.states.push_back(message->stringFor("State"));
      if (run.states.back() == "Success") run.success = *message;
    }
    return run;
  }
  bool jobLeft() const {
    return eventually(
        [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find("IntLocalBackup") == std::string::npos; },
        std::chrono::seconds(30));
  }

  test::TempRoot root;
  test::StubKeyTable web;
  std::unique_ptr<test::KovraWorld> kovra;
  std::vector<std::string> sources;
  pid_t pid = -1;
};

TEST_F(InteractiveBackupProgram, AlicesClientBacksUpHerSetAndFollowsItToSuccess) {
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const auto started = std::chrono::steady_clock::now();
  const auto frames = test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
       R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
      "Progress", std::string("Success"), "120");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(frames) << traces();

  std::vector<std::string> states;
  Value success;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    auto message = Value::fromJson(line);
    if (!message || message->stringFor("type") != "Progress") continue;
    EXPECT_EQ(message->stringFor("operation"), "IntBackup");
    EXPECT_EQ(message->stringFor("UserName"), kAccount);
    states.push_back(message->stringFor("State"));
    if (states.back() == "Success") success = *message;
  }
  auto count = [&](const std::string& s) { return std::count(states.begin(), states.end(), s); };
  EXPECT_EQ(count("Start"), 1) << *frames;
  EXPECT_EQ(count("SizeCalculated"), 1) << *frames;
  EXPECT_GE(count("InProgress"), 1) << *frames;
  // At most one per 0.25 s of the run.
  EXPECT_LE(static_cast<double>(count("InProgress")), seconds * 4 + 1);
  EXPECT_EQ(states.back(), "Success");
  const Value* data = success.get("data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->stringFor("succesFileCount"), std::to_string(sources.size())) << *frames << traces();
  EXPECT_EQ(data->stringFor("filesConsideredForBackup"), std::to_string(sources.size()));
  EXPECT_EQ(data->stringFor("failureFileCount"), "0");
  EXPECT_EQ(data->stringFor("Profile"), "alice");

  for (const auto& source : sources)
    EXPECT_EQ(readAll(kovra->serverRoot() + "/" + kAccount + "/home/Mac1" + source), readAll(source)) << source;
  // The run's record in today's day file of alice's session logs, hers,
  // written with her rights and never open to others.
  std::string dayFile;
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root.at("home/alice"), ec), end; !ec && it != end; it.increment(ec))
          if (it->path().parent_path().filename() == "LOGXML" && it->path().extension() == ".xml") {
            dayFile = it->path().string();
            return readAll(dayFile).find("</records>") != std::string::npos;
          }
        return false;
      },
      std::chrono::seconds(30)))
      << traces();
  if (!dayFile.empty()) {
    const std::string day = readAll(dayFile);
    EXPECT_NE(day.find("<uname>" + std::string(kAccount) + "</uname>"), std::string::npos) << day;
    EXPECT_NE(day.find("<status>Success</status>"), std::string::npos) << day;
    struct stat st {};
    ASSERT_EQ(::stat(dayFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kAlice);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(masked(day, root.path()), golden("interactive-backup-day-record.xml")) << day;
  }
  // The run's session log and its summary, as her log viewer shows them.
  const fs::path sessions = root.at("home/alice/.local/share/tarsel/SessionLogsNew/Backup");
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().has_extension() && !it->path().filename().string().ends_with("_info")) logs.push_back(it->path());
  ASSERT_EQ(logs.size(), 1u) << sessions;
  const std::string session = readAll(logs[0].string());
  EXPECT_EQ(masked(session, root.path()), golden("interactive-backup-session.txt")) << session;
  const std::string summary = readAll(logs[0].string() + ".summary");
  EXPECT_EQ(masked(summary, root.path()), golden("interactive-backup-session.summary")) << summary;
  // The day record and the session log go up to her account's log folder
  // of this computer.
  const std::string uploaded = kovra->serverRoot() + "/" + kAccount + "/home/backup_restore_logs_do_not_delete/Mac1";
  // The name and content of the first regular file of that extension.
  auto uploadedFile = [&](const std::string& folder, const std::string& extension) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().extension() == extension)
        return std::make_pair(it->path().filename().string(), readAll(it->path().string()));
    return std::make_pair(std::string(), std::string());
  };
  EXPECT_TRUE(eventually(
      [&] { return !uploadedFile(uploaded, ".xml").first.empty() && !uploadedFile(uploaded + "/log", ".txt").first.empty(); },
      std::chrono::seconds(30)))
      << traces();
  const auto [recordName, record] = uploadedFile(uploaded, ".xml");
  const auto [logName, log] = uploadedFile(uploaded + "/log", ".txt");
  EXPECT_NE(record.find("<uname>" + std::string(kAccount) + "</uname>"), std::string::npos) << record;
  EXPECT_NE(record.find("<status>Success</status>"), std::string::npos) << record;
  EXPECT_NE(record.find("<lpath><![CDATA[" + logName + "]]></lpath>"), std::string::npos) << record;
  for (const auto& source : sources) EXPECT_NE(log.find(" File: " + source + " "), std::string::npos) << source << log;
  // The dashboard hears of the run through the maker's summary form.
  ASSERT_TRUE(eventually([&] { return !web.stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi").empty(); },
                         std::chrono::seconds(30)))
      << traces();
  const auto summaries = web.stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi");
  ASSERT_EQ(summaries.size(), 1u);
  ASSERT_TRUE(summaries[0].get("form"));
  Value form = *summaries[0].get("form");
  EXPECT_TRUE(std::regex_match(form.stringFor("backup_date"), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << form.toJson();
  form.set("backup_date", Value("@DATE@"));
  // The password is the one the daemon's account record holds, which it
  // takes by the daemon's own storage-service flag (not this account's):
  // left out here.
  form.erase("password");
  EXPECT_EQ(form, Value::makeDictionary({{"username", Value(kAccount)},
                                         {"device_type", Value("2")},
                                         {"backup_status", Value("S")},
                                         {"backup_type", Value("1")},
                                         {"backup_quota", Value("43.91 KB")},
                                         {"backup_date", Value("@DATE@")},
                                         {"device_name", Value("Mac1")},
                                         {"backup_file_count", Value(std::to_string(sources.size()))},
                                         {"backup_success_file_count", Value(std::to_string(sources.size()))},
                                         {"backup_failure_file_count", Value("0")},
                                         {"existing_file_count", Value("0")}}))
      << form.toJson();
  EXPECT_EQ(traces().find("not wired"), std::string::npos);
  // The job leaves the current-jobs file once the controller is released.
  EXPECT_TRUE(eventually(
      [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find("IntBackup") == std::string::npos; },
      std::chrono::seconds(30)))
      << readAll(root.at("var/lib/tarsel/CurrentJobs.plist"));
  // Released from the registry too: a second request starts a new run.
  const auto again = test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
       R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
      "Progress", std::string("Start"), "60");
  EXPECT_TRUE(again) << traces();
}

// Her client pauses her backup while its engines send: the engines, which
// run as her and hold their throttle file open from their start, send
// nothing more until she resumes; then every file arrives and the run ends
// in success.
TEST_F(InteractiveBackupProgram, APausedBackupSendsNothingMoreUntilResumed) {
  // Each engine takes a while per file, so the pause lands mid-run.
  const int port = startDaemon({{"KOVRA_FAULTS", "slow=250"}});
  ASSERT_GT(port, 0) << "no port file";
  const std::string server = kovra->serverRoot() + "/" + kAccount + "/home/Mac1";
  auto sent = [&] {
    std::size_t n = 0;
    for (const auto& source : sources) n += fs::exists(server + source) ? 1 : 0;
    return n;
  };
  auto run = std::async(std::launch::async, [&] {
    return test::socketClientFrames(
        kAlice, static_cast<std::uint16_t>(port),
        {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
         R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
        "Progress", std::string("Success"), "180");
  });
  // Another connection of hers carries the pause (and later the resume); it
  // waits for no answer.
  auto tell = [&](const std::string& state) {
    (void)test::socketClientFrames(
        kAlice, static_cast<std::uint16_t>(port),
        {R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":")" + state +
         R"(","UserName":"a@x.com","Profile":"alice"}})"},
        "NoSuchAnswer", std::nullopt, "1");
  };
  ASSERT_TRUE(eventually([&] { return sent() >= 1; }, std::chrono::seconds(60))) << traces();
  tell("Pause");
  // The daemon's throttle file of the run says "paused".
  auto throttleFile = [&] {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root.at("var/lib/tarsel"), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() == "MVThrottle" && it->path().parent_path().filename() == "Backup" &&
          it->path().parent_path().parent_path().filename() == "Interactive")
        return it->path().string();
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return readAll(throttleFile()) == "-1"; }, std::chrono::seconds(30))) << traces();
  // A file each engine had in hand may still land (within one slowed file);
  // after that, nothing. Unpaused, the engines would send several files a
  // second: a window of seconds shows the difference.
  (void)eventually([] { return false; }, std::chrono::milliseconds(1500));
  const std::size_t paused = sent();
  const bool moved = eventually([&] { return sent() != paused; }, std::chrono::seconds(4));
  EXPECT_FALSE(moved) << paused << " then " << sent() << " of " << sources.size() << " files while paused";
  EXPECT_LT(paused, sources.size());
  tell("Resume");
  const auto frames = run.get();
  ASSERT_TRUE(frames) << traces();
  EXPECT_EQ(sent(), sources.size());
  for (const auto& source : sources) EXPECT_EQ(readAll(server + source), readAll(source)) << source;
}

// Her backup, then her restore of two chosen files and a folder of it into
// a new folder of her home: every file comes back the same and hers; a
// location that climbs out of her home is refused with one failure.
TEST_F(InteractiveBackupProgram, AlicesClientRestoresHerBackedUpFilesAsHers) {
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const std::string ping = R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  ASSERT_TRUE(test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {ping, R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
      "Progress", std::string("Success"), "120"))
      << traces();
  auto jobGone = [&](const char* job) {
    return eventually(
        [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find(job) == std::string::npos; },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(jobGone("IntBackup"));

  const std::string home = root.at("home/alice");
  const std::string folder = home + "/Documents/set/d2";
  auto restoreRequest = [&](const std::string& location) {
    Value items = Value::makeArray();
    for (int i : {0, 1})
      items.push(Value::makeDictionary(
          {{"FileName", Value("/Mac1" + sources[i])}, {"FileType", Value("File")}, {"fileSize", Value(10)}}));
    items.push(Value::makeDictionary({{"FileName", Value("/Mac1" + folder)}, {"FileType", Value("Folder")}}));
    Value data = Value::makeDictionary({{"JobType", Value("IntRestore")},
                                        {"State", Value("Start")},
                                        {"UserName", Value(kAccount)},
                                        {"Profile", Value("alice")}});
    data.set("dragDrop", Value::makeDictionary({{"restoreLocation", Value(location)}, {"restoreFilesSize", items}}));
    return Value::makeDictionary({{"type", Value("BackupRestore")}, {"data", data}}).toJson();
  };
  const std::string target = home + "/Restored";
  const auto frames = test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, restoreRequest(target)},
                                               "Progress", std::string("Success"), "120");
  ASSERT_TRUE(frames) << traces();
  std::vector<std::string> states;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    auto message = Value::fromJson(line);
    if (!message || message->stringFor("type") != "Progress") continue;
    EXPECT_EQ(message->stringFor("operation"), "IntRestore");
    states.push_back(message->stringFor("State"));
  }
  auto count = [&](const std::string& s) { return std::count(states.begin(), states.end(), s); };
  EXPECT_EQ(count("Start"), 1) << *frames;
  EXPECT_EQ(count("SizeCalculated"), 1) << *frames;
  EXPECT_GE(count("InProgress"), 1) << *frames;
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "Success");

  auto owner = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i : {0, 1}) expected.emplace_back(sources[i], target + "/" + fs::path(sources[i]).filename().string());
  for (const auto& source : sources)
    if (source.rfind(folder + "/", 0) == 0) expected.emplace_back(source, target + "/d2/" + source.substr(folder.size() + 1));
  ASSERT_GT(expected.size(), 2u);
  for (const auto& [source, restored] : expected) {
    EXPECT_EQ(readAll(restored), readAll(source)) << restored;
    EXPECT_EQ(owner(restored), kAlice) << restored;
  }
  EXPECT_EQ(owner(target), kAlice);
  ASSERT_TRUE(jobGone("IntRestore"));

  // The restore's session log and summary, and its record after the
  // backup's in today's day file, as her log viewer shows them.
  const fs::path sessions = root.at("home/alice/.local/share/tarsel/SessionLogsNew/Restore");
  std::vector<fs::path> logs;
  std::error_code ec;
  for (fs::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec))
    if (!it->path().has_extension()) logs.push_back(it->path());
  ASSERT_EQ(logs.size(), 1u) << sessions;
  const std::string session = readAll(logs[0].string());
  EXPECT_EQ(masked(session, root.path()), golden("interactive-restore-session.txt")) << session;
  const std::string summary = readAll(logs[0].string() + ".summary");
  EXPECT_EQ(masked(summary, root.path()), golden("interactive-restore-session.summary")) << summary;
  EXPECT_EQ(owner(logs[0].string()), kAlice);
  std::string day;
  ASSERT_TRUE(eventually(
      [&] {
        for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
          if (it->path().parent_path().filename() == "LOGXML" && it->path().extension() == ".xml") {
            day = readAll(it->path().string());
            std::size_t records = 0;
            for (auto at = day.find("<record>"); at != std::string::npos; at = day.find("<record>", at + 1)) ++records;
            return records == 2 && day.find("</records>") != std::string::npos;
          }
        return false;
      },
      std::chrono::seconds(30)))
      << day << traces();
  EXPECT_EQ(masked(day, root.path()), golden("interactive-restore-day-record.xml")) << day;

  // Outside input that climbs out of her home: refused, nothing written.
  const auto refused = test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port),
                                                {ping, restoreRequest(home + "/../../etc/tarsel-restore")}, "Progress",
                                                std::string("FailWithError"), "60");
  ASSERT_TRUE(refused) << traces();
  EXPECT_FALSE(fs::exists(root.at("etc/tarsel-restore")));
  EXPECT_TRUE(jobGone("IntRestore"));
}

// A Time Machine folder in her set: after the backup its entries' extended
// attributes reach the stand-in server as lists, uploaded with her rights.
TEST_F(InteractiveBackupProgram, ATimeMachineFolderInHerSetHasItsAttributeListsUploaded) {
  const std::string home = root.at("home/alice");
  const std::string tm = home + "/Documents/tm/Backups.backupdb";
  const std::string entry = tm + "/Mac1/latest/note.txt";
  userFile(entry, "note\n");
  if (::setxattr(entry.c_str(), "user.tarsel.test", "v1", 2, 0) != 0) GTEST_SKIP() << "no user attributes here";
  userPlist(backupSetFile, Value::makeArray({Value(home + "/Documents/set"), Value(tm)}));
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const auto frames = test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
       R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
      "Progress", std::string("Success"), "120");
  ASSERT_TRUE(frames) << traces();
  auto lists = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(kovra->serverRoot(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().string().ends_with(".idxlist")) found.push_back(it->path().string());
    return found;
  };
  EXPECT_TRUE(eventually([&] { return !lists().empty(); }, std::chrono::seconds(60))) << traces();
  for (const auto& list : lists()) EXPECT_NE(list.find("/Mac1"), std::string::npos) << list;
  EXPECT_EQ(traces().find("Time Machine attributes of alice skipped"), std::string::npos);
}

// The same folder in the set of her local backup: its lists go onto her
// drive, beside the files the backup put there, and nothing of them to her
// online account.
TEST_F(InteractiveBackupProgram, ALocalBackupsTimeMachineAttributeListsGoOntoHerDrive) {
  const std::string home = root.at("home/alice");
  const std::string tm = home + "/Documents/tm/Backups.backupdb";
  const std::string entry = tm + "/Mac1/latest/note.txt";
  userFile(entry, "note\n");
  if (::setxattr(entry.c_str(), "user.tarsel.test", "v1", 2, 0) != 0) GTEST_SKIP() << "no user attributes here";
  const auto run = runLocalBackup({home + "/Documents/set", tm}, "ext4 /dev/sdb1", false);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->states.back(), "Success") << run->frames;
  // The list uploads: engine runs whose destination is the Time Machine folder's path.
  auto listUploads = [&] {
    std::vector<nlohmann::json> found;
    for (const auto& invocation : kovra->invocations()) {
      const auto options = test::optionsOf(invocation);
      if (!options.empty() && options.back().ends_with(tm)) found.push_back(invocation);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !listUploads().empty(); }, std::chrono::seconds(60))) << [&] {
    std::string runs;
    for (const auto& invocation : kovra->invocations()) runs += invocation.dump() + "\n";
    return runs;
  }() << traces();
  for (const auto& upload : listUploads()) {
    const auto options = test::optionsOf(upload);
    const bool toDrive = std::any_of(options.begin(), options.end(), [&](const std::string& o) {
      return o.starts_with("--portable-dest=" + run->volume);
    });
    EXPECT_TRUE(toDrive) << upload.dump();
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(kovra->serverRoot(), ec), end; !ec && it != end; it.increment(ec))
    EXPECT_FALSE(it->path().string().ends_with(".idxlist")) << it->path();
}

std::string InteractiveBackupProgram::mountHerVolume(const std::string& mount, const std::vector<std::string>& set) {
  const std::string volume = root.at("media/alice/BackupDisk");
  fs::create_directories(volume);
  EXPECT_EQ(::chown(volume.c_str(), kAlice, kAlice), 0);
  root.writeFile("proc/self/mountinfo", "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                        "36 21 8:17 / /media/alice/BackupDisk rw,nosuid,nodev,relatime shared:2 - " +
                                            mount + " rw\n");
  constexpr std::int32_t kCodeLocalBackupset = 21;
  RealAccounts accounts;
  TSSupportFileManager files(accounts);
  files.setTarselUserName(std::string(kAccount));
  files.setProfileName("alice");
  Value list = Value::makeArray();
  for (const auto& item : set) list.push(Value(item));
  userPlist(files.pathForApplicationFile(kCodeLocalBackupset), list);
  return volume;
}

const char* const InteractiveBackupProgram::kLocalBackupRequest =
    R"({"type":"BackupRestore","data":{"JobType":"IntLocalBackup","State":"Start","UserName":"a@x.com",)"
    R"("Profile":"alice","DriveName":"BackupDisk","mpcName":"Mac1","isFat32":false,"isWifiDevice":false}})";

// Her local backup to her volume, then her restore from it ("LocalIntRestore"
// through her client) of a folder and two chosen files into a new folder of
// her home: the drive keeps the files under masked names, the engine gives
// them their own paths back, and every file comes back the same and hers.
TEST_F(InteractiveBackupProgram, AlicesDriveRestoreBringsHerFilesBackFromHerVolumeAsHers) {
  const std::string volume = mountHerVolume("ext4 /dev/sdb1", {root.at("home/alice/Documents/set")});
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const std::string ping = R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})";
  ASSERT_TRUE(test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, kLocalBackupRequest}, "Progress",
                                       std::string("Success"), "120"))
      << traces();
  auto jobGone = [&](const char* job) {
    return eventually(
        [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find(job) == std::string::npos; },
        std::chrono::seconds(30));
  };
  ASSERT_TRUE(jobGone("IntLocalBackup"));
  // The drive's restore database is merged from the run's records a little later.
  const std::string database =
      volume + "/" + MVLocalizedString("ApplicationName") + "Local/" + kAccount + "/LDB/" + kAccount + ".mvenc";
  ASSERT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::file_size(database, ec) > 0 && !ec;
      },
      std::chrono::seconds(30)))
      << traces();

  const std::string home = root.at("home/alice");
  const std::string folder = home + "/Documents/set/d2";
  // The client names them as the drive's restore database does: below the computer folder.
  Value items = Value::makeArray();
  for (int i : {0, 1})
    items.push(Value::makeDictionary(
        {{"FileName", Value("/Mac1" + sources[i])}, {"FileType", Value("File")}, {"fileSize", Value(10)}}));
  items.push(Value::makeDictionary({{"FileName", Value("/Mac1" + folder)}, {"FileType", Value("Folder")}}));
  const std::string target = home + "/FromMyDrive";
  Value data = Value::makeDictionary({{"JobType", Value("LocalIntRestore")},
                                      {"State", Value("Start")},
                                      {"UserName", Value(kAccount)},
                                      {"Profile", Value("alice")},
                                      {"isLocalRestore", Value(true)},
                                      {"mpcName", Value("Mac1")},
                                      {"destDrive", Value(volume)}});
  data.set("dragDrop", Value::makeDictionary({{"restoreLocation", Value(target)}, {"restoreFilesSize", items}}));
  const std::string request = Value::makeDictionary({{"type", Value("BackupRestore")}, {"data", data}}).toJson();
  const auto frames = test::socketClientFrames(kAlice, static_cast<std::uint16_t>(port), {ping, request}, "Progress",
                                               std::string("Success"), "120");
  ASSERT_TRUE(frames) << traces();
  std::vector<std::string> states;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    auto message = Value::fromJson(line);
    if (!message || message->stringFor("type") != "Progress") continue;
    EXPECT_EQ(message->stringFor("operation"), "IntLocalRestore");
    states.push_back(message->stringFor("State"));
  }
  ASSERT_FALSE(states.empty()) << *frames;
  EXPECT_EQ(states.front(), "Start") << *frames;
  EXPECT_EQ(std::count(states.begin(), states.end(), "Start"), 1) << *frames;
  EXPECT_EQ(states.back(), "Success") << *frames;

  // Each file under its own path in the new folder, hers.
  auto owner = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  std::vector<std::string> expected{sources[0], sources[1]};
  for (const auto& source : sources)
    if (source.rfind(folder + "/", 0) == 0) expected.push_back(source);
  ASSERT_GT(expected.size(), 2u);
  for (const auto& source : expected) {
    const std::string restored = target + source;
    EXPECT_EQ(readAll(restored), readAll(source)) << restored << traces();
    EXPECT_EQ(owner(restored), kAlice) << restored;
  }
  // Only the chosen ones: a file of another folder of the set stayed away.
  for (const auto& source : sources)
    if (std::find(expected.begin(), expected.end(), source) == expected.end()) {
      EXPECT_FALSE(fs::exists(target + source)) << source;
    }
  EXPECT_EQ(owner(target), kAlice);
  // The job leaves under the name it was recorded with, and a second request
  // is taken. A drive that is no mounted volume (her own copy of the drive's
  // folders, restore database included) is not read: that restore fails once
  // and brings nothing.
  ASSERT_TRUE(jobGone("LocalIntRestore"));
  const std::string copy = home + "/NotADrive";
  // The daemon may still be tidying work files on the volume (a database
  // journal, a temporary file): an entry that goes while it is copied is left out.
  fs::create_directories(copy);
  std::error_code walk;
  for (fs::recursive_directory_iterator it(volume, fs::directory_options::skip_permission_denied, walk), end;
       !walk && it != end; it.increment(walk)) {
    const std::string to = copy + "/" + fs::relative(it->path(), volume).string();
    std::error_code ec;
    if (it->is_directory(ec)) fs::create_directories(to, ec);
    else if (it->is_regular_file(ec)) fs::copy_file(it->path(), to, ec);
    EXPECT_TRUE(!ec || ec == std::errc::no_such_file_or_directory) << it->path() << ": " << ec.message();
  }
  for (const auto& e : fs::recursive_directory_iterator(copy)) ASSERT_EQ(::lchown(e.path().c_str(), kAlice, kAlice), 0);
  ASSERT_EQ(::chown(copy.c_str(), kAlice, kAlice), 0);
  const std::string elsewhere = home + "/FromNotADrive";
  data.set("destDrive", Value(copy));
  data.set("dragDrop", Value::makeDictionary({{"restoreLocation", Value(elsewhere)}, {"restoreFilesSize", items}}));
  const auto refused = test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {ping, Value::makeDictionary({{"type", Value("BackupRestore")}, {"data", data}}).toJson()}, "Progress",
      std::string("FailWithError"), "120");
  ASSERT_TRUE(refused) << traces();
  EXPECT_EQ(refused->find("\"Success\""), std::string::npos) << *refused;
  EXPECT_FALSE(fs::exists(elsewhere + sources[0]));
  EXPECT_TRUE(jobGone("LocalIntRestore"));
}

std::string md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// A local backup to a volume that the recorded mount table shows under a
// mount root: her set lands on it in her account's folder, her client follows
// the run to its success, and the finished run leaves its marker.
TEST_F(InteractiveBackupProgram, AlicesLocalBackupLandsOnHerVolumeAndFollowsItToSuccess) {
  const std::string home = root.at("home/alice");
  const auto run = runLocalBackup({home + "/Documents/set"}, "ext4 /dev/sdb1", false);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->count("Start"), 1u) << run->frames;
  EXPECT_EQ(run->count("SizeCalculated"), 1u) << run->frames;
  EXPECT_GE(run->count("InProgress"), 1u) << run->frames;
  ASSERT_TRUE(run->success.get("data"));
  EXPECT_EQ(run->success.get("data")->stringFor("succesFileCount"), std::to_string(sources.size())) << run->frames;
  const std::string volume = run->volume;
  const std::string destination = run->destination;
  for (const auto& source : sources) EXPECT_EQ(readAll(destination + source), readAll(source)) << source;
  // Nothing went to the online server.
  EXPECT_FALSE(fs::exists(kovra->serverRoot() + "/" + kAccount + "/home/Mac1" + sources[0]));
  // The files reached the drive's restore database (kept enciphered).
  const std::string database =
      volume + "/" + MVLocalizedString("ApplicationName") + "Local/" + kAccount + "/LDB/" + kAccount + ".mvenc";
  auto recorded = [&] {
    std::error_code ec;
    return fs::file_size(database, ec) > 0 && !ec;
  };
  EXPECT_TRUE(eventually(recorded, std::chrono::seconds(30))) << traces();
  // Hers, as the whole of the drive's database folder.
  struct stat st {};
  ASSERT_EQ(::lstat(database.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  // The marker of the finished run, or the daemon's report of it.
  RealAccounts accounts;
  TSSupportFileManager files(accounts);
  files.setTarselUserName(std::string(kAccount));
  files.setProfileName("alice");
  const std::string marker = files.pathForApplicationFile(58) + "/localBackup";
  EXPECT_TRUE(eventually([&] { return fs::exists(marker) || traces().find("localBackup") != std::string::npos; },
                         std::chrono::seconds(30)))
      << traces();
  EXPECT_TRUE(jobLeft()) << readAll(root.at("var/lib/tarsel/CurrentJobs.plist"));
}

// Every regular file below `folder`: its path relative to it and its content.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), folder).string()] = readAll(it->path().string());
  return out;
}

// Her local destination is the maker's Wi-Fi storage device (the stub's
// WebDAV side, and its volume in the mount table): the small files go up one
// by one by PUT, each after its checksum file; the large one lands on the
// volume through the engines; her client follows the run to its success.
TEST_F(InteractiveBackupProgram, AlicesBackupToHerWifiDeviceSendsSmallFilesByPutAndLargeOnesToItsVolume) {
  const std::string home = root.at("home/alice");
  const std::string app = home + "/.local/share/tarsel";
  userFile(app + "/" + kAccount + "/DestinationDrive.txt", root.at("media/alice/BackupDisk"));
  userPlist(app + "/WifzUrare.plist", Value::makeDictionary({{"WifzUrare", Value::makeArray({Value("BackupDisk")})}}));
  userFile(app + "/WifiDeviceAddress.txt", std::string(MVUtility::kWifiDiskAddress));
  // 3 MiB is no longer small.
  const std::string large = home + "/Documents/set/large.bin";
  std::string largeBody(3u << 20, '\0');
  for (std::size_t i = 0; i < largeBody.size(); ++i) largeBody[i] = static_cast<char>('a' + i % 23);
  userFile(large, largeBody);
  const auto run = runLocalBackup({home + "/Documents/set"}, "cifs //192.168.9.1/share", true,
                                  {{"KOVRA_PORTABLE_LAYOUT", "encoded-chk"}});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->count("Start"), 1u) << run->frames;
  EXPECT_EQ(run->count("SizeCalculated"), 1u) << run->frames;
  EXPECT_GE(run->count("InProgress"), 1u) << run->frames;
  ASSERT_TRUE(run->success.get("data")) << run->frames << traces();
  EXPECT_EQ(run->success.get("data")->stringFor("succesFileCount"), std::to_string(sources.size() + 1));
  // On the device: each small file and its checksum file at
  // <account>/<computer folder>/<folder id>/<encoded name>, the checksum first.
  std::multiset<std::string> onDevice, expected;
  std::size_t checksums = 0;
  for (const auto& [path, body] : treeOf(root.at("device"))) {
    const fs::path p(path);
    EXPECT_EQ(std::distance(p.begin(), p.end()), 4) << path;
    EXPECT_EQ(p.begin()->string(), kAccount) << path;
    EXPECT_EQ(std::next(p.begin())->string(), "Mac1") << path;
    if (path.ends_with("_.chk")) {
      ++checksums;
      continue;
    }
    onDevice.insert(body);
    EXPECT_EQ(readAll(root.at("device/" + path + "_.chk")), md5(body) + "\n") << path;
  }
  for (const auto& source : sources) expected.insert(readAll(source));
  EXPECT_EQ(onDevice, expected);
  EXPECT_EQ(checksums, sources.size());
  std::vector<std::string> puts;
  const Value requests = web.stub->requests();
  for (const auto& req : requests.array())
    if (req.stringFor("method") == "PUT") puts.push_back(req.stringFor("path"));
  for (std::size_t i = 0; i < puts.size(); ++i) {
    if (!puts[i].ends_with("_.chk")) {
      EXPECT_TRUE(i > 0 && puts[i - 1] == puts[i] + "_.chk") << puts[i];
    }
  }
  // The large file on the volume, never sent by PUT; no small one there.
  std::size_t largeCopies = 0;
  for (const auto& [path, body] : treeOf(run->destination)) {
    if (body == largeBody) ++largeCopies;
    EXPECT_EQ(expected.count(body), 0u) << path;
  }
  EXPECT_EQ(largeCopies, 1u) << traces();
  EXPECT_TRUE(jobLeft()) << readAll(root.at("var/lib/tarsel/CurrentJobs.plist"));
}

// A FAT volume takes files up to 4 GiB - 1 byte: that one goes (sparse, as
// the engine copies it), one of 4 GiB is skipped with its line in her session
// log, and the run still succeeds.
TEST_F(InteractiveBackupProgram, AFatVolumeTakesAFileOfFourGibibytesLessOneAndSkipsOneOfFour) {
  const std::string home = root.at("home/alice");
  const std::string set = home + "/Documents/fat";
  const std::string small = set + "/note.txt";
  const std::string fits = set + "/fits.bin";
  const std::string tooLarge = set + "/too-large.bin";
  userFile(small, "a note\n");
  for (const auto& [path, size] : {std::pair{fits, 4294967295ull}, std::pair{tooLarge, 4294967296ull}}) {
    userFile(path, "");
    fs::resize_file(path, size);  // sparse
  }
  const auto run = runLocalBackup({set}, "vfat /dev/sdc1", false);
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->success.get("data")) << run->frames << traces();
  EXPECT_EQ(run->success.get("data")->stringFor("succesFileCount"), "2") << run->frames;
  EXPECT_EQ(readAll(run->destination + small), "a note\n");
  std::error_code ec;
  EXPECT_EQ(fs::file_size(run->destination + fits, ec), 4294967295ull) << ec.message();
  struct stat copy {};
  ASSERT_EQ(::stat((run->destination + fits).c_str(), &copy), 0);
  EXPECT_LT(copy.st_blocks * 512, 1 << 20) << "the copy's holes were written out";
  EXPECT_FALSE(fs::exists(run->destination + tooLarge));
  // Her session log names the skipped file.
  std::string log;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->file_size() > (1u << 20)) continue;
    const std::string text = readAll(it->path().string());
    if (text.find("[Skipped] File: " + tooLarge + ", File size: ") != std::string::npos) log = text;
  }
  EXPECT_FALSE(log.empty()) << traces();
  EXPECT_NE(log.find("so it can backup files only up to 4 GB in size."), std::string::npos) << log;
  EXPECT_EQ(log.find("[Skipped] File: " + fits), std::string::npos) << log;
  EXPECT_TRUE(jobLeft()) << readAll(root.at("var/lib/tarsel/CurrentJobs.plist"));
}

class DedupAccountType final : public DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string&) override { return 1; }
  std::string currentMPCNameForUser(const std::string&) override { return "Mac1"; }
};

// A de-duplicating account (its settings say so) whose enumeration has
// filled the backup database: the interactive backup checks each content
// against the server once, uploads what the server lacks once, links every
// other file of that content on the server, and a second backup of the
// now-synced set ends at once without the engine.
TEST_F(InteractiveBackupProgram, ADeDuplicatingAccountUploadsNewContentOnceAndLinksItsCopies) {
  RealAccounts accounts;
  TSSupportFileManager files(accounts);
  files.setTarselUserName(std::string(kAccount));
  files.setProfileName("alice");
  constexpr std::int32_t kCodeDeviceInfo = 117;
  userPlist(statusFile, Value::makeDictionary({{"EnumerationStatus", Value("1")}}));
  userPlist(files.pathForApplicationFile(kCodeDeviceInfo),
            Value::makeDictionary({{"server_root", Value("Mac1")}, {"device_id", Value("DEV-1")}}));
  for (const std::string& path : {AccountFiles::userInfoPath(kAccount), AccountFiles::deduplicationSettingPath(kAccount)}) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"deduplicationEnabled", Value(true)}})).isOk());
  }
  // The set: three contents, each in several files; one of them the server
  // already holds elsewhere in the account. The database says gamma and the
  // copies folder are on the server; the server's index (new to this
  // computer) sends them to backup again.
  const std::string home = root.at("home/alice");
  const std::string set = home + "/Documents/dset";
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"/a.txt", "alpha\n"}, {"/copies/a2.txt", "alpha\n"}, {"/b.txt", "beta\n"},
      {"/copies/b2.txt", "beta\n"}, {"/copies/b3.txt", "beta\n"}, {"/c.txt", "gamma\n"}};
  userPlist(backupSetFile, Value::makeArray({Value(set)}));
  const std::string held = kovra->serverRoot() + "/" + kAccount + "/home/elsewhere/old-alpha.txt";
  fs::create_directories(fs::path(held).parent_path());
  std::ofstream(held, std::ios::binary) << "alpha\n";
  std::ofstream(kovra->serverRoot() + "/" + kAccount + "/.kovra-appindex")
      << "<item index=\"5\" restype=\"F\" fname=\"" << set << "/c.txt\"/>\n"
      << "<item index=\"6\" restype=\"D\" fname=\"" << set << "/copies\"/>\n";
  for (const auto& e : fs::recursive_directory_iterator(kovra->serverRoot())) (void)::lchown(e.path().c_str(), kAlice, kAlice);
  {
    DedupAccountType type;
    DataBaseController db(kAccount, "alice", DataBaseControllerServices(type, accounts, test::realClock()));
    db.initializeMainDataBase(true);
    std::vector<ChecksumRecord> records;
    for (const auto& [rel, content] : contents) {
      userFile(set + rel, content);
      ChecksumRecord r;
      r.fileName = set + rel;
      r.checksum = md5(content);
      r.lmd = "03-01-2024 09:15:00";
      r.fileSize = static_cast<std::int64_t>(content.size());
      r.fileSeekId = "f" + std::to_string(records.size());
      r.folderSeekId = "d1";
      r.fullPathSeekId = "p" + rel;
      r.backupStatus = rel == "/c.txt" || rel.starts_with("/copies/") ? 0 : 1;
      r.considered = 1;
      records.push_back(r);
    }
    ASSERT_TRUE(db.insertChecksumConsideredAndBackupstatusInMvfile(records, "alice", "Online", false, false));
  }

  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  auto backUp = [&](const std::string& timeout) {
    return test::socketClientFrames(
        kAlice, static_cast<std::uint16_t>(port),
        {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
         R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
        "Progress", std::string("Success"), timeout);
  };
  auto outcomes = [](const std::string& frames, const std::string& state) {
    std::vector<Value> found;
    std::istringstream lines(frames);
    for (std::string line; std::getline(lines, line);) {
      auto message = Value::fromJson(line);
      if (message && message->stringFor("type") == "Progress" && message->stringFor("State") == state)
        found.push_back(*message);
    }
    return found;
  };
  // The engine's runs of one kind; the session logs' upload after a run is
  // not one of the set's transfers.
  auto runsOf = [&](const std::string& mode) {
    std::vector<nlohmann::json> out;
    for (const auto& run : kovra->invocations()) {
      const auto& options = run["options"];
      const bool logUpload = std::any_of(options.begin(), options.end(), [](const nlohmann::json& o) { return o == "--backup-log"; });
      if (run.value("mode", "") == mode && !logUpload) out.push_back(run);
    }
    return out;
  };
  const auto frames = backUp("180");
  ASSERT_TRUE(frames) << traces();
  const auto successes = outcomes(*frames, "Success");
  ASSERT_EQ(successes.size(), 1u) << *frames;
  EXPECT_TRUE(outcomes(*frames, "Failed").empty()) << *frames;
  const Value* data = successes[0].get("data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->stringFor("failureFileCount"), "0") << *frames << traces();
  // Every file of the set is on the server with its own bytes.
  for (const auto& [rel, content] : contents)
    EXPECT_EQ(readAll(kovra->serverRoot() + "/" + kAccount + "/home" + set + rel), content) << rel << traces();
  // The checks and link lists (KOVRA_LOG) name alpha's files and the copies
  // of beta; beta and gamma went up once each, alpha (held) never.
  const auto checks = runsOf("dedup-check");
  ASSERT_FALSE(checks.empty()) << kovra->invocations().size() << " runs\n" << traces();
  auto mentioned = [](const std::vector<nlohmann::json>& runs, const std::string& name) {
    return std::count_if(runs.begin(), runs.end(), [&](const nlohmann::json& run) { return run.dump().find(name) != std::string::npos; });
  };
  const auto uploads = runsOf("backup");
  EXPECT_EQ(mentioned(uploads, "/a.txt") + mentioned(uploads, "a2.txt"), 0) << traces();
  EXPECT_EQ(mentioned(uploads, "/b.txt") + mentioned(uploads, "b2.txt") + mentioned(uploads, "b3.txt"), 1) << traces();
  EXPECT_EQ(mentioned(uploads, "/c.txt"), 1) << traces();
  EXPECT_GE(mentioned(checks, "a2.txt"), 1);
  EXPECT_GE(mentioned(checks, "b2.txt") + mentioned(checks, "b3.txt"), 2);
  for (const auto& run : checks) {
    EXPECT_EQ(run.value("uid", -1), static_cast<int>(kAlice)) << run.dump();
    EXPECT_FALSE(run.value("argumentFile", "").empty()) << "secrets only in the argument file";
  }

  auto syncChecks = [&] {
    int n = 0;
    for (const auto& run : kovra->invocations())
      for (const auto& o : run["options"])
        if (o.get<std::string>() == "--app-index64") ++n;
    return n;
  };
  EXPECT_EQ(syncChecks(), 1);

  // The set is synced now: a second backup ends at once, with no transfer
  // (its sync check finds nothing new past the stored index).
  EXPECT_TRUE(eventually(
      [&] { return readAll(root.at("var/lib/tarsel/CurrentJobs.plist")).find("IntBackup") == std::string::npos; },
      std::chrono::seconds(30)));
  const auto again = backUp("60");
  ASSERT_TRUE(again) << traces();
  EXPECT_EQ(outcomes(*again, "Success").size(), 1u) << *again;
  EXPECT_EQ(runsOf("backup").size() + runsOf("dedup-check").size(), uploads.size() + checks.size()) << traces();
  EXPECT_EQ(syncChecks(), 2);
}

// An ordinary account without a dedup status file takes its files from the
// backup database: the database is emptied, the set enumerated afresh and
// listed page by page; every file arrives whole.
TEST_F(InteractiveBackupProgram, AnAccountWithoutADedupStatusFileListsItsSetFromTheDatabase) {
  ASSERT_TRUE(fs::remove(statusFile));
  const int port = startDaemon();
  ASSERT_GT(port, 0) << "no port file";
  const auto frames = test::socketClientFrames(
      kAlice, static_cast<std::uint16_t>(port),
      {R"({"type":"PingMessage","data":{"profileName":"alice","tarselUserName":"a@x.com"}})",
       R"({"type":"BackupRestore","data":{"JobType":"IntBackup","State":"Start","UserName":"a@x.com","Profile":"alice"}})"},
      "Progress", std::string("Success"), "180");
  ASSERT_TRUE(frames) << traces();
  Value success;
  std::istringstream lines(*frames);
  for (std::string line; std::getline(lines, line);) {
    auto message = Value::fromJson(line);
    if (message && message->stringFor("type") == "Progress" && message->stringFor("State") == "Success") success = *message;
  }
  const Value* data = success.get("data");
  ASSERT_TRUE(data) << *frames;
  EXPECT_EQ(data->stringFor("succesFileCount"), std::to_string(sources.size())) << *frames << traces();
  EXPECT_EQ(data->stringFor("failureFileCount"), "0");
  for (const auto& source : sources)
    EXPECT_EQ(readAll(kovra->serverRoot() + "/" + kAccount + "/home/Mac1" + source), readAll(source)) << source;
  // The files came from the account's backup database: the walk recorded
  // every file of the set there (the disk-walk flow writes none).
  std::string database;
  std::error_code ec;
  std::string seen;
  for (fs::recursive_directory_iterator it(root.path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".mv") seen += it->path().string() + "\n";
    if (it->path().filename() == std::string(kAccount) + ".mv") database = it->path().string();
  }
  ASSERT_FALSE(database.empty()) << seen;
  const std::string stored = readAll(database) + readAll(database + "-wal");
  for (const auto& source : sources)
    EXPECT_NE(stored.find(fs::path(source).filename().string()), std::string::npos) << source;
}

}  // namespace
}  // namespace tarsel
