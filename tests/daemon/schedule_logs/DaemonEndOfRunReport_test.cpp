// The clean-up's report steps after a cancelled scheduled backup: one session
// record per daemon process (day file, upload, count file, notices), the
// closing summary, the log-out line and the power-off after scheduled jobs.
#include "daemon/schedule_logs/reports/DaemonEndOfRunReport.h"

#include <gtest/gtest.h>

#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/users/ClientUser.h"
#include "foundation/users/UserDS.h"
#include "foundation/values/Plist.h"
#include "platform/power/FakePowerControl.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/daemon/schedule_logs/SessionUploadWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// The fixture stands in for the daemon around one report. It builds a shared session-log
// controller with a fake upload that copies files under "server" in the temporary root, and it
// listens on its own notification center. A test builds it over a LogsWorld, may change its flags,
// makes a report and calls runCleanup, then reads back day files, upload lists, notices, monitor
// messages and power requests. The world is held by reference and its clock by raw pointer, so the
// world must be declared before the fixture and outlive it.
struct Cleanup {
  explicit Cleanup(test::LogsWorld& w) : world(w), power(std::make_shared<FakePowerControl>(*w.clock)) {
    SessionLogController::Services s;
    s.clock = world.clock.get();
    s.threads = std::make_shared<test::InlineThreads>();
    // The callback captures this, so the fixture has to stay at the address where it was built. It
    // keeps the raw text of every list file, which lets a test count the uploads and see exactly
    // what was listed.
    s.upload = std::make_shared<test::FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) {
      // The request carries a full path while readFile takes one relative to the temporary root,
      // so the root's length is cut from the front.
      lists.push_back(world.root.readFile(r.listFile.substr(world.root.path().size())));
      // The braces make a list of one element, so the whole text of the list file is taken as one
      // path. This fits a list that names a single file and has no line end.
      for (const auto& line : {lists.back()}) {
        const auto name = line.substr(line.find_last_of('/') + 1);
        // The leading slashes must go: joining an fs::path with an absolute right-hand side drops
        // the left side, and the copy would land outside "server".
        const fs::path to = fs::path(world.root.at("server")) / r.serverPath.substr(1) / line.substr(1);
        fs::create_directories(to.parent_path());
        // Source folder and name are joined as plain strings, so the folder has to end in a slash.
        // Without overwrite_existing a second upload of the same name would throw.
        fs::copy_file(r.sourceFolder + line.substr(1), to, fs::copy_options::overwrite_existing);
        (void)name;
      }
      return AuxiliaryUploadResult{};
    });
    shared = OnlineLogController::make(s);
    // The observer is registered under this, the same key the destructor hands to removeObserver.
    center.addObserver("logOperationStatus", this, [this](const Value& v) { notices.push_back(v); });
  }
  ~Cleanup() { center.removeObserver(this); }

  // The daemon and its scheduler as the report sees them, read from the
  // fixture's fields when asked.
  class Daemon final : public DaemonStateService, public ScheduledJobStateService, public MonitorLogMessageService {
   public:
    // One object fills three service roles. It keeps a reference to the fixture and no copies of
    // the flags, so a test can still set jobRunning or cdpRunning after construction.
    explicit Daemon(Cleanup& c) : c_(c) {}
    // Account and profile differ on purpose of the checks: "acct" must show up in the record's
    // user name, "alice" in the notice's ProfileName, and a mix-up of the two fails a test.
    std::string accountUserName() const override { return "acct"; }
    std::string currentProfile() const override { return "alice"; }
    bool isVexloUser() const override { return c_.vexloUser; }
    bool isCDPBackupRunning() const override { return c_.cdpRunning; }
    std::optional<Clock::WallTime> currentConsideredScheduleTime() const override { return std::nullopt; }
    bool isScheduledJobRunning() const override { return c_.jobRunning; }
    // Only the second argument is kept; the expected message is a time such as "Mar 05, 2024
    // 09:07:03 PM".
    void postLogMsgToMonitor(const std::string&, const std::string& end) override {
      c_.monitorMessages.push_back(end);
    }

   private:
    Cleanup& c_;
  };

  DaemonEndOfRunReport make() { return DaemonEndOfRunReport(services()); }
  // Every call makes a new Daemon and new computer facts, but clock, accounts, power control,
  // center and session-log controller are shared by all reports of this fixture. It is separate
  // from make() so that a test can add a registry before it builds the report.
  DaemonEndOfRunReport::Services services() {
    DaemonEndOfRunReport::Services e;
    e.clock = world.clock.get();
    e.accounts = world.accounts;
    auto daemon = std::make_shared<Daemon>(*this);
    e.daemonState = daemon;
    e.scheduledJob = daemon;
    e.monitorLog = daemon;
    auto computer = std::make_shared<test::FakeComputerFacts>();
    // The three names differ so that the tests can tell which one was used. The record's "Computer
    // Name" shows folderName, "alice-mac", while the upload folder comes from currentName:
    // "Alice's Studio (2)" turns into "AlicesStudio", without the apostrophe, the space and the
    // bracketed number.
    computer->console = "alice";
    computer->folderName = "alice-mac";
    computer->currentName = "Alice's Studio (2)";
    e.computer = computer;
    e.power = power;
    e.center = &center;
    e.sessionLogs = shared.get();
    return e;
  }
  // The four steps run in the order of a real clean-up. The power-off is last, so that the record,
  // its upload and the log lines are written before the machine would go down.
  void runCleanup(DaemonEndOfRunReport& r) {
    r.sendNotificationReports(DaemonEndOfRunReport::kCancelledStatus);
    r.logFileTransferCounts();
    r.logoutStr();
    r.checkForSystemShutdown();
  }
  // The day file lives in the home of the profile alice and is named month-day-year; the upload
  // folder below belongs to the account instead.
  std::string dayFile() const { return "home/alice/.local/share/tarsel/SessionLogsNew/LOGXML/03-05-2024.xml"; }
  std::string uploadFolder() const { return "var/lib/tarsel/users/acct/SessionUpload/AlicesStudio/"; }
  // Requests of another kind add false, which is zero, so just the power-offs are counted.
  std::size_t powerOffs() const {
    std::size_t n = 0;
    for (const auto& r : power->requests()) n += r.kind == FakePowerControl::Request::PowerOff;
    return n;
  }

  test::LogsWorld& world;
  std::shared_ptr<FakePowerControl> power;
  std::shared_ptr<OnlineLogController> shared;
  NotificationCenter center;
  std::vector<Value> notices;
  std::vector<std::string> lists, monitorMessages;
  // With these defaults a scheduled job ran and no continuous backup is active, so the account's
  // own setting alone decides about the power-off.
  bool jobRunning = true, cdpRunning = false, vexloUser = false;
};

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(DaemonEndOfRunReport, ACancelWritesOneSessionRecordAndNoSecond) {
  test::LogsWorld world;
  Cleanup c(world);
  auto report = c.make();
  c.runCleanup(report);
  c.runCleanup(report);  // a second clean-up of the same process

  const std::string day = world.root.readFile(c.dayFile());
  EXPECT_EQ(count(day, "<record>"), 1u) << day;
  EXPECT_EQ(day.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u);
  EXPECT_TRUE(day.ends_with("\n</records>\n"));
  // No file was handled, so the counts are zero and status and duration hold dashes. The time is
  // the test clock's 21:07:03 in twelve-hour form.
  for (const char* part : {"<status>--</status>", "<optype>2</optype>", "<duration>--:--:--</duration>",
                           "<files>0</files>", "<filesinsync>0</filesinsync>", "<size>0</size>",
                           "<backedupfiles>0</backedupfiles>", "<alert> The scheduled backup has been cancelled.</alert>",
                           "<datetime>Mar 05, 2024 09:07:03 PM</datetime>", "<lpath><![CDATA[No File]]></lpath>",
                           "Ref : Username - acct!!!", "Computer Name : alice-mac!!!"})
    EXPECT_NE(day.find(part), std::string::npos) << part;

  // Two clean-ups ran, yet one list was uploaded. The assertion stops the test before lists[0] is
  // read from an empty vector.
  ASSERT_EQ(c.lists.size(), 1u);
  // The name joins the day, 03-05-2024, and the moment of writing, 03052024210703, which is month,
  // day, year and then 21:07:03.
  EXPECT_EQ(c.lists[0], "/AlicesStudio/03-05-2024_03052024210703.xml");
  const std::string uploaded =
      world.root.readFile("server/backup_restore_logs_do_not_delete/AlicesStudio/03-05-2024_03052024210703.xml");
  EXPECT_EQ(count(uploaded, "<record>"), 1u);
  EXPECT_EQ(world.root.readFile(c.uploadFolder() + "BackupTime.txt"), "03/05/2024 09:07:03 PM");
  auto counts = readPlistFile(world.root.at(c.uploadFolder() + "FileCountInfo.plist"));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->stringFor("FileCount"), "0");

  ASSERT_EQ(c.notices.size(), 1u);
  EXPECT_EQ(c.notices[0].stringFor("ProfileName"), "alice");
  EXPECT_EQ(c.notices[0].get("Data")->stringFor("Status"), "1_0");
  EXPECT_EQ(c.notices[0].get("Data")->stringFor("AlertString"), DaemonEndOfRunReport::kCancelledStatus);
  EXPECT_EQ(c.monitorMessages, (std::vector<std::string>{"Mar 05, 2024 09:07:03 PM"}));

  // Both clean-ups wrote to this one session log, so a count of one shows that the second added
  // neither a summary nor a log-out line.
  const std::string session = world.root.readFile("var/lib/tarsel/logs/ScheduledBackupSession.log");
  EXPECT_EQ(count(session, "Files considered for backup: 0 "), 1u) << session;
  EXPECT_EQ(count(session, "acct has logged out"), 1u);
}

