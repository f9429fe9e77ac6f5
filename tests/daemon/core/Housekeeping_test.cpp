// The small pieces of the start-up and of the permission request: trimming the
// logs, the product folder's modes, the listen retries, the current-jobs record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/core/accounts/CurrentJobsFile.h"
#include "daemon/core/accounts/ProductFolderModes.h"
#include "daemon/core/accounts/SessionLogTruncation.h"
#include "daemon/core/socket/ListenRetry.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/core/ControllerHarness.h"
#include "tests/support/ClockDriver.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::ControllerHarness;

// With false the text may begin inside a line, so all up to and including the first line break
// goes: "ial line\nnext line\n" keeps "next line\n". With true the text already starts at a line
// and comes back whole.
TEST(SessionLogTruncation, TheKeptPartStartsAtALineAndNeverInsideACharacter) {
  EXPECT_EQ(SessionLogTruncation::keptPart("ial line\nnext line\n", false), "next line\n");
  EXPECT_EQ(SessionLogTruncation::keptPart("whole line\n", true), "whole line\n");
  // No line break at all: the first whole character ("é" is C3 A9).
  EXPECT_EQ(SessionLogTruncation::keptPart("\xA9t\xC3\xA9", false), "t\xC3\xA9");
  // Two continuation bytes hold neither a line break nor the first byte of a character, so there
  // is no place to start from and the result is empty.
  EXPECT_EQ(SessionLogTruncation::keptPart("\x80\x80", false), "");
}

// Returns a log text of exactly the asked size. Lines are added until the size is reached and the
// surplus is cut off, so the last line may be broken, even between the two bytes of "é". The
// running number makes the lines differ, which lets a comparison tell from which place a part was
// taken.
std::string lines(std::size_t bytes) {
  std::string text;
  int i = 0;
  while (text.size() < bytes) text += "Sun Dec 13 2026 03:06:50 PM : line " + std::to_string(i++) + " é \n";
  return text.substr(0, bytes);
}

TEST(SessionLogTruncation, FilesFromTheLimitOnAreCutToTheirLastWholeLines) {
  ControllerHarness h;
  // The two sizes pin the boundary: a file of exactly kLimitBytes is cut, one that is a single
  // byte shorter is left as it is.
  const std::string big = lines(SessionLogTruncation::kLimitBytes);
  const std::string small = lines(SessionLogTruncation::kLimitBytes - 1);
  h.root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", big);
  h.root.writeFile("var/lib/tarsel/logs/ScheduleTrace.log", small);
  const std::string path = h.root.at("var/lib/tarsel/logs/DaemonTrace.log");
  ::chmod(path.c_str(), 0640);
  // Giving a file to another user takes root, so the owner is changed and checked just in that
  // case. The mode is checked in both.
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
  }
  h.controller->truncateSessionLogs();

  const std::string cut = h.root.readFile("var/lib/tarsel/logs/DaemonTrace.log");
  EXPECT_LE(cut.size(), static_cast<std::size_t>(SessionLogTruncation::kKeepBytes));
  // Dropping the broken first line costs less than one line. A line here has 35 bytes before its
  // number and 5 after it, far below 100, so a shorter result would mean that whole lines were
  // lost as well.
  EXPECT_GT(cut.size(), static_cast<std::size_t>(SessionLogTruncation::kKeepBytes) - 100);
  // rfind with position 0 can match at the very start and nowhere else, so this is a "starts with"
  // test.
  EXPECT_EQ(cut.rfind("Sun Dec 13", 0), 0u) << "starts with a whole line";
  // Comparing with an equally long end of the old text shows that the newest lines were kept and
  // that no byte between them changed.
  EXPECT_EQ(big.substr(big.size() - cut.size()), cut) << "the end of the old file";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode and leaves the permission bits together with setuid,
  // setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "mode kept";
  if (asRoot) {
    EXPECT_EQ(st.st_uid, 1000u) << "owner kept, given before the file takes its name";
  }
  EXPECT_EQ(h.root.readFile("var/lib/tarsel/logs/ScheduleTrace.log"), small) << "below the limit: untouched";
}

// The log is 10 bytes over the limit and would be cut without the setting, which is stored as the
// string "1". The setting is written after the harness is built, so it has to take effect without
// a new controller.
TEST(SessionLogTruncation, NothingIsCutWhenLogsAreRetained) {
  ControllerHarness h;
  h.root.writeFile("var/lib/tarsel/RetainDetails.plist",
                   R"(<plist version="1.0"><dict><key>ShouldRetainLogs</key><string>1</string></dict></plist>)");
  const std::string big = lines(SessionLogTruncation::kLimitBytes + 10);
  h.root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", big);
  h.controller->truncateSessionLogs();
  EXPECT_EQ(h.root.readFile("var/lib/tarsel/logs/DaemonTrace.log").size(), big.size());
}

