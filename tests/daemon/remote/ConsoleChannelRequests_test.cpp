// The console's information, log and folder requests over real files, and
// the hostile requests that must not leak what the profile user cannot read.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/database/local/FakeStorageKinds.h"
#include "tests/daemon/remote/ConsoleChannelFixture.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/HeldFileLock.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/ScopedTimeZone.h"

namespace tarsel::test {
namespace {

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Sends the request as item text with no channel name beside it, the way the polling flow does;
// the channel is then named inside the item. An empty result means the request was refused or not
// acknowledged, which is different from an answer holding empty text, so tests check the two
// separately.
std::optional<Value> ask(ChannelReadWriteOperation& c, const std::string& item) {
  return c.parseWebSockData(Value(item), std::nullopt);
}

// Runs one channel through both request forms. The text form answers with an item string, the
// other with a dictionary, and a missing used-space file has to read as "0" in each.
TEST_F(ConsoleChannelTest, UsageWithoutAUsedSpaceFileIsZeroInBothFlows) {
  auto c = channel();
  EXPECT_EQ(ask(c, R"(<item channel="info" cmd="getlsize"/>)")->asString(),
            R"(<item ip="10.1.2.3" version="1.0.0" bkploc="/alice-pc" drive="" nxtsch="No Event" lsize="0"/>)");
  // Flipped after the channel was built, so the same channel has to pick the answer's form for
  // each request rather than fix it at construction.
  polling_ = false;
  const auto ws = c.parseWebSockData(dict({{"cmd", "getlsize"}}), std::string("info"));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->stringFor("lsize"), "0");
  // The usage answer is narrower than the general one: clienttype appears further down, when
  // "setting" is asked for, and must stay out here.
  EXPECT_FALSE(ws->contains("clienttype"));
  // With the file, and a drive chosen, both show.
  aliceFile(".local/share/tarsel/acct/LocalDriveUsedSpace.txt", "12 GB");
  // The file holds the full mount path, but the answer shows just its last part: ".../media/Backup
  // Disk" becomes "Backup Disk".
  aliceFile(".local/share/tarsel/acct/DestinationDrive.txt", root_.at("media/Backup Disk"));
  const auto again = c.parseWebSockData(dict({{"cmd", "getlsize"}}), std::string("info"));
  EXPECT_EQ(again->stringFor("lsize"), "12 GB");
  EXPECT_EQ(again->stringFor("drive"), "Backup Disk");
  const auto info = c.parseWebSockData(dict({{"setting", "1"}}), std::string("info"));
  EXPECT_EQ(info->stringFor("clienttype"), "1");
  EXPECT_EQ(info->stringFor("nxtsch"), "No Event");
}

TEST_F(ConsoleChannelTest, TheInformationNamesTheProfilesNextJob) {
  // The expected text is a local time, so the zone is pinned; on a machine in another zone the
  // hour, and perhaps the day, would differ.
  ScopedTimeZone zone("UTC");
  next_ = std::chrono::system_clock::from_time_t(1700000000);  // Nov 14 2023 22:13:20 UTC
  auto c = channel();
  // The time part is written with hyphens, 22-13-20, on a 24-hour clock, unlike the getsystime
  // answer with its colons and AM/PM. "No Event" takes this place when there is no next job.
  EXPECT_EQ(ask(c, R"(<item channel="info" setting="1"/>)")->asString(),
            R"(<item ip="10.1.2.3" version="1.0.0" bkploc="/alice-pc" drive="" nxtsch="11/14/2023 22-13-20"/>)");
}

// Every value of the console's answers comes from a service the daemon sets:
// a channel missing one is refused when it is built, not answered emptily.
TEST_F(ConsoleChannelTest, AChannelWithoutOneOfItsServicesIsRefused) {
  // Each case removes exactly one service from an otherwise complete set, so a throw can be put
  // down to that one. A service newly made mandatory needs its own row here.
  const std::vector<std::pair<const char*, std::function<void(ChannelReadWriteOperation::Services&)>>> cases = {
      {"version", [](auto& s) { s.version.clear(); }},
      {"mpcName", [](auto& s) { s.mpcName = nullptr; }},
      {"nextScheduledTime", [](auto& s) { s.nextScheduledTime = nullptr; }},
      {"listing", [](auto& s) { s.listing.reset(); }},
      {"applicationRunning", [](auto& s) { s.applicationRunning = nullptr; }},
      {"uploadLocalBackupQuota", [](auto& s) { s.uploadLocalBackupQuota = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    // A fresh set for each round: the previous one was altered by its case and then moved into the
    // constructor.
    auto s = services();
    drop(s);
    EXPECT_THROW((void)ChannelReadWriteOperation(std::move(s), identity()), std::invalid_argument) << name;
  }
  // The control for the loop above: the untouched set builds, so the exceptions came from what was
  // dropped and not from the fixture's services or identity.
  EXPECT_NO_THROW((void)ChannelReadWriteOperation(services(), identity()));
}

TEST_F(ConsoleChannelTest, TheSystemTimeIsATwelveHourClockWithAmPm) {
  ScopedTimeZone zone("UTC");
  auto c = channel();
  // Set after the channel exists, so the time has to be read when the request arrives.
  clock_.setNow(std::chrono::system_clock::from_time_t(1700000000));  // Nov 14 2023 22:13:20 UTC
  EXPECT_EQ(ask(c, R"(<item channel="info" cmd="getsystime"/>)")->asString(), "Nov 14, 2023 10:13:20 PM");
  // Twenty hours before 22:13:20 is 02:13:20 on the same day, which covers the AM half and the
  // leading zero of the hour. The request also goes through the log channel this time, which must
  // answer the command just as info does.
  clock_.setNow(std::chrono::system_clock::from_time_t(1700000000 - 20 * 3600));
  EXPECT_EQ(ask(c, R"(<item channel="log" cmd="getsystime"/>)")->asString(), "Nov 14, 2023 02:13:20 AM");
}

TEST_F(ConsoleChannelTest, TheLogListTakesTheDaysAndTheAccountInAnyCase) {
  ScopedTimeZone zone("UTC");
  clock_.setNow(std::chrono::system_clock::from_time_t(1700000000));  // Nov 14 2023
  auto record = [](const char* when, const char* user, const char* optype) {
    return std::string("<record><datetime>") + when + "</datetime><uname>" + user + "</uname><optype>" + optype +
           "</optype><duration>00:01:00</duration><status>Success</status><files>3</files>"
           "<logfile>/x/Backup/log-1.txt</logfile></record>";
  };
  // One day file with three records, each there for a reason: ACCT differs from the account name
  // by case alone, "other" belongs to someone else, and the 11-01 record lies about two weeks
  // before the clock's Nov 14. Since they share a file, the day limit has to be applied to each
  // record's own datetime, not to the file's name.
  aliceFile(".local/share/tarsel/SessionLogsNew/LOGXML/11-13-2023.xml",
            "<records>" + record("11-13-2023 10:00:00", "ACCT", "1") + record("11-13-2023 11:00:00", "other", "1") +
                record("11-01-2023 11:00:00", "acct", "1") + "</records>");
  auto c = channel();
  // With three days just the ACCT record of 11-13 is left. Optype 1 is answered both as the word
  // Backup and as type="1", and the log file's path is reduced to log-1.txt, so the console never
  // sees the folder.
  EXPECT_EQ(ask(c, R"(<item channel="log" noofdays="3"/>)")->asString(),
            "<item optype=\"Backup\" datetime=\"11-13-2023 10:00:00\" duration=\"00:01:00\" status=\"Success\" "
            "files=\"3\" type=\"1\" filename=\"log-1.txt\"/>\r\n");
  // Zero days is a valid request with an empty list, a lone line end here and [] in the other
  // flow. It must not be mixed up with the refusals below, which give no answer.
  EXPECT_EQ(ask(c, R"(<item channel="log" noofdays="0"/>)")->asString(), "\r\n");
  // Out of range: refused.
  EXPECT_FALSE(ask(c, R"(<item channel="log" noofdays="-1"/>)"));
  EXPECT_FALSE(ask(c, R"(<item channel="log" noofdays="100000"/>)"));
  polling_ = false;
  const auto ws = c.parseWebSockData(dict({{"noofdays", 30}}), std::string("log"));
  ASSERT_TRUE(ws && ws->isArray());
  // Thirty days reach back past 11-01, so both records of the account count: 11-13 and 11-01. The
  // other user's record is still left out.
  EXPECT_EQ(ws->size(), 2u);
  const auto none = c.parseWebSockData(dict({{"noofdays", 0}}), std::string("log"));
  EXPECT_EQ(none->toJson(), "[]");
}

TEST_F(ConsoleChannelTest, ALogOfMoreThan4096CharactersIsCut) {
  aliceFile(".local/share/tarsel/SessionLogsNew/Backup/exact.txt", std::string(4096, 'a'));
  // 4000 + 1 + 96 = 4,097 characters, one more than the limit, with the line feed inside the part
  // that is kept so that the order of cutting and line-end conversion shows.
  aliceFile(".local/share/tarsel/SessionLogsNew/Backup/long.txt", std::string(4000, 'b') + "\n" + std::string(96, 'c'));
  aliceFile(".local/share/tarsel/SessionLogsNew/Restore/empty.txt", "");
  auto c = channel();
  // Exactly at the limit nothing is cut and no line end is added. "Scheduled Backup" is looked up
  // in the Backup folder, as "Local Restore" below is in Restore, so the operation is mapped to a
  // folder and not used as its name.
  EXPECT_EQ(ask(c, R"(<item channel="log" filename="exact.txt" operation="Scheduled Backup"/>)")->asString().size(),
            4096u);
  const std::string cut = ask(c, R"(<item channel="log" filename="long.txt" operation="Backup"/>)")->asString();
  // The cut comes before the conversion: 4000 + 1 + 95 = 4,096 characters are kept, and the CR
  // added afterwards makes the answer 4,097 long. Converting first would leave one "c" fewer.
  EXPECT_EQ(cut, std::string(4000, 'b') + "\r\n" + std::string(95, 'c'));  // 4,096 characters, LF made CR LF
  // An empty log and a missing one give the same answer, so the console cannot tell them apart.
  EXPECT_EQ(ask(c, R"(<item channel="log" filename="empty.txt" operation="Local Restore"/>)")->asString(), "\r\n");
  EXPECT_EQ(ask(c, R"(<item channel="log" filename="missing.txt" operation="Backup"/>)")->asString(), "\r\n");
}

TEST_F(ConsoleChannelTest, HostileRequestsLeakNothingAndAreTraced) {
  // SECRET is the marker put into each file the profile user may not read; the trace is searched
  // for it at the end. The file's mode is then narrowed to its owner.
  root_.writeFile("etc/shadow", "root:SECRET:19000::::::\n");
  ::chmod(root_.at("etc/shadow").c_str(), 0600);
  // The link made next needs the Backup folder to exist already. The link itself is given to uid
  // 1000, so its ownership looks like the user's own log while its target stays unreadable to that
  // user.
  aliceFile(".local/share/tarsel/SessionLogsNew/Backup/keep.txt", "x");
  ::symlink(root_.at("etc/shadow").c_str(), root_.at(sessionLogs() + "/Backup/shadow.txt").c_str());
  ::lchown(root_.at(sessionLogs() + "/Backup/shadow.txt").c_str(), 1000, 1000);
  // A linked folder under the logs, to a folder only root reads.
  std::filesystem::create_directories(root_.at("root/private"));
  ::chmod(root_.at("root").c_str(), 0700);
  // This file's own mode is not narrowed; what keeps the user out is the 0700 set on the root
  // folder above it, which stops the path from being walked.
  root_.writeFile("root/private/secret.txt", "SECRET");
  ::symlink(root_.at("root/private").c_str(), root_.at(sessionLogs() + "/Linked").c_str());
  root_.writeFile("home/bob/diary.txt", "SECRET");
  ::chown(root_.at("home/bob/diary.txt").c_str(), 1001, 1001);

  auto c = channel();
  // Four ways out of the log folder: climbing through the file name, climbing through the
  // operation, a link in the place of a log file, and a link in the place of an operation's
  // folder.
  const std::vector<std::string> requests = {
      R"(<item channel="log" filename="../../../../../etc/shadow" operation="Backup"/>)",
      R"(<item channel="log" filename="shadow" operation="../../../../../../etc"/>)",
      R"(<item channel="log" filename="shadow.txt" operation="Backup"/>)",
      R"(<item channel="log" filename="secret.txt" operation="Linked"/>)",
  };
  // The answer has to be the one a missing log gets, a lone line end, so that it does not reveal
  // whether the target exists.
  for (const auto& r : requests) {
    const auto answer = ask(c, r);
    ASSERT_TRUE(answer) << r;
    EXPECT_EQ(answer->asString(), "\r\n") << r;
  }
  // A folder that cannot be listed with the user's rights gives a single item with blank type and
  // name, the same for each of the three.
  for (const std::string& folder : {root_.at("root"), root_.at("root/private"), root_.at("home/bob")}) {
    const auto answer = ask(c, "<item channel=\"treeview\" name=\"" + folder + "\"/>");
    ASSERT_TRUE(answer) << folder;
    EXPECT_EQ(answer->asString(), "<item type=\"\" name=\"\"/>\r\n") << folder;
  }
  polling_ = false;
  const auto ws = c.parseWebSockData(dict({{"name", root_.at("home/bob")}}), std::string("treeview"));
  // In this flow the refusal is one object with blank fields, where a folder that can be read
  // answers with an array of entries.
  EXPECT_EQ(ws->toJson(), R"({"children":"","parent":"","path":"","type":""})");
  // A drive that is no current volume's name writes nothing.
  for (const char* drive : {"../..", "..", "Backup Disk/../..", "Nope", ""})
    c.parseWebSockData(dict({{"cmd", "setdrive"}, {"drive", drive}}), std::string("info"));
  // None of the five drive names, the empty one included, may leave a choice behind. The file
  // would be written below alice's home if one were accepted.
  EXPECT_FALSE(root_.exists("home/alice/.local/share/tarsel/acct/DestinationDrive.txt"));
  // Deleting a log by a path is refused; nothing reaches the monitor.
  monitors_.connected = "alice";
  // The monitor was connected just before, so the refusal can come from the file name alone; with
  // no monitor a delete goes unanswered whatever its name.
  EXPECT_FALSE(c.parseWebSockData(dict({{"cmd", "logdelete"}, {"filename", "../x"}}), std::string("log")));
  EXPECT_TRUE(monitors_.ofType("monitor", "DeleteLog").empty());

  // Read after the last request, so it covers them together. Refusals must be recorded, but
  // without the contents of what was asked for.
  const std::string trace = remoteTrace();
  EXPECT_EQ(trace.find("SECRET"), std::string::npos);
  EXPECT_NE(trace.find("Log details refused"), std::string::npos);
  EXPECT_NE(trace.find("cannot be listed with the profile user's rights"), std::string::npos);
  EXPECT_NE(trace.find("Setdrive channel. Refused"), std::string::npos);
}

TEST_F(ConsoleChannelTest, AFolderOf1500EntriesAnswers1001) {
  const std::string folder = root_.at("home/alice/many");
  std::filesystem::create_directories(folder);
  // Well above the limit, so the count below shows where the listing stops. The dot file added
  // next must not be named in the answer.
  for (int i = 0; i < 1500; ++i) root_.writeFile("home/alice/many/f" + std::to_string(i), "");
  root_.writeFile("home/alice/many/.hidden", "");
  auto c = channel();
  const std::string text = ask(c, "<item channel=\"treeview\" name=\"" + folder + "\"/>")->asString();
  std::size_t lines = 0;
  // Counts entries by their line ends, stepping two characters on each time to get past the CR LF
  // just found.
  for (auto at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  // The listing stops at 1,001 entries, not 1,000; both flows must give the same number.
  EXPECT_EQ(lines, 1001u);
  EXPECT_EQ(text.find(".hidden"), std::string::npos);
  polling_ = false;
  const auto ws = c.parseWebSockData(dict({{"name", folder}}), std::string("treeview"));
  EXPECT_EQ(ws->size(), 1001u);
  EXPECT_EQ(ws->at(0).stringFor("type"), "file");
  EXPECT_EQ(ws->at(0).stringFor("parent"), folder);
}

TEST_F(ConsoleChannelTest, TheRootTreeAndTheLocalDrives) {
  // A network volume is left out of the top of the tree.
  std::filesystem::create_directories(root_.at("media/nas"));
  // Mounted as a network volume, which the two requests treat differently: "root" leaves it out,
  // "lroot" names it next to the local drive.
  mounts_.add(root_.at("media/nas"), "nfs4", "nas:/export", MountEntry::Kind::Network);
  auto c = channel();
  const std::string home = root_.at("home/alice");
  const std::string root = ask(c, R"(<item channel="treeview" name="root"/>)")->asString();
  // rfind with position 0 is a "starts with" check: the Documents folder has to come first,
  // followed by an empty line that sets it apart from the drives.
  EXPECT_EQ(root.rfind("<item type=\"d\" name=\"" + home + "/Documents/\"/>\r\n\r\n", 0), 0u) << root;
  EXPECT_NE(root.find("<item type=\"drive\" name=\"" + root_.at("media") + "/Backup Disk/\"/>\r\n"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("nas"), std::string::npos) << root;
  // Here drives are given by bare name, with neither the mount path nor the closing slash that the
  // "root" answer carries.
  EXPECT_EQ(ask(c, R"(<item channel="treeview" name="lroot"/>)")->asString(),
            "<item type=\"d\" name=\"Backup Disk\"/>\r\n<item type=\"d\" name=\"nas\"/>\r\n");
  polling_ = false;
  EXPECT_EQ(c.parseWebSockData(dict({{"name", "lroot"}}), std::string("treeview"))->toJson(),
            R"([{"isDefault":false,"parent":"root","path":"Backup Disk","type":"drive"},)"
            R"({"isDefault":false,"parent":"root","path":"nas","type":"drive"}])");
}

// The multiple-computer state's lock is one any user can hold: the drive's
// entry waits for it a bounded time of the clock and is left out meanwhile
// (the user's own files are written all the same).
TEST_F(ConsoleChannelTest, ChoosingADriveLeavesTheStateAloneWhileAUserHoldsItsLock) {
  const std::string statePath = root_.at("var/lib/tarsel/MultiplePCState.plist");
  // Another user's entry is planted first, so the last check can show that adding acct merges into
  // the state instead of replacing it.
  ASSERT_TRUE(writePlistFile(statePath, Value::makeDictionary({{"bob", Value::makeDictionary()}})));
  ASSERT_TRUE(writePlistFile(statePath + ".lock", Value::makeDictionary()));
  const std::string before = root_.readFile("var/lib/tarsel/MultiplePCState.plist");
  auto s = services();
  s.applicationRunning = [] { return true; };
  auto c = channel(std::move(s));
  // Taken as uid 1001, the owner of bob's files elsewhere in these tests, and on the very file
  // beside the state that the channel has to lock.
  test::HeldFileLock bob(statePath + ".lock", 1001, 1001);
  ASSERT_TRUE(bob.held());
  const auto started = clock_.uptime();
  // The request runs under driven() on the test clock, and the wait is measured on that clock's
  // uptime, so the five seconds are the clock's and not real ones.
  test::driven(clock_, [&] { ask(c, R"(<item channel="info" cmd="setdrive" drive="Backup Disk"/>)"); });
  // The whole text is compared, so even a rewrite with equal contents but another layout would be
  // noticed.
  EXPECT_EQ(root_.readFile("var/lib/tarsel/MultiplePCState.plist"), before);
  EXPECT_GE(clock_.uptime() - started, Clock::Duration(std::chrono::seconds(5)));
  // The user's own file does not depend on the shared lock, so the choice is kept although the
  // state could not be updated.
  EXPECT_EQ(root_.readFile("home/alice/.local/share/tarsel/acct/DestinationDrive.txt"), root_.at("media/Backup Disk"));
  // The skipped entry is not written later by itself; the same request is made again once the lock
  // is free, and then acct appears beside bob.
  bob.release();
  test::driven(clock_, [&] { ask(c, R"(<item channel="info" cmd="setdrive" drive="Backup Disk"/>)"); });
  auto state = readPlistFile(statePath);
  ASSERT_TRUE(state.isOk());
  EXPECT_EQ(state.value().get("acct")->stringFor("LocalBackupPath"), "Backup Disk");
  EXPECT_NE(state.value().get("bob"), nullptr);
}

TEST_F(ConsoleChannelTest, ChoosingADriveWritesItsFilesAsTheUser) {
  aliceFile(".local/share/tarsel/localDrivesPermissions.plist",
            R"(<plist version="1.0"><dict><key>Backup Disk</key><integer>1</integer></dict></plist>)");
  bool quota = false;
  auto s = services();
  s.applicationRunning = [] { return false; };
  // Captured by reference, so the flag has to outlive the channel; it is declared before it for
  // that reason.
  s.uploadLocalBackupQuota = [&] { quota = true; };
  auto c = channel(std::move(s));
  ask(c, R"(<item channel="info" cmd="setdrive" drive="Backup Disk"/>)");
  EXPECT_EQ(root_.readFile("home/alice/.local/share/tarsel/acct/DestinationDrive.txt"), root_.at("media/Backup Disk"));
  EXPECT_TRUE(root_.exists("home/alice/.local/share/tarsel/acct/DestinationDrivePermissionCheck.txt"));
  struct stat st {};
  // lstat looks at the path itself, so a link left in the file's place would be reported as a link
  // and not as its target. Masking with 07777 drops the file-type bits, leaving the permissions to
  // compare with 0600.
  ASSERT_EQ(::lstat(root_.at("home/alice/.local/share/tarsel/acct/DestinationDrive.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto state = readPlistFile(root_.at("var/lib/tarsel/MultiplePCState.plist"));
  ASSERT_TRUE(state.isOk());
  EXPECT_EQ(state.value().get("acct")->stringFor("LocalBackupPath"), "Backup Disk");
  // The shared state is the opposite case: owned by root and 0644, so other users can read it but
  // not change it, while the drive choice above belongs to uid 1000 alone.
  ASSERT_EQ(::lstat(root_.at("var/lib/tarsel/MultiplePCState.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(monitors_.ofType("client", "LogChannel").size(), 1u);
  EXPECT_TRUE(quota);
}

TEST_F(ConsoleChannelTest, ALogDeleteIsAcknowledgedOnlyWhenTheMonitorIsConnected) {
  auto c = channel();
  // With no monitor connected there is nobody to carry out the delete, so the console gets no
  // answer instead of a false "ok".
  EXPECT_FALSE(ask(c, R"(<item channel="log" cmd="logdelete" filename="log-1.txt" optype="1"/>)"));
  monitors_.connected = "alice";
  EXPECT_EQ(ask(c, R"(<item channel="log" cmd="logdelete" filename="log-1.txt" optype="1"/>)")->asString(),
            R"(<item cmd="ok"/>)");
  // Two requests were made but one message is expected: the unanswered one must not be sent once a
  // monitor connects. The request's optype travels as "operation".
  const auto sent = monitors_.ofType("monitor", "DeleteLog");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stringFor("logFile"), "log-1.txt");
  EXPECT_EQ(sent[0].stringFor("operation"), "1");
}

}  // namespace
}  // namespace tarsel::test

namespace tarsel::test {
namespace {

TEST_F(ConsoleChannelTest, ARestoreDriveTreeAnswersWithTheListingsReply) {
  aliceFile(".local/share/tarsel/acct/DestinationDrive.txt", root_.at("media/Backup Disk"));
  auto s = services();
  // The listing services hold this clock's address, so it is declared before the channel and is
  // destroyed after it.
  RealClock listingClock;  // the databases' own pauses
  s.listing = LocalFileDatabaseServices{&listingClock, nullptr, nullptr};
  auto c = channel(std::move(s));
  // The drive's database holds nothing: the listing's empty reply comes
  // back through this channel as its delegate.
  EXPECT_EQ(ask(c, R"(<item channel="treeview" type="restore" name="root"/>)")->asString(), "");
  // An unknown tree type gets no answer, whereas the empty drive above gets one with empty text.
  EXPECT_FALSE(ask(c, R"(<item channel="treeview" type="other" name="root"/>)"));
}

// The tree is read where the account's drive backups write their rows: the
// plain form's LDB folder, or, for a de-duplicating account, the database of
// the computer folder the rows begin with (LDBNEW/<computer>/), this
// computer's own for the top.
TEST_F(ConsoleChannelTest, ARestoreDriveTreeListsTheDatabaseTheAccountsBackupsWrite) {
  namespace fs = std::filesystem;
  aliceFile(".local/share/tarsel/acct/DestinationDrive.txt", root_.at("media/Backup Disk"));
  const std::string local = root_.at("media/Backup Disk/TarselLocal/acct");
  // Creates a database at the given path and inserts one row per file path. An ASSERT in here
  // leaves the lambda and not the test, so the test goes on after a failed insert and the later
  // comparisons fail too.
  auto plant = [](const std::string& db, bool dedup, const std::vector<std::string>& paths) {
    auto wrapper = LocalDatabaseQueueWrapper::initWithDbPath(db, dedup, realClock());
    ASSERT_TRUE(wrapper) << db;
    std::vector<LocalDatabaseQueueWrapper::Row> rows;
    for (const auto& p : paths) {
      // The two forms differ in their columns: a de-duplicating row has one value more, right
      // after the path, so the rows cannot be shared between them.
      if (dedup)
        rows.push_back({p, "sum", "2024-05-06", 3, "NA", "NA", false, "NA", "NA", 1, "FID", "alice-pc", "enc" + p});
      else
        rows.push_back({p, "2024-05-06", 3, "NA", "NA", false, "NA", "NA", 1, "FID", "alice-pc", "enc" + p});
    }
    ASSERT_TRUE(wrapper->updateLocalDatabase(rows, LocalDatabaseQueueWrapper::kInsert)) << db;
  };
  const std::string own = "<item type=\"d\" name=\"alice-pc\"/>\r\n";
  // Direct children of /alice-pc/Users only: "a" is a folder because /alice-pc/Users/a/x.txt lies
  // below it, top.txt is a file, and x.txt itself is one level too deep to show.
  const std::string users = "<item type=\"d\" name=\"a\"/>\r\n<item type=\"f\" name=\"top.txt\"/>\r\n";
  for (const bool dedup : {false, true}) {
    SCOPED_TRACE(dedup ? "de-duplicating" : "plain");
    // Clears the plain round's databases; otherwise the de-duplicating round could be answered
    // from them, and the check that no LDB folder exists would fail.
    fs::remove_all(local);
    if (dedup) {
      plant(local + "/LDBNEW/alice-pc/acct.mvenc", true, {"/alice-pc/Users/a/x.txt", "/alice-pc/Users/top.txt"});
      // A second computer's database on the same drive. It must not show in the top of the tree,
      // which is still expected to name alice-pc alone.
      plant(local + "/LDBNEW/old-pc/acct.mvenc", true, {"/old-pc/Users/b/y.txt"});
    } else {
      plant(local + "/LDB/acct.mvenc", false, {"/alice-pc/Users/a/x.txt", "/alice-pc/Users/top.txt"});
    }
    auto kinds = std::make_shared<FakeStorageKinds>();
    // The account's kind, not what lies on the drive, decides which form is read; left out of this
    // set, acct counts as plain.
    if (dedup) kinds->dedup = {"acct"};
    auto s = services();
    s.listing = LocalFileDatabaseServices{&listingClock_, kinds, nullptr};
    auto c = channel(std::move(s));
    EXPECT_EQ(ask(c, R"(<item channel="treeview" type="restore" name="root"/>)")->asString(), own);
    EXPECT_EQ(ask(c, R"(<item channel="treeview" type="restore" name="/alice-pc/Users"/>)")->asString(), users);
    if (dedup) {
      // The first part of the path picks the database: /old-pc/Users is read from LDBNEW/old-pc,
      // although this computer is alice-pc.
      EXPECT_EQ(ask(c, R"(<item channel="treeview" type="restore" name="/old-pc/Users"/>)")->asString(),
                "<item type=\"d\" name=\"b\"/>\r\n");
      EXPECT_FALSE(fs::exists(local + "/LDB")) << "no plain database made beside them";
    }
  }
}

}  // namespace
}  // namespace tarsel::test