// An account backing up several computers keeps this computer's records in
// the folder of its multiple-computer name, not in one made from the
// computer's name.
TEST(DaemonEndOfRunReport, ACancelOfAMultipleComputerAccountUploadsToItsFolderName) {
  test::LogsWorld world;
  // The entry is keyed by the account's user name. Its folder name "Office_MAC" gives the folder
  // "Office": the ending is dropped.
  world.root.writeFile("var/lib/tarsel/MultiplePCState.plist",
                       "<plist version=\"1.0\"><dict><key>acct</key><dict><key>EnableMultipleMacBackupKey</key>"
                       "<string>1</string><key>MultipleMacFolderName</key><string>Office_MAC</string></dict></dict></plist>");
  Cleanup c(world);
  auto report = c.make();
  c.runCleanup(report);
  ASSERT_EQ(c.lists.size(), 1u);
  EXPECT_EQ(c.lists[0], "/Office/03-05-2024_03052024210703.xml");
  EXPECT_TRUE(world.root.exists("var/lib/tarsel/users/acct/SessionUpload/Office/FileCountInfo.plist"));
  // The folder derived from the computer's name must stay without counts; otherwise the account's
  // records would be split over two places.
  EXPECT_FALSE(world.root.exists(c.uploadFolder() + "FileCountInfo.plist"));
}

