// Save of the schedule window's settings area over real files: which of the
// schedule file, the notification details, the cut-off details and the
// scheduler state each kind of change writes, what the daemon is told
// ("RemoteManage" pairs, the stop of the running job) and how often
// "updateSchedularUI" is posted; a refused address stops the save; a running
// job is changed only after the user's "Yes".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/values/Plist.h"
#include "tests/monitor/core/schedule/SchedulerWorld.h"

namespace tarsel::monitor {
namespace {

using test::local;
using test::mine;
using test::SchedulerWorld;

constexpr const char* kNotification = "home/alice/.local/share/tarsel/a@x.com/NotificationDetails.plist";
constexpr const char* kCutoff = "var/lib/tarsel/user-state/alice/NotificationDetails_a@x.com.plist";

Value plist(const SchedulerWorld& w, const char* relative) {
  auto v = parsePlist(w.read(relative, ""));
  return v ? *v : Value();
}

std::string timesOf(const std::vector<TarselScheduleItem>& items) {
  std::string out;
  for (const auto& i : items)
    out += (out.empty() ? "" : " ") + i.username.substr(i.username.find(": ") + 2) + "@" +
           test::shown(i.scheduleTime).substr(5, 11) + "/f" + std::to_string(i.frequency) + "/s" +
           std::to_string(i.status);
  return out;
}

const std::vector<std::string> kTold = {"RemoteManage:online", "RemoteManage:local"};

TEST(ScheduleSave, EachKindOfChangeWritesWhatItOwns) {
  struct Case {
    const char* name;
    int status;             // of alice's daily job (row 0)
    bool selectRow;
    std::function<void(TarselSchedulerController&)> edit;
    std::vector<std::string> answers;
    // expected
    const char* stored;     // the schedule file's jobs afterwards
    bool notificationWritten;
    bool cutoffWritten;
    const char* state;
    std::vector<std::string> told;
    int posted;
    std::vector<std::string> questions;
  };
  auto retime = [](TarselSchedulerController& c) {
    c.setAreaScheduleTime(local(2025, 1, 31, 13, 30));
    c.scheduleSettingsChanged("scheduleTime", true);
  };
  const std::string modify =
      "Scheduled job is in progress. Modifying the Scheduler parameters will interrupt the job and it will restart "
      "only at the modified time.\n\nWould you like to proceed?";
  const Case cases[] = {
      {"timing", 0, true, retime, {},
       "alice@01-31 13:30/f2/s0 bob@02-01 15:00/f2/s0", true, true, "(none)", kTold, 2, {}},
      {"cut-off only", 0, true,
       [](TarselSchedulerController& c) { c.scheduleSettingsChanged("enableCuttoff", true); }, {"OK"},
       "alice@02-01 12:00/f2/s0 bob@02-01 15:00/f2/s0", false, true, "(none)", kTold, 1,
       {"You have set '05:00:00' as the cut-off time for the scheduled backup operation. This may terminate the "
        "scheduled job before it completes.\n\n"}},
      {"e-mail only", 0, true,
       [](TarselSchedulerController& c) {
         c.sendEmailNotificationButtonStateToggle(true);
         c.controlTextDidChange("me@x.com;boss@x.com");
       },
       // Stored from the window: the addresses, and the next start today.
       {}, "alice@01-31 12:00/f2/s0 bob@02-01 15:00/f2/s0", true, false, "(none)", kTold, 2, {}},
      {"e-mail only, no row", 0, false,
       [](TarselSchedulerController& c) {
         c.sendEmailNotificationButtonStateToggle(true);
         c.controlTextDidChange("me@x.com");
       },
       {}, "alice@02-01 12:00/f2/s0 bob@02-01 15:00/f2/s0", true, false, "(none)", {}, 1, {}},
      {"nothing", 0, true, [](TarselSchedulerController&) {}, {},
       "alice@02-01 12:00/f2/s0 bob@02-01 15:00/f2/s0", false, false, "(none)", {}, 1, {}},
      {"bad address stops the save", 0, true,
       [&](TarselSchedulerController& c) {
         retime(c);
         c.sendEmailNotificationButtonStateToggle(true);
         c.controlTextDidChange("me@x");
       },
       {}, "alice@02-01 12:00/f2/s0 bob@02-01 15:00/f2/s0", false, false, "(none)", {}, 0,
       {"Please enter valid email address"}},
      // The running job is replaced by a new one at the new time (first write),
      // stopped, and then stored from the window with the account's jobs in
      // front (second write).
      {"running job, Yes", 1, true, retime, {"Yes"},
       "alice@01-31 13:30/f2/s0 bob@02-01 15:00/f2/s0", true, true, "3",
       {"RemoteManage:online", "RemoteManage:local", "stop:a@x.com:0", "RemoteManage:online", "RemoteManage:local"},
       3, {modify}},
      {"running job, No", 1, true, retime, {"No"},
       "alice@02-01 12:00/f2/s1 bob@02-01 15:00/f2/s0", true, true, "(none)", {}, 0, {modify}},
      {"running job, every day cleared, Yes", 1, true,
       [](TarselSchedulerController& c) { c.scheduleSettingsChanged("DailySchedule", false); }, {"Yes"},
       // The job now at the row (bob's) is then stored from the window: its
       // days and its next start today.
       "bob@01-31 15:00/f2/s0", true, true, "3",
       {"RemoteManage:online", "RemoteManage:local", "stop:a@x.com:0", "RemoteManage:online", "RemoteManage:local"},
       3,
       {"Scheduled job is in progress. Would you like to stop it and delete the job?"}},
  };
  for (const auto& c : cases) {
    SchedulerWorld w;
    w.login();
    w.write({mine(12, TarselScheduleItem::Daily, c.status), test::job("b@x.com: bob", local(2025, 2, 1, 15, 0))});
    w.make();
    if (c.selectRow) w.select(0);
    else w.c().updateUIForSelectedItem();
    c.edit(w.c());
    w.answers = c.answers;
    w.c().saveChanges();
    EXPECT_EQ(timesOf(w.stored()), c.stored) << c.name;
    EXPECT_EQ(w.root.exists(kNotification), c.notificationWritten) << c.name;
    EXPECT_EQ(w.root.exists(kCutoff), c.cutoffWritten) << c.name;
    EXPECT_EQ(w.read(test::kStateFile), c.state) << c.name;
    EXPECT_EQ(w.told, c.told) << c.name;
    EXPECT_EQ(w.posted(), c.posted) << c.name;
    EXPECT_EQ(w.questions(), c.questions) << c.name;
    EXPECT_FALSE(w.c().isScheduleChanged()) << c.name;
    EXPECT_FALSE(w.c().isEmailChanged()) << c.name;
  }
}

TEST(ScheduleSave, TheDetailsFilesHoldWhatTheDaemonReads) {
  SchedulerWorld w;
  w.login();
  auto restore = mine(13);
  restore.scheduleType = 1;
  auto network = mine(14);
  network.backupType = 2;
  w.write({mine(), restore, network});
  ASSERT_TRUE(writePlistFile(w.root.at(kNotification), Value::makeDictionary({{"keptMember", Value("yes")}})));
  w.make();
  // The online job: e-mail on, notify on failure, desktop notifications and
  // missed starts on.
  w.select(0);
  w.c().sendEmailNotificationButtonStateToggle(true);
  w.c().controlTextDidChange("me@x.com; boss@x.com");
  w.c().notifyMeSelected(1);
  w.c().setAreaDesktopNotification(true);
  w.c().setAreaStartMissed(true);
  w.c().scheduleSettingsChanged("enableCuttoff", true);
  w.c().setAreaCutoffTime(local(2025, 1, 31, 22, 15));
  w.answers = {"OK"};
  w.c().saveChanges();
  // The restore job: desktop notifications off.
  w.select(1);
  w.c().setAreaDesktopNotification(false);
  w.c().setAreaStartMissed(true);
  w.c().notifyMeSelected(0);
  w.c().saveChanges();
  // The network-drive job: cut-off confirmed with "Cancel": stored off at 05:00.
  w.select(2);
  w.c().scheduleSettingsChanged("enableCuttoff", true);
  w.answers = {"Cancel"};
  w.c().saveChanges();

  const Value n = plist(w, kNotification);
  EXPECT_EQ(n.stringFor("keptMember"), "yes") << "members the window does not know stay";
  EXPECT_EQ(n.integerFor("emailEnableState", -1), 1);
  EXPECT_EQ(n.stringFor("emailIDs"), "me@x.com, boss@x.com");
  EXPECT_EQ(n.integerFor("notifyMe", -1), 1);
  EXPECT_EQ(n.integerFor("desktopNotfnState", -1), 1);
  EXPECT_EQ(n.integerFor("startMissedJobState", -1), 1);
  EXPECT_EQ(n.integerFor("desktopNotfnStateOfRestore", -1), 0);
  EXPECT_EQ(n.integerFor("restoreStartMissedJobState", -1), 1);
  EXPECT_EQ(n.integerFor("notifyMeOfRestore", -1), 0);
  const Value cut = plist(w, kCutoff);
  EXPECT_TRUE(cut.boolFor("EnableCutoffTimeKey"));
  ASSERT_TRUE(cut.get("CutoffTimeKey") && cut.get("CutoffTimeKey")->isDate());
  EXPECT_EQ(test::shown(Clock::WallTime(std::chrono::seconds(
                static_cast<long long>(cut.get("CutoffTimeKey")->date().secondsSince1970)))),
            "2025-01-31 22:15:00 +0100");
  EXPECT_FALSE(cut.boolFor("NetworkDriveEnableCutoffTimeKey", true));
  EXPECT_EQ(test::shown(Clock::WallTime(std::chrono::seconds(
                static_cast<long long>(cut.get("NetworkDriveCutoffTimeKey")->date().secondsSince1970)))),
            "2025-01-31 05:00:00 +0100");
  struct stat st {};
  ASSERT_EQ(::stat(w.root.at(kCutoff).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's own, in the user's state folder";
  ASSERT_EQ(::stat(w.root.at(kNotification).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the user's own file";
}

TEST(ScheduleSave, NoFileIsWrittenForAnAccountNameThatIsNotOnePathComponent) {
  SchedulerWorld w;
  w.login();
  auto odd = test::job("../../etc: alice", local(2025, 2, 1, 12, 0));
  w.write({odd});
  w.make();
  w.select(0);
  w.c().sendEmailNotificationButtonStateToggle(true);
  w.c().controlTextDidChange("me@x.com");
  w.c().scheduleSettingsChanged("enableCuttoff", false);
  w.c().saveChanges();
  EXPECT_FALSE(w.root.exists("home/alice/.local/share/tarsel/../../etc/NotificationDetails.plist"));
  EXPECT_FALSE(w.root.exists("var/lib/tarsel/user-state/alice/NotificationDetails_../../etc.plist"));
  EXPECT_FALSE(w.root.exists("etc/NotificationDetails.plist"));
}

TEST(ScheduleSave, ClearingEveryDayOfAnIdleJobRemovesTheFirstJobOfItsKind) {
  SchedulerWorld w;
  w.login();
  auto local2 = mine(9);
  local2.backupType = 1;
  w.write({local2, mine(12), mine(16)});
  w.make();
  w.select(1);
  w.c().scheduleSettingsChanged("DailySchedule", false);
  w.c().saveChanges();
  EXPECT_EQ(timesOf(w.stored()), "alice@01-31 16:00/f2/s0 alice@02-01 09:00/f2/s0")
      << "the first online job of the account went; the row then shows the job that took its place, which is "
         "stored from the window (next start today) in front of the account's other job";
  EXPECT_TRUE(w.told.size() >= 2u);
}

}  // namespace
}  // namespace tarsel::monitor

namespace tarsel::monitor {
namespace {

// Compares a written file with its golden file beside this test (the daemon's
// reader tests read the same golden files); TARSEL_UPDATE_GOLDEN rewrites it.
void expectGolden(const std::string& written, const std::string& golden) {
  const std::string path = tarsel::test::sourceDir() + "/tests/monitor/core/schedule/golden/" + golden;
  if (std::getenv("TARSEL_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << written;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(written, expected.str()) << golden;
}

TEST(ScheduleSave, GoldenDetailsFilesForTheDaemonsReaders) {
  SchedulerWorld w;
  w.login();
  w.write({mine()});
  w.make();
  w.select(0);
  w.c().sendEmailNotificationButtonStateToggle(true);
  w.c().controlTextDidChange("me@x.com;boss@x.com");
  w.c().notifyMeSelected(0);
  w.c().setAreaDesktopNotification(true);
  w.c().setAreaStartMissed(true);
  // 22:07 in Berlin is 21:07 UTC, the minute of the daemon tests' clock.
  w.c().scheduleSettingsChanged("enableCuttoff", true);
  w.c().setAreaCutoffTime(local(2025, 1, 31, 22, 7, 0));
  w.answers = {"OK"};
  w.c().saveChanges();
  expectGolden(w.read(kNotification), "NotificationDetails.plist");
  expectGolden(w.read(kCutoff), "CutoffDetails.plist");
}

}  // namespace
}  // namespace tarsel::monitor
