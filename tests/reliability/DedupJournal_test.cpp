// A de-duplicating account's backup by the built TarselDaemon, with
// continuous protection on: a file written while the backup runs waits in the
// account's change journal and is backed up after that backup; a restart of
// the daemon keeps the account's backed-up rows as they are (it does not make
// the whole set pending again).

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "tests/reliability/DaemonSandbox.h"

namespace tarsel {
namespace {

using test::DaemonSandbox;
using test::eventually;
namespace fs = std::filesystem;

constexpr std::uint64_t kSeed = 7;
constexpr int kFiles = 12;

// The rows of a backup database table as text, keyed by their first column.
std::map<std::string, std::string> rowsOf(const std::string& path, const std::string& sql) {
  std::map<std::string, std::string> out;
  if (!fs::exists(path)) return out;
  DatabaseHandle db(path, test::realClock());
  const std::string key = DatabaseKeySetting::databaseKey();
  char header[16] = {};
  std::ifstream(path, std::ios::binary).read(header, sizeof header);
  const bool plain = std::string(header, 16) == std::string("SQLite format 3\0", 16);
  if (!db.openWithFlags(DatabaseHandle::kOpenReadOnly, plain || fs::file_size(path) == 0 ? nullptr : &key)) return out;
  ResultSet rs = db.executeQuery(sql);
  while (rs.next()) out[rs.text(0)] = rs.text(1);
  return out;
}

class DedupJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    s = std::make_unique<DaemonSandbox>(kSeed, kFiles);
    // A de-duplicating account (its login details say so) fed from its
    // backup database, its set walked in order, continuous protection on in
    // real time.
    (void)writePlistFile(s->support + "/LoginDetails.plist",
                         Value::makeDictionary({{"isVexlo", Value(true)},
                                                {"dedup", Value("on")},
                                                {"Username", Value(DaemonSandbox::kAccount)},
                                                {"TarselUsername", Value(DaemonSandbox::kAccount)},
                                                {"Password", Value("crash-test-password")},
                                                {"serverName", Value("backup.example")}}));
    (void)writePlistFile(s->support + "/UserStatusForDedup.plist",
                         Value::makeDictionary({{"EnumerationStatus", Value("1")}}));
    (void)writePlistFile(s->support + "/DedupBackupsetOrder.plist",
                         Value::makeDictionary({{"0", Value(s->tree->top())}}));
    for (const auto& e : fs::recursive_directory_iterator(s->support)) (void)::lchown(e.path().c_str(), 1000, 1000);
    // The account is bound to alice's profile, as a confirmed sign-in leaves
    // it (the sandbox has no account service): the daemon reads the
    // account's settings only from the folder of the user it is bound to.
    (void)writePlistFile(s->root.at("var/lib/tarsel/ProfileAccounts.plist"),
                         Value::makeDictionary({{DaemonSandbox::kProfile,
                                                 Value::makeDictionary({{"account", Value(DaemonSandbox::kAccount)},
                                                                        {"credential", Value("d")},
                                                                        {"confirmed", Value(true)}})}}),
                         PlistFormat::Xml, 0600);
    // alice's continuous-protection settings, where her monitor keeps them.
    const std::string cdpFolder = s->root.at(std::string("var/lib/tarsel/user-state/") + DaemonSandbox::kProfile);
    fs::create_directories(cdpFolder);
    const std::string cdpState = cdpFolder + "/" + DaemonSandbox::kAccount + "-CDP.plist";
    (void)writePlistFile(cdpState, Value::makeDictionary({{"Enabled", Value("1")},
                                                          {"Frequency", Value("1")},
                                                          {"Username", Value(DaemonSandbox::kAccount)}}));
    (void)::chown(cdpFolder.c_str(), 1000, 1000);
    (void)::chown(cdpState.c_str(), 1000, 1000);
    (void)::chmod(cdpState.c_str(), 0600);
    // alice's engine marks its pause there and waits for the go.
    hold = s->root.at("world/hold");
    fs::create_directories(hold);
    (void)::chown(hold.c_str(), 1000, 1000);
  }