TEST(DaemonEndOfRunReport, TheRecordGoesBeforeTheLastRecordsEndOfAnExistingDayFile) {
  test::LogsWorld world;
  // The old record has no status element, so "<status>--</status>" further down can only come from
  // the new one.
  world.writeAliceFile(".local/share/tarsel/SessionLogsNew/LOGXML/03-05-2024.xml",
                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><records>\n<record><uname>acct</uname></record>\n"
                       "</records>\n");
  Cleanup c(world);
  auto report = c.make();
  c.runCleanup(report);
  const std::string day = world.root.readFile(c.dayFile());
  EXPECT_EQ(count(day, "<record>"), 2u) << day;
  // If the old record had been lost, the first find would give npos, the largest value, and the
  // comparison would fail.
  EXPECT_LT(day.find("<uname>acct</uname></record>"), day.find("<status>--</status>"));
  EXPECT_TRUE(day.ends_with("\n</records>\n"));
}

TEST(DaemonEndOfRunReport, WithTheNoUploadMarkerOnlyTheDayFileIsWritten) {
  test::LogsWorld world;
  // The marker has to be there before the clean-up runs. It holds back the list, the end time and
  // the counts, while the day file in the profile's home is still written.
  world.root.writeFile("var/lib/tarsel/NoUploads", "");
  Cleanup c(world);
  auto report = c.make();
  c.runCleanup(report);
  EXPECT_TRUE(world.root.exists(c.dayFile()));
  EXPECT_TRUE(c.lists.empty());
  EXPECT_FALSE(world.root.exists(c.uploadFolder() + "BackupTime.txt"));
  EXPECT_FALSE(world.root.exists(c.uploadFolder() + "FileCountInfo.plist"));
}