// The modes set before the call show the rule: write permission for group and others goes, the
// remaining bits stay. 0777 becomes 0755 and 0666 becomes 0644, while 0600 and 0700 have no such
// bits and come out unchanged.
TEST(ProductFolderModes, FoldersOpenFilesLoseOthersWriteSecretsStayPrivateLinksUntouched) {
  test::TempRoot root;
  const std::string product = root.at("var/lib/tarsel");
  root.writeFile("var/lib/tarsel/users/a/UserInfo.plist", "secret");
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", "log");
  root.writeFile("var/lib/tarsel/Shared.plist", "x");
  root.writeFile("outside.txt", "outside");
  ::chmod(root.at("var/lib/tarsel/users/a/UserInfo.plist").c_str(), 0600);
  ::chmod(root.at("var/lib/tarsel/logs/DaemonTrace.log").c_str(), 0777);
  ::chmod(root.at("var/lib/tarsel/Shared.plist").c_str(), 0666);
  ::chmod(root.at("var/lib/tarsel/users").c_str(), 0700);
  ::chmod(root.at("outside.txt").c_str(), 0600);
  fs::create_symlink(root.at("outside.txt"), root.at("var/lib/tarsel/link"));
  ASSERT_TRUE(ProductFolderModes::openForMonitors(product).isOk());
  // Takes a path relative to the temporary root. stat follows links, so the mode is that of the
  // file a path leads to.
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    ::stat(root.at(rel).c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("var/lib/tarsel"), 0755u);
  EXPECT_EQ(mode("var/lib/tarsel/users"), 0700u) << "a private folder stays private";
  EXPECT_EQ(mode("var/lib/tarsel/users/a/UserInfo.plist"), 0600u);
  EXPECT_EQ(mode("var/lib/tarsel/logs/DaemonTrace.log"), 0755u);
  EXPECT_EQ(mode("var/lib/tarsel/Shared.plist"), 0644u);
  EXPECT_EQ(mode("outside.txt"), 0600u) << "the link was not followed";
  // The root, an empty path and a link are refused as the starting folder, so a wrong argument
  // cannot spread the mode change beyond a real product folder.
  EXPECT_FALSE(ProductFolderModes::openForMonitors("/").isOk());
  EXPECT_FALSE(ProductFolderModes::openForMonitors("").isOk());
  EXPECT_FALSE(ProductFolderModes::openForMonitors(root.at("var/lib/tarsel/link")).isOk());
}