  void startAndSignIn(const std::string& faults) {
    s->startDaemon(faults);
    port = s->waitForPort();
    ASSERT_GT(port, 0) << s->allTraces();
    connection = std::make_unique<test::DaemonConnection>(port);
    ASSERT_TRUE(connection->isOpen());
    const std::string names = std::string("\"profileName\":\"") + DaemonSandbox::kProfile + "\"";
    ASSERT_TRUE(connection->send(std::string("{\"type\":\"PingFromMonitor\",\"data\":{") + names +
                                 ",\"tarselUserName\":\"" + DaemonSandbox::kAccount + "\"}}"));
    ASSERT_TRUE(connection->send(std::string("{\"type\":\"NormalLogin\",\"data\":{\"tarselUserName\":\"") +
                                 DaemonSandbox::kAccount + "\"," + names + ",\"userType\":1,\"dedup_enabled\":true}}"));
  }
  // Ends the daemon as the service manager does (SIGTERM), waiting for it.
  void stopDaemon() {
    const pid_t pid = s->daemonPid();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(eventually(
        [&] {
          const std::string stat = test::readWhole("/proc/" + std::to_string(pid) + "/stat");
          const auto close = stat.rfind(')');
          return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
        },
        std::chrono::seconds(60)))
        << "the daemon did not end on SIGTERM";
    s->killDaemon();  // reaps it and whatever of its group is left
  }

  std::string databaseFolder() const {
    return s->home + "/.local/share/tarsel/Databases/Dedup/" + DaemonSandbox::kAccount + "/";
  }
  std::string mainDatabase() const { return databaseFolder() + DaemonSandbox::kAccount + ".mv"; }
  std::string journalDatabase() const { return databaseFolder() + "cdptemp_" + DaemonSandbox::kAccount + ".mv"; }
  // Each file row of the main table: "FILEID BACKUP_STATUS HASH_VALUE" by
  // its quoted folder and name (the checksum pass writes empty text into the
  // file-or-folder column of files).
  std::map<std::string, std::string> fileRows() const {
    return rowsOf(mainDatabase(),
                  "SELECT mvfolder.NAME || mvfile.NAME, mvfile.FILEID || ' ' || mvfile.BACKUP_STATUS || ' ' || "
                  "IFNULL(mvfile.HASH_VALUE, '') FROM mvfile JOIN mvfolder ON mvfile.DIRID = mvfolder.DIRID "
                  "WHERE IFNULL(mvfile.FILE_OR_FOLDER, '') IN ('', 0)");
  }
  // A de-duplicating account's backups go to the module "home" by the
  // source's full path (the device id names the computer, not a folder).
  std::string serverCopy(const std::string& relative) const {
    return s->kovra->serverRoot() + "/" + DaemonSandbox::kAccount + "/home" + s->tree->top() + relative;
  }
  std::vector<std::string> filesNotOnServer() const {
    std::vector<std::string> out;
    for (const auto& f : s->tree->files())
      if (!fs::exists(serverCopy(f)) || test::readWhole(serverCopy(f)) != test::readWhole(s->tree->top() + f))
        out.push_back(f);
    return out;
  }
  std::string dedupTrace() const { return test::readWhole(s->root.at("var/lib/tarsel/logs/DeduplicationTrace.log")); }
  std::string traces() const { return s->allTraces(); }

  std::unique_ptr<DaemonSandbox> s;
  std::unique_ptr<test::DaemonConnection> connection;
  std::string hold;
  int port = 0;
};

