// The records an interactive backup or restore leaves at its start and end:
// the "InProgressLog" frame, the day record in the profile's LOGXML folder,
// the session upload with its record, "BackupTime.txt" and
// "FileCountInfo.plist", the dashboard summary (to the loopback stub of the
// account server), "BackupSuccessTime" and the status notification. Real
// files in a temporary root, a virtual clock in UTC.
#include "daemon/two_engine/controllers/InteractiveSessionLogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "daemon/schedule_logs/logs/ClientOnlineLogController.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/notifications/NotificationCenter.h"
#include "foundation/users/MonitorConnection.h"
#include "foundation/users/UserDS.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/support/StubServer.h"
#include "tests/support/TestPki.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands for a signed-in profile's monitor. What is written to it is dropped, since the tests read
// frames through world.sent() instead. peerUid() answers 1000, the uid that the day-record test
// expects as the owner of the file and its folder.
class QuietConnection final : public MonitorConnection {
 public:
  void writeData(std::string, long) override {}
  std::uint16_t localPort() const override { return 0; }
  std::optional<uid_t> peerUid() const override { return 1000; }
};

// Replaces each occurrence of from, going left to right. from must not be empty: an empty string
// is found at every position, so the loop would not end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // replaced again: "a" to "aa" in "ab" gives "aab" and stops.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Reads an expected text from the data folder of the source tree. A missing file gives an empty
// string and no error of its own, so the comparison using it fails and prints the whole text that
// was produced.
std::string golden(const std::string& name) {
  std::ifstream in(test::sourceDir() + "/tests/daemon/two_engine/data/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test the profile "alice" signed in to the account "acct", a stub account server and
// an observer for posted notices. A test picks a member with logging(), describes a finished run
// with subject(), and then looks at the files under world.root, the requests kept by stub, or the
// frames and notices kept in memory.
class SessionLogs : public ::testing::Test {
 protected:
  // pki writes below world's temporary root, so world has to be declared, and thereby built,
  // before it.
  SessionLogs() : pki(world.root.at("/tmp/pki")) {
    test::StubServer::Options options;
    options.chainFile = pki.server.chainFile;
    options.keyFile = pki.server.keyFile;
    stub = std::make_unique<test::StubServer>(world.root.at("/tmp/stub"), options);
    // The current configuration belongs to the whole process and not to this fixture, which is why
    // the destructor has to take it back.
    WebServiceConfig::setCurrent(
        stub->config(pki.rootFile, pki.rootFile, world.root.at("/var/lib/tarsel/whitelist.plist")));
    UserDS::Services us;
    us.accounts = world.accounts;
    users = std::make_unique<UserDS>(us);
    // One profile is signed in from the start, so a posted frame reaches one monitor unless a test
    // adds another profile, as InProgressLogFrames does with "bob".
    users->addEntryForUser("acct", "alice", std::make_shared<QuietConnection>(), true);
    // The observer runs wherever the notice is posted, so the list is extended under world.mu, the
    // same mutex that guards the recorded frames.
    observer = center.addObserver("logOperationStatus", this, [this](const Value& info) {
      std::lock_guard lock(world.mu);
      notices.push_back(info);
    });
    // Differs on purpose from the computer folder "Alices-Mac": the dashboard tests expect the
    // folder's name as the device, so a summary that took this name would fail them.
    machine->prettyName = "Alice's Mac";
  }
  // Runs before the members are destroyed. The observer captures this and writes to notices, so it
  // has to go first; without the reset, the configuration would still name a stub that no longer
  // exists.
  ~SessionLogs() override {
    center.removeObserver(this);
    WebServiceConfig::setCurrent(std::nullopt);
  }

  // Builds a fresh logging object for one member. It gets plain pointers to the clock, accounts,
  // users and notification center of the fixture, so it must not outlive the test. The tests check
  // files and requests as soon as a call returns, so work given to the threads service has to be
  // finished by then.
  std::shared_ptr<InteractiveSessionLogging> logging(SessionLogMember member) {
    InteractiveSessionLogsServices s;
    s.clock = world.clock.get();
    s.accounts = world.accounts.get();
    s.monitors = std::make_shared<test::LogsWorld::Monitors>(world);
    s.users = users.get();
    s.notifications = &center;
    s.machine = machine;
    s.threads = std::make_shared<test::InlineThreads>();
    return makeInteractiveSessionLogging(member, std::move(s));
  }

  // A run's session-log controller whose uploads land under "server".
  std::shared_ptr<ClientOnlineLogController> runLogs(const std::string& status) {
    SessionLogController::Services s;
    s.clock = world.clock.get();
    s.threads = std::make_shared<test::InlineThreads>();
    // Plays the upload engine: each line of the list file names a file below the source folder,
    // which is copied below "server" plus the request's server path. The result is returned with
    // its default values after the copies; a copy that fails throws.
    s.upload = std::make_shared<test::FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) {
      std::ifstream list(r.listFile);
      std::string line;
      while (std::getline(list, line)) {
        // An empty line must be passed over, because substr(1) on an empty string throws.
        if (line.empty()) continue;
        // Both the server path and the line start with a slash, which is cut off here. Joining an
        // absolute path with fs::path's "/" would discard everything to its left, and the copy
        // would land outside the temporary root.
        const fs::path to = fs::path(world.root.at("server")) / r.serverPath.substr(1) / line.substr(1);
        fs::create_directories(to.parent_path());
        // Plain string concatenation adds no separator, so the source folder has to end with a
        // slash for this path to be right.
        fs::copy_file(r.sourceFolder + line.substr(1), to, fs::copy_options::overwrite_existing);
      }
      return AuxiliaryUploadResult{};
    });
    auto logs = ClientOnlineLogController::make(s);
    // A fixed start, one minute before the virtual clock's first reading of 21:07:03, so records
    // made from it do not depend on when the test runs.
    logs->setOperationStartTime("03-05-2024 21:06:03");
    logs->setOperationStatus(status);
    logs->SetSessionPath(world.root.at("var/lib/tarsel/users/acct/SessionUpload/Int"));
    // This line is looked for later in the uploaded text file, which proves that the run's own
    // messages travel with the record.
    logs->AppendOperationMessage("Backup started");
    return logs;
  }

  // Describes a finished run as the logging object receives it. Tests vary the status and the
  // computer folder here and change single fields afterwards. Each call makes its own log
  // controller, so nothing logged for one subject shows up in another.
  SessionLogSubject subject(const std::string& status, const std::string& computerFolder = "Alices-Mac") {
    SessionLogSubject s;
    s.userName = "acct";
    s.profile = "alice";
    // The password is held encrypted, but the dashboard form is expected to carry the plain
    // "pa&ss=word". The "&" and "=" would split a form field that was not encoded properly.
    s.password = MervoExtension::encryptedString("pa&ss=word");
    s.encodedPassword = "EncodedPwd";
    s.storageServer = "backup.example";
    s.serverAddress = "10.0.0.1";
    s.port = "--port=443";
    s.storageService = true;
    s.userType = 0;
    s.computerFolder = computerFolder;
    s.sessionLogPath = "/home/alice/.local/share/tarsel/SessionLogs/03-05-2024-21-06-03";
    // A number here, while the details dictionary carries its counts as strings; the
    // "InProgressLog" frame is expected to keep it as the number 98.
    s.totalFileCount = 98;
    s.logController = runLogs(status);
    return s;
  }

  // The day file is named by month, day and year, so the records of 5 March 2024 share
  // "03-05-2024.xml".
  std::string dayFile() const { return world.logsFolder() + "/LOGXML/03-05-2024.xml"; }
  // Times are fixed by the virtual clock; the version is the build's.
  std::string masked(const std::string& text) const { return replaced(text, TARSEL_BUNDLE_VERSION, "@VERSION@"); }

  // Members are built in this order and destroyed in reverse. world owns the temporary root, the
  // clock and the accounts that the others use, so it has to stay first.
  test::LogsWorld world;
  test::TestPki pki;
  std::unique_ptr<test::StubServer> stub;
  std::unique_ptr<UserDS> users;
  NotificationCenter center;
  NotificationCenter::ObserverId observer{};
  // Built by its initializer before the constructor body runs, which is why the body can already
  // set its name although it is declared near the end.
  std::shared_ptr<FakeMachineIdentity> machine = std::make_shared<FakeMachineIdentity>();
  std::vector<Value> notices;
};