// Only the first row powers off. Each other row breaks one condition: no scheduled job ran, the
// setting is false, the setting is missing, or a continuous backup is running.
TEST(DaemonEndOfRunReport, PowerOffOnlyWhenAskedForAndAScheduledJobRan) {
  struct Case {
    const char* setting;  // member of the account in the per-user defaults
    bool jobRunning;
    bool cdp;
    bool poweredOff;
  } cases[] = {{"<true/>", true, false, true},
               {"<true/>", false, false, false},
               {"<false/>", true, false, false},
               {nullptr, true, false, false},
               {"<true/>", true, true, false}};
  for (const auto& k : cases) {
    test::LogsWorld world;
    // A null setting writes no file at all, which differs from a stored false. The key's name ends
    // in a space, and that space is part of the key.
    if (k.setting)
      world.writeAliceFile(".local/share/tarsel/appDefaultSettings.plist",
                           std::string("<plist version=\"1.0\"><dict><key>acct</key><dict><key>PowerAfterScheduledJob "
                                       "</key>") + k.setting + "</dict></dict></plist>");
    Cleanup c(world);
    c.jobRunning = k.jobRunning;
    c.cdpRunning = k.cdp;
    auto report = c.make();
    c.runCleanup(report);
    EXPECT_EQ(c.powerOffs(), k.poweredOff ? 1u : 0u) << (k.setting ? k.setting : "none") << k.jobRunning << k.cdp;
    // The flag has to agree with the recorded requests, so a report that asks for no power-off
    // must not claim to be shutting down.
    EXPECT_EQ(report.mIsShuttingDown(), k.poweredOff);
  }
}

// A thumbnail manager as the registry keeps it: counts what it is told.
class CountingThumbnails final : public RegistryObject, public TarselThumbnailManaging {
 public:
  void setMDestinationPath(const std::string&) override {}
  void addToCraeteThumbnail(const std::string&) override {}
  void creatAndUploadResidualThumbnail() override { ++residualCalls; }
  int residualCalls = 0;
};

// The report hands the residual thumbnails to the account's manager in the
// registry, once, for a storage-service account only, and never makes a
// manager for an account that has none.
TEST(DaemonEndOfRunReport, ResidualThumbnailsGoToTheAccountsExistingManagerOnly) {
  struct Case {
    const char* name;
    bool managerExists;
    bool storageService;
    int residualCalls;
  } cases[] = {{"the account's manager, storage service", true, true, 1},
               {"no manager: none is made", false, true, 0},
               {"not a storage-service account", true, false, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::LogsWorld world;
    Cleanup c(world);
    // The report gets the registry as a raw pointer, so it is declared first and is destroyed
    // after the report.
    UserDS registry(UserDS::Services{});
    int made = 0;
    RegistryFactories factories;
    // The factory counts its calls through a reference to made, which shows if the report ever
    // causes a manager to be created.
    factories.thumbnailManager = [&made](const ClientUser&) {
      ++made;
      return std::make_shared<CountingThumbnails>();
    };
    registry.setFactories(factories);
    std::shared_ptr<CountingThumbnails> manager;
    if (k.managerExists) {
      ClientUser user;
      user.setUserName("acct");
      // Asking the registry for the user's controller puts a manager in place. The cast gives back
      // the counting type and would be null for any other object.
      manager = std::dynamic_pointer_cast<CountingThumbnails>(registry.thumbnailCtrlForUser(user));
      ASSERT_TRUE(manager);
    }
    // Taken after the set-up above, so a manager made there is not blamed on the report.
    const int madeBefore = made;
    c.vexloUser = k.storageService;
    DaemonEndOfRunReport::Services e = c.services();
    e.registry = &registry;
    DaemonEndOfRunReport report(e);
    c.runCleanup(report);
    // The second clean-up proves the "once": residualCalls is still 1 in the first row.
    c.runCleanup(report);
    EXPECT_EQ(manager ? manager->residualCalls : 0, k.residualCalls);
    EXPECT_EQ(made, madeBefore);
    // This lookup does not make a manager, so it shows whether one was there after the clean-ups
    // without changing the answer.
    EXPECT_EQ(registry.existingThumbnailCtrlForUser("acct") != nullptr, k.managerExists);
  }
}

}  // namespace
}  // namespace tarsel