TEST_F(DedupJournal, AChangeDuringTheBackupIsJournalledAndBackedUpAfterItAndARestartKeepsTheRows) {
  // Every backup engine waits after reading its list until the test lets it go.
  ASSERT_NO_FATAL_FAILURE(startAndSignIn("pause-after-list=" + hold));
  // The sign-in walks the set into the account's database and, 20 s on,
  // starts continuous protection; then alice asks for a backup.
  ASSERT_TRUE(eventually(
      [&] {
        return s->daemonTrace().find(std::string("Initialize CDPController for user:") + DaemonSandbox::kAccount) !=
                   std::string::npos &&
               test::countOf(dedupTrace(), "CHECKSUM UPDATED") > 0;
      },
      std::chrono::seconds(90)))
      << traces();
  // A de-duplicating account's backup is asked for with server type 1.
  ASSERT_TRUE(connection->send(std::string("{\"type\":\"clientCoreOperation\",\"data\":{\"userName\":\"") +
                               DaemonSandbox::kAccount + "\",\"profileName\":\"" + DaemonSandbox::kProfile +
                               "\",\"operationType\":0,\"operationDetailedType\":0,\"operationStartType\":0,"
                               "\"serverType\":1,\"actionType\":0}}"));
  ASSERT_TRUE(eventually([&] { return fs::exists(hold + "/listed"); }, std::chrono::minutes(2)))
      << "no backup engine started\n"
      << traces();
  ASSERT_TRUE(eventually([&] { return s->jobsFileNamesAJob(); }, std::chrono::seconds(10)));

  // Written while the backup is held: journalled, not merged.
  const std::string written = s->tree->top() + "/written during the backup.txt";
  std::ofstream(written) << "a change made while the backup ran";
  (void)::chown(written.c_str(), 1000, 1000);
  const std::string copy = serverCopy("/written during the backup.txt");
  // The journal keeps a file's path in single quotes.
  const std::string journalKey = "'" + written + "'";
  EXPECT_TRUE(eventually(
      [&] { return rowsOf(journalDatabase(), "SELECT FILE_PATH, UPDATE_TYPE FROM cdp_temp").count(journalKey) > 0; },
      std::chrono::seconds(60)))
      << "not journalled\n"
      << traces();
  for (const auto& [name, row] : fileRows())
    EXPECT_EQ(name.find("written during the backup"), std::string::npos) << "merged into the main table while the backup ran";
  EXPECT_FALSE(fs::exists(copy));

  // The backup ends; the journal is replayed and the file backed up after it.
  std::ofstream(hold + "/go") << "";
  EXPECT_TRUE(
      eventually([&] { return fs::exists(copy) && test::readWhole(copy) == test::readWhole(written); },
                 std::chrono::minutes(3)))
      << s->serverListing() << traces();
  EXPECT_TRUE(
      eventually([&] { return rowsOf(journalDatabase(), "SELECT FILE_PATH, UPDATE_TYPE FROM cdp_temp").empty(); },
                 std::chrono::seconds(60)));
  EXPECT_EQ(test::joined(filesNotOnServer()), "");
  std::map<std::string, std::string> before;
  ASSERT_TRUE(eventually(
      [&] {
        before = fileRows();
        if (before.size() != static_cast<std::size_t>(kFiles) + 1 || s->jobsFileNamesAJob()) return false;
        for (const auto& [name, row] : before)
          if (row.find(" 0 ") == std::string::npos) return false;  // BACKUP_STATUS 0: backed up
        return true;
      },
      std::chrono::minutes(2)))
      << "rows not all backed up:\n"
      <<
      [&] {
        std::string all;
        for (const auto& [name, row] : fileRows()) all += "  " + name + ": " + row + "\n";
        return all;
      }()
      << traces();

  // A restart and a new sign-in: the sign-in walks the set into the table
  // again (the rows may get new ids), and every file keeps its checksum and
  // stays backed up: nothing becomes pending.
  auto statusAndChecksum = [](const std::map<std::string, std::string>& rows) {
    std::map<std::string, std::string> out;
    for (const auto& [name, row] : rows) out[name] = row.substr(row.find(' ') + 1);
    return out;
  };
  const auto kept = statusAndChecksum(before);
  ASSERT_NO_FATAL_FAILURE(stopDaemon());
  ASSERT_NO_FATAL_FAILURE(startAndSignIn(""));
  EXPECT_TRUE(eventually(
      [&] {
        return s->daemonTrace().find(std::string("Initialize CDPController for user:") + DaemonSandbox::kAccount) !=
               std::string::npos;
      },
      std::chrono::seconds(90)));
  // What the start-up's checks, the walk and a following backup may do has
  // time to happen.
  EXPECT_TRUE(eventually([&] { return !s->jobsFileNamesAJob() && statusAndChecksum(fileRows()) == kept; },
                         std::chrono::minutes(2)));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(statusAndChecksum(fileRows()), kept) << traces();
  EXPECT_EQ(test::joined(s->damagedDatabases()), "");
}

}  // namespace
}  // namespace tarsel