// The outcome of a backup as the day record gets it. The numbers agree with backupDetails(): 93
// files sent and 3 already present make 96 backed up, and 2 failures bring the total to 98.
SessionInformation backupInformation() {
  SessionInformation info;
  info.opType = "Backup";
  info.totalFileCount = 98;
  info.syncFileCount = 3;
  info.logFilePath = "/home/alice/.local/share/tarsel/SessionLogs/03-05-2024-21-06-03";
  info.duration = "00:01:05";
  info.backupSize = "1.2 MB";
  // Holds the characters that XML must escape. Written raw, they would leave the day file
  // unparsable and unlike the golden text.
  info.alertString = "2 files failed <&>";
  info.totalBackedUpFiles = 96;
  return info;
}

// The counts of the same backup in the form the upload and the dashboard take them: strings
// throughout, with 93 sent, 3 present and 2 failed adding up to 98.
Value backupDetails() {
  return Value::makeDictionary({{"opType", Value("Backup")},
                                {"FileCount", Value("98")},
                                {"SuccessCount", Value("93")},
                                {"SuccessSize", Value("1.2 MB")},
                                {"AlreadyPresent", Value("3")},
                                {"FailureCount", Value("2")},
                                {"totalSize", Value("1.2 MB")}});
}

// The first record of a day begins the file; the second goes in before the
// closing "</records>" and the file stays well-formed. Files are alice's,
// 0644 in 0755 folders.
TEST_F(SessionLogs, DayRecordsBeginTheDayFileAndKeepItWellFormed) {
  auto logs = logging(SessionLogMember::OnlineBackup);
  auto s = subject("Success*");
  // The upload comes before the day record, with 65 seconds between them, and both calls share the
  // log controller held by s. The golden text belongs to this sequence, so changing the order or
  // the advance may change what it is compared with.
  logs->sessionLogsUploadWithOperationsDetails(s, backupDetails());
  world.clock->advance(65s);
  logs->sessionLogInformation(s, backupInformation());

  const std::string first = world.root.readFile(dayFile());
  // rfind with position 0 tests for a prefix: it can match at the very start and nowhere else. The
  // declaration and the root element must open the file once.
  EXPECT_EQ(first.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><records>", 0), 0u) << first;
  EXPECT_EQ(masked(first), golden("session-day-record.xml"));

  SessionInformation restore;
  restore.opType = "Restore";
  restore.totalFileCount = 4;
  // Same subject and same virtual day, so this record has to join the file that the backup began.
  logging(SessionLogMember::Restore)->sessionLogInformation(s, restore);
  const std::string both = world.root.readFile(dayFile());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(both.c_str())) << both;
  std::vector<std::string> optypes;
  // Walks the children of the root element alone, so a record written behind the closing tag would
  // be missing from the list. Backup gives "1" and restore "3", in the order they were written.
  for (auto r : doc.child("records").children("record")) optypes.push_back(r.child_value("optype"));
  EXPECT_EQ(optypes, (std::vector<std::string>{"1", "3"}));
  // The closing tag has 10 characters and a line feed on either side, which makes the 12 compared
  // here.
  EXPECT_EQ(both.substr(both.size() - 12), "\n</records>\n");
  // The restore member leaves out what only backups have.
  EXPECT_STREQ(doc.child("records").last_child().child_value("size"), "");
  // The restore's information has no log path although the subject has one, so the record goes by
  // the information it was given.
  EXPECT_STREQ(doc.child("records").last_child().child_value("logfile"), "No File");

  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link in the file's place would not pass with
  // its target's owner and mode. The mask 0777 leaves the file type out of the comparison.
  ASSERT_EQ(::lstat(world.root.at(dayFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it names her files: hers alone
  ASSERT_EQ(::lstat(world.root.at(world.logsFolder() + "/LOGXML").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The upload record, the end time and the counts; the dashboard hears of a
// "Success*" backup as "C"; "_MAC" leaves the computer folder everywhere.
TEST_F(SessionLogs, UploadRecordAndDashboardOfAnOnlineBackup) {
  auto logs = logging(SessionLogMember::OnlineBackup);
  // The virtual clock starts at 21:07:03, so 65 seconds later it reads 21:08:08. That moment
  // appears in the uploaded names, "BackupTime.txt" and the dashboard's date.
  world.clock->advance(65s);
  logs->sessionLogsUploadWithOperationsDetails(subject("Success*", "Alices-Mac_MAC"), backupDetails());

  const std::string server = "server/backup_restore_logs_do_not_delete/Alices-Mac/";
  ASSERT_TRUE(world.root.exists(server + "03-05-2024_03052024210808.xml"))
      << [&] {
           // Lists what did arrive, so that a wrong file name can be seen in the failure message.
           std::string all;
           // The check is needed because the directory iterator throws when nothing was uploaded
           // and the folder does not exist.
           if (world.root.exists("server"))
             for (const auto& e : fs::recursive_directory_iterator(world.root.at("server"))) all += e.path().string() + "\n";
           return all;
         }();
  // The name joins the day and the moment of the upload: "03-05-2024", an underscore, then
  // 03052024 and 210808. The text log uses the same stem below "log/".
  const std::string uploaded = masked(world.root.readFile(server + "03-05-2024_03052024210808.xml"));
  EXPECT_EQ(uploaded, golden("session-upload-record.xml"));
  EXPECT_NE(world.root.readFile(server + "log/03-05-2024_03052024210808.txt").find("Backup started"), std::string::npos);
  const std::string folder = "var/lib/tarsel/users/acct/SessionUpload/Alices-Mac/";
  // The same moment on a 12-hour clock: 21:08:08 becomes 09:08:08 PM.
  EXPECT_EQ(world.root.readFile(folder + "BackupTime.txt"), "03/05/2024 09:08:08 PM");
  auto counts = readPlistFile(world.root.at(folder + "FileCountInfo.plist"));
  ASSERT_TRUE(counts.isOk());
  // The details are stored as they came, strings included, with no key added or dropped.
  EXPECT_EQ(counts.value(), backupDetails());

  const auto summaries = stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi");
  ASSERT_EQ(summaries.size(), 1u);
  // The whole form is compared, so an extra or missing field fails too. FileCount, SuccessCount,
  // FailureCount and AlreadyPresent become the four count fields, 98, 93, 2 and 3, and the device
  // name is the computer folder without "_MAC".
  EXPECT_EQ(*summaries[0].get("form"), Value::makeDictionary({{"username", Value("acct")},
                                                              {"password", Value("pa&ss=word")},
                                                              {"device_type", Value("2")},
                                                              {"backup_status", Value("C")},
                                                              {"backup_type", Value("1")},
                                                              {"backup_quota", Value("1.2 MB")},
                                                              {"backup_date", Value("2024-03-05 21:08:08")},
                                                              {"device_name", Value("Alices-Mac")},
                                                              {"backup_file_count", Value("98")},
                                                              {"backup_success_file_count", Value("93")},
                                                              {"backup_failure_file_count", Value("2")},
                                                              {"existing_file_count", Value("3")}}));
}

// The computer folder as the account keeps it begins with "/": the session
// log still reaches the account's log folder and the dashboard its device;
// a folder that is not one name reaches neither.
TEST_F(SessionLogs, TheComputerFolderAsTheAccountKeepsIt) {
  struct Case {
    const char* computerFolder;
    const char* device;  // nullptr: nothing uploaded, no summary
  } cases[] = {
      {"Alices-Mac", "Alices-Mac"},
      {"/Alices-Mac", "Alices-Mac"},
      {"/Alices-Mac_MAC", "Alices-Mac"},
      {"/../Alices-Mac", nullptr},
      {"/a/b", nullptr},
      {"", nullptr},
  };
  // The stub keeps its requests for the whole test, so the cases compare a running total and not a
  // count of their own.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // Clears the uploads of the case before; otherwise its folder would make a refused name look
    // uploaded.
    fs::remove_all(world.root.at("server"));
    logging(SessionLogMember::OnlineBackup)
        ->sessionLogsUploadWithOperationsDetails(subject("Success", c.computerFolder), backupDetails());
    const auto summaries = stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi");
    EXPECT_EQ(world.root.exists("server/backup_restore_logs_do_not_delete/Alices-Mac"), c.device != nullptr)
        << c.computerFolder;
    // For a refused folder the total has to stay where it was: the summary is left out altogether,
    // not sent with an empty device.
    if (!c.device) {
      EXPECT_EQ(summaries.size(), sent) << c.computerFolder;
      continue;
    }
    ASSERT_EQ(summaries.size(), ++sent) << c.computerFolder;
    EXPECT_EQ(summaries.back().get("form")->stringFor("device_name"), c.device) << c.computerFolder;
    EXPECT_TRUE(world.root.exists("var/lib/tarsel/users/acct/SessionUpload/Alices-Mac/BackupTime.txt"))
        << c.computerFolder;
  }
}

// Which ends reach the dashboard and the account's log folder.
TEST_F(SessionLogs, DashboardOnlyForStorageServiceBackupsWithFiles) {
  // Each row changes one condition of the first, which has everything a summary needs. The upload
  // follows its own rule: it happens without files or storage service, but not for local
  // operations.
  struct Case {
    const char* name;
    SessionLogMember member;
    std::string opType;
    bool storageService;
    const char* fileCount;
    std::size_t summaries;
    bool uploaded;
  } cases[] = {
      {"online backup", SessionLogMember::OnlineBackup, "Backup", true, "5", 1, true},
      {"no files considered", SessionLogMember::OnlineBackup, "Backup", true, "0", 0, true},
      {"not the storage service", SessionLogMember::OnlineBackup, "Backup", false, "5", 0, true},
      {"local backup", SessionLogMember::LocalBackup, "Local Backup", true, "5", 0, false},
      {"restore", SessionLogMember::Restore, "Restore", true, "5", 0, true},
      {"local restore", SessionLogMember::Restore, "Local Restore", true, "5", 0, false},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    fs::remove_all(world.root.at("server"));
    auto s = subject("Success");
    s.storageService = c.storageService;
    // The operation type comes with the details and matters besides the member: the restore member
    // uploads for "Restore" but not for "Local Restore". FileCount "0" stops the summary although
    // the subject's own total is 98.
    Value d = Value::makeDictionary({{"opType", Value(c.opType)}, {"FileCount", Value(c.fileCount)}});
    logging(c.member)->sessionLogsUploadWithOperationsDetails(s, d);
    sent += c.summaries;
    EXPECT_EQ(stub->requestsTo("/cgi-bin/tarsel_backup_summary.cgi").size(), sent) << c.name;
    EXPECT_EQ(world.root.exists("server/backup_restore_logs_do_not_delete/Alices-Mac"), c.uploaded) << c.name;
  }
}

// "BackupSuccessTime" only after a successful online backup, and only in a
// record that already exists.
TEST_F(SessionLogs, SuccessfulOnlineBackupStampsTheSuccessTime) {
  // The record exists beforehand with a key of its own, so the test can tell an added time from a
  // rewritten file.
  const std::string record = "var/lib/tarsel/users/acct/BackupFailCount.plist";
  world.root.writeFile(record, "<plist version=\"1.0\"><dict><key>BackuoFailCount</key><integer>2</integer></dict></plist>");
  // With no files considered there is no dashboard summary, yet the success time is still
  // expected: the two do not depend on each other.
  auto details = Value::makeDictionary({{"opType", Value("Backup")}, {"FileCount", Value("0")}});
  // Neither a successful local backup nor a failed online one may stamp the record. Both run
  // before the check, so one look at the file covers them.
  logging(SessionLogMember::LocalBackup)->sessionLogsUploadWithOperationsDetails(subject("Success"), details);
  logging(SessionLogMember::OnlineBackup)->sessionLogsUploadWithOperationsDetails(subject("Failure"), details);
  auto unchanged = readPlistFile(world.root.at(record));
  ASSERT_TRUE(unchanged.isOk());
  EXPECT_FALSE(unchanged.value().contains("BackupSuccessTime"));

  logging(SessionLogMember::OnlineBackup)->sessionLogsUploadWithOperationsDetails(subject("Success"), details);
  auto stamped = readPlistFile(world.root.at(record));
  ASSERT_TRUE(stamped.isOk());
  EXPECT_TRUE(stamped.value().contains("BackupSuccessTime"));
  // The stamp is added to the record and the failure count beside it stays 2. The key is spelled
  // as the record stores it.
  EXPECT_EQ(stamped.value().get("BackuoFailCount")->asInteger(), 2);
}

// "InProgressLog" to the monitor of every profile signed in to the account.
TEST_F(SessionLogs, InProgressLogFrames) {
  // A second profile of the same account. The call below names alice's subject, but the frame has
  // to reach both monitors.
  users->addEntryForUser("acct", "bob", std::make_shared<QuietConnection>(), true);
  auto s = subject("Success");
  // The duration comes from the two times passed in and not from the clock: 21:07:08 less 21:06:03
  // is 00:01:05.
  logging(SessionLogMember::OnlineBackup)
      ->postLogNotification(s, "Backup", "BackupOperationDidStartSuccessfully", "In progress", "03-05-2024 21:06:03", "03-05-2024 21:07:08");
  auto frames = world.sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].to, "monitor:alice");
  EXPECT_EQ(frames[1].to, "monitor:bob");
  EXPECT_EQ(frames[0].message.stringFor("type"), "InProgressLog");
  // Points into the frames held by this test, so it is valid as long as that local list is.
  const Value* data = frames[0].message.get("data");
  ASSERT_TRUE(data);
  // TotalFileCount is a number and SyncFileCount the string "0"; the comparison covers the types
  // as well. The "logfile" value is the date part of the session log's name.
  EXPECT_EQ(*data, Value::makeDictionary({{"opType", Value("Backup")},
                                          {"Status", Value("In progress")},
                                          {"TotalFileCount", Value(98)},
                                          {"SyncFileCount", Value("0")},
                                          {"StartTime", Value("03-05-2024 21:06:03")},
                                          {"logFilePath", Value(s.sessionLogPath)},
                                          {"logfile", Value("03-05-2024")},
                                          {"duration", Value("00:01:05")},
                                          {"username", Value("acct")}}));
}

// Takes the log's date from its path and the duration from the end text. An end that is not in the
// "03-05-2024 21:07:08" form gives dashes in place of a duration and does not stop the frame.
TEST_F(SessionLogs, InProgressLogFieldsByMemberAndEndText) {
  // For the two log fields, no value means that the key is absent, while an empty string means it
  // is present and empty. Without a log, the backup members leave the keys out and the restore
  // member sends them empty. In the first row the date comes from the path, without the spaces
  // around it, and not from the start time.
  struct Case {
    const char* name;
    SessionLogMember member;
    std::string path;
    std::string end;
    std::optional<std::string> logfile, logFilePath;
    std::string duration;
  } cases[] = {
      {"dated session log", SessionLogMember::OnlineBackup, "/x/ 12-31-2024 -23-59-59", "03-05-2024 21:07:08",
       "12-31-2024", "/x/ 12-31-2024 -23-59-59", "00:01:05"},
      {"wall time as the end", SessionLogMember::OnlineBackup, "/x/03-05-2024-21-06-03", "Mar 05, 2024 09:07:08 PM",
       "03-05-2024", "/x/03-05-2024-21-06-03", "--:--:--"},
      {"no end", SessionLogMember::LocalBackup, "", "--:--:----", std::nullopt, std::nullopt, "--:--:--"},
      {"online without a log", SessionLogMember::OnlineBackup, "", "03-05-2024 21:07:08", std::nullopt, std::nullopt,
       "00:01:05"},
      {"restore without a log", SessionLogMember::Restore, "", "03-05-2024 21:07:08", "", "", "00:01:05"},
  };
  for (const auto& c : cases) {
    {
      // The frames are cleared under their mutex. The inner block ends the lock before the call
      // below posts new frames.
      std::lock_guard lock(world.mu);
      world.frames.clear();
    }
    auto s = subject("Success");
    s.sessionLogPath = c.path;
    logging(c.member)->postLogNotification(s, "Backup", "BackupOperationDidFinishSuccesfully", "Success",
                                           "03-05-2024 21:06:03", c.end);
    auto frames = world.sent();
    ASSERT_EQ(frames.size(), 1u) << c.name;
    const Value& data = *frames[0].message.get("data");
    // Keeps an absent key apart from an empty one, which reading the string alone would not show.
    auto field = [&](const char* key) -> std::optional<std::string> {
      return data.contains(key) ? std::optional<std::string>(data.stringFor(key)) : std::nullopt;
    };
    EXPECT_EQ(field("logfile"), c.logfile) << c.name;
    EXPECT_EQ(field("logFilePath"), c.logFilePath) << c.name;
    EXPECT_EQ(data.stringFor("duration"), c.duration) << c.name;
  }
}

// "logOperationStatus" of a backup's end: the code and the member's suffix.
TEST_F(SessionLogs, StatusNotificationCodes) {
  // The first digit is 0 for success, 1 for failure and 2 for a cancel; the second is 0 for the
  // online member and 1 for the local one. A cancel arrives with success set and is told by its
  // exact text, so "Some other text" stays 0_0. The forced cancel counts as a cancel online (2_0)
  // but not locally (0_1).
  struct Case {
    SessionLogMember member;
    std::optional<std::string> text;
    bool success;
    std::optional<std::string> status;  // none: nothing posted
    std::optional<std::string> alert;
  } cases[] = {
      {SessionLogMember::OnlineBackup, std::nullopt, true, "0_0", std::nullopt},
      {SessionLogMember::OnlineBackup, "Backup operation cancelled by the user", true, "2_0", std::nullopt},
      {SessionLogMember::OnlineBackup, "Backup operation cancelled since backup set is changed during on going backup",
       true, "2_0", std::nullopt},
      {SessionLogMember::OnlineBackup, "Backup operation cancelled force fully", true, "2_0", std::nullopt},
      {SessionLogMember::OnlineBackup, "Some other text", true, "0_0", std::nullopt},
      {SessionLogMember::OnlineBackup, "Quota exceeded", false, "1_0", "Quota exceeded"},
      {SessionLogMember::OnlineBackup, std::nullopt, false, "1_0", std::nullopt},
      {SessionLogMember::LocalBackup, "Backup operation cancelled by the user", true, "2_1", std::nullopt},
      {SessionLogMember::LocalBackup, "Backup operation cancelled force fully", true, "0_1", std::nullopt},
      {SessionLogMember::LocalBackup, "Drive full", false, "1_1", "Drive full"},
      {SessionLogMember::Restore, std::nullopt, true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    notices.clear();
    logging(c.member)->sendBackupStatusNotification(subject("Success"), c.text, c.success);
    // The restore member posts no backup status at all, so an empty list is the expected result.
    if (!c.status) {
      EXPECT_TRUE(notices.empty());
      continue;
    }
    ASSERT_EQ(notices.size(), 1u);
    Value data = Value::makeDictionary({{"Status", Value(*c.status)}});
    // The text is passed on as an alert for failures alone; a cancel's text decides the code and
    // is then dropped. A failure without text leaves the key out.
    if (c.alert) data.set("AlertString", Value(*c.alert));
    EXPECT_EQ(notices[0], Value::makeDictionary({{"UserName", Value("acct")},
                                                 {"ProfileName", Value("alice")},
                                                 {"Type", Value("BackupStatus")},
                                                 {"Data", data}}))
        << c.text.value_or("(none)");
  }
}

// The restore member, which posts no backup status, does post this notice. It has no "Data" entry,
// and the comparison of the whole dictionary would catch one.
TEST_F(SessionLogs, LastActivityNoticeNamesTheAccountAndProfile) {
  notices.clear();
  logging(SessionLogMember::Restore)->sendLastActivityStatusNotification(subject("Success"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], Value::makeDictionary({{"UserName", Value("acct")},
                                               {"ProfileName", Value("alice")},
                                               {"Type", Value("LastActivity")}}));
}

}  // namespace
}  // namespace tarsel