TEST(ProductFolderModes, SetPermissonAnswersTheMonitorsWhenDone) {
  if (::getuid() != 0) GTEST_SKIP() << "the test peer must be root";
  ControllerHarness h;
  // The peer below connects to h.port(), so the controller has to be listening first.
  h.listen();
  h.controller->setUserData(test::dict({{"TarselUsername", "alice@example.com"}}));
  h.root.writeFile("var/lib/tarsel/Shared.plist", "x");
  ::chmod(h.root.at("var/lib/tarsel/Shared.plist").c_str(), 0777);
  test::Peer monitor(h.port());
  ASSERT_TRUE(monitor.send("PingFromMonitor", test::dict({{"profileName", "alice"}, {"tarselUserName", "a"}})));
  // Waiting for this answer makes sure that the monitor's ping has been handled before its next
  // request goes out.
  ASSERT_TRUE(monitor.receiveType("ResetProfileUser"));
  ASSERT_TRUE(monitor.send("SetPermisson", Value("")));
  // The type is spelled this way in the request and in the answer, and both sides must agree on
  // it. The mode is read after the answer has arrived, so an answer sent before the work was
  // finished could fail the check below.
  auto answer = monitor.receiveType("SetPermisson");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->stringFor("data"), "");
  struct stat st {};
  ::stat(h.root.at("var/lib/tarsel/Shared.plist").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ListenRetry, FailuresAreRetriedWithGrowingPausesAndABound) {
  VirtualClock clock{VirtualClock::defaultStart()};
  const auto start = clock.uptime();
  int attempts = 0;
  std::vector<int> failures;
  // The retries pause on the clock: time moves from one pause's end to the next.
  auto result = test::driven(clock, [&] {
    return ListenRetry::run([&]() -> Result<std::uint16_t> {
      ++attempts;
      return Status::error("bind", EADDRINUSE);
    }, clock, [&](int attempt, const Status&) { failures.push_back(attempt); });
  });
  EXPECT_FALSE(result.isOk());
  EXPECT_EQ(attempts, ListenRetry::kAttempts);
  // The callback gets the attempt's number counted from 1, and it is called for the last failure
  // too, although no pause follows that one.
  EXPECT_EQ(failures, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Six attempts have five pauses between them, each twice as long as the one before: 1 + 2 + 4 +
  // 8 + 16 = 31 seconds. A pause after the last failure would add to this sum.
  EXPECT_EQ(clock.uptime() - start, std::chrono::seconds(1 + 2 + 4 + 8 + 16));

  // Here the first two attempts fail and the third returns a port, which ends the retries and is
  // handed through as the result. No failure callback is given, so the failures have to pass
  // without one.
  attempts = 0;
  result = test::driven(clock, [&] {
    return ListenRetry::run([&]() -> Result<std::uint16_t> {
      if (++attempts < 3) return Status::error("listen", EMFILE);
      return std::uint16_t{4242};
    }, clock, {});
  });
  ASSERT_TRUE(result.isOk());
  EXPECT_EQ(*result, 4242);
  EXPECT_EQ(attempts, 3);
}

// Eight threads write to one file. Each account is shared by two of them, so an update that read
// the record before another thread's write and saved it afterwards would lose a job.
TEST(CurrentJobsFile, JobsOfManyThreadsAllLandAndEmptyAccountsGo) {
  test::TempRoot root;
  CurrentJobsFile jobs(root.at("var/lib/tarsel/CurrentJobs.plist"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // t % 4 pairs the threads: 1 and 5 both write for user1, thread 1 an IntBackup and thread 5
      // an IntRestore. Each account therefore ends with two jobs of different kinds.
      const std::string user = "user" + std::to_string(t % 4) + "@example.com";
      ASSERT_TRUE(jobs.writeDaemonJob(user, t < 4 ? "IntBackup" : "IntRestore", "p" + std::to_string(t)).isOk());
    });
  for (auto& t : threads) t.join();
  const Value record = jobs.read();
  ASSERT_EQ(record.size(), 4u);
  for (int u = 0; u < 4; ++u) EXPECT_EQ(record.get("user" + std::to_string(u) + "@example.com")->size(), 2u);
  struct stat st {};
  ::stat(jobs.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // After the first removal the account still has its IntRestore. The second takes the last job,
  // and the account's key must then go as well instead of staying with an empty dictionary.
  ASSERT_TRUE(jobs.removeJob("user0@example.com", "IntBackup").isOk());
  ASSERT_TRUE(jobs.removeJob("user0@example.com", "IntRestore").isOk());
  EXPECT_FALSE(jobs.read().contains("user0@example.com"));
  // The count is one of accounts, not of jobs: user1 to user3 are left with two jobs each, and the
  // result is 3. Taking the leftovers also deletes the file.
  EXPECT_EQ(jobs.takeLeftovers().size(), 3u);
  EXPECT_FALSE(fs::exists(jobs.path()));
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// The user-groups call record is root's, per account and profile, outside
// the home; the start removes it for every profile whose login details name
// an account, so the first groups call after a start goes out at once.
TEST(UserGroupsCallRecord, TheStartRemovesEachSignedInProfilesRecord) {
  test::ControllerHarness h;
  h.root.writeFile("home/alice/.local/share/tarsel/LastUserLoginDetails.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                   "<key>Username</key><string>a@x.com</string></dict></plist>\n");
  // The record's path carries both parts of its key, the account as the folder and the profile at
  // the end of the file name.
  const std::string alices = "var/lib/tarsel/users/a@x.com/UserGroupCallInfo-alice.plist";
  const std::string bobs = "var/lib/tarsel/users/b@x.com/UserGroupCallInfo-bob.plist";
  // Both records exist before the call, so bob's surviving one shows that the login details decide
  // what is removed, not a sweep through the accounts' folders.
  for (const std::string& record : {alices, bobs}) h.root.writeFile(record, "<plist/>");
  h.controller->getMacUsers();
  h.controller->deleteAPICallInfoFile();
  EXPECT_FALSE(h.root.exists(alices));
  EXPECT_TRUE(h.root.exists(bobs)) << "bob's login details name no account";
}

}  // namespace
}  // namespace tarsel
