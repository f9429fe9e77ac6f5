// The engine command line of a version restore in its four forms, the
// version list line and the estimate of the time left.

#include "daemon/two_engine/controllers/VersionRestoreCommandLine.h"

#include <gtest/gtest.h>

#include "daemon/two_engine/controllers/VersionRestoreController.h"

namespace tarsel {
namespace {

namespace tcl = two_engine_command_line;
using Args = std::vector<std::string>;

// Checks the argument list of a version restore as a whole, order included, and then two small
// helpers, the version list line and the time estimate. The cases of the first test start from the
// facts built here and set only the switches they are about. A value such as the device id is
// therefore present even where the expected list leaves it out. No engine is started: the
// functions under test take plain values and return their result.
tcl::VersionRestoreFacts facts() {
  tcl::VersionRestoreFacts f;
  f.executable = "/opt/kovra";
  f.errorLogFile = "/w/ErrorA";
  f.temporaryFolder = "/w";
  f.portOption = "--port=443";
  // An option with nothing after the equals sign means no proxy: the lists expected for these
  // facts hold no --proxy entry at all, while "--proxy=p:8080" is passed on as it is.
  f.proxyArgument = "--proxy=";
  f.passwordFile = "/k/pwd";
  f.privateKeyFile = "/k/key";
  f.outputFile = "/w/OutData.txt";
  f.errorFile = "/w/ErrorData.txt";
  f.deviceId = "D7";
  f.driveFolder = "/media/Disk/TarselLocal/anna/Mac1";
  f.cancelFile = "/w/VersionRestoreCancelCheck";
  f.listFile = "/w/SourceA";
  f.isDefaultKey = true;
  f.checkSumsValid = true;
  // The expected source begins with "anna@S", so the name has to be lowered on its way into the
  // command line.
  f.userName = "Anna";
  f.server = "S";
  f.restoreLocation = "/home/a/R";
  f.onlineNickName = "Nick";
  return f;
}

TEST(VersionRestoreCommandLine, FourFormsInTheirOrder) {
  // Kept apart from the progress options because "--trash" goes between the two.
  const Args head{"/opt/kovra", "--no-relative"};
  const Args secrets{"--errlog-from=/w/ErrorA", "--temp=/w",         "--port=443", "--timeout=900",
                     "--password-file=/k/pwd",  "--pvt-key=/k/key", "--o=/w/OutData.txt", "--e=/w/ErrorData.txt"};
  auto join = [](std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const Args progress{"--add-progress", "--xml-output", "--encode"};
  const Args ends{"--chk-cancel=/w/VersionRestoreCancelCheck", "--files-from=/w/SourceA"};
  struct Case {
    const char* what;
    bool local, dedup, trash, checksums, proxy;
    Args expected;
  };
  // De-duplication adds the device id and puts the nickname below the restore location,
  // "/home/a/R" becoming "/home/a/R/Nick/". Online, the device id follows the error file; locally
  // it stands between the two portable options. The local source sets the absolute drive folder
  // behind "home/", which gives the double slash.
  const std::vector<Case> cases{
      {"online", false, false, false, true, false,
       join({head, progress, secrets, ends, {"anna@S::home/", "/home/a/R"}})},
      {"online, a proxy", false, false, false, true, true,
       join({head, progress,
             {"--errlog-from=/w/ErrorA", "--temp=/w", "--port=443", "--timeout=900", "--proxy=p:8080",
              "--password-file=/k/pwd", "--pvt-key=/k/key", "--o=/w/OutData.txt", "--e=/w/ErrorData.txt"},
             ends, {"anna@S::home/", "/home/a/R"}})},
      {"online de-duplicating from the trash", false, true, true, true, false,
       join({head, {"--trash"}, progress, secrets, {"--device-id=D7"}, ends, {"anna@S::home/", "/home/a/R/Nick/"}})},
      {"local", true, false, false, true, false,
       join({head, progress, {"--enc-opt", "--mask-name", "--def-local=1"}, secrets,
             {"--portable", "--portable-dest=/media/Disk/TarselLocal/anna/Mac1"}, ends,
             {"anna@S::home//media/Disk/TarselLocal/anna/Mac1/", "/home/a/R"}})},
      {"local, checksums not confirmed: no default key", true, false, false, false, false,
       join({head, progress, {"--enc-opt", "--mask-name"}, secrets,
             {"--portable", "--portable-dest=/media/Disk/TarselLocal/anna/Mac1"}, ends,
             {"anna@S::home//media/Disk/TarselLocal/anna/Mac1/", "/home/a/R"}})},
      {"local de-duplicating (the trash is the online form's)", true, true, true, true, false,
       join({head, progress, {"--enc-opt", "--mask-name", "--def-local=1"}, secrets,
             {"--portable", "--device-id=D7", "--portable-dest=/media/Disk/TarselLocal/anna/Mac1"}, ends,
             {"anna@S::home//media/Disk/TarselLocal/anna/Mac1/", "/home/a/R/Nick/"}})},
  };
  // Fresh facts for each case keep one case's proxy from leaking into the next.
  for (const Case& c : cases) {
    auto f = facts();
    f.localDisk = c.local;
    f.dedupAccount = c.dedup;
    f.trash = c.trash;
    f.checkSumsValid = c.checksums;
    if (c.proxy) f.proxyArgument = "--proxy=p:8080";
    EXPECT_EQ(tcl::versionRestoreArguments(f), c.expected) << c.what;
  }
  // An engine that runs as the user has no temporary folder of ours.
  auto f = facts();
  // With an empty folder the option has to vanish, not stay as a bare "--temp=", which the count
  // by prefix below would also find.
  f.temporaryFolder.clear();
  const Args a = tcl::versionRestoreArguments(f);
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const std::string& s) { return s.starts_with("--temp="); }), 0);
}

TEST(VersionRestoreCommandLine, TheVersionListLineCarriesTheVersionInThreeDigits) {
  const std::vector<std::pair<long long, std::string>> cases{
      {7, "/a/b.txt_MVVER007"}, {42, "/a/b.txt_MVVER042"}, {123, "/a/b.txt_MVVER123"}, {10, "/a/b.txt_MVVER010"}};
  for (const auto& [version, line] : cases) EXPECT_EQ(tcl::versionListLine("/a/b.txt", version), line);
}

TEST(VersionRestoreCommandLine, TheTimeLeftIsTheRealEstimate) {
  struct Case {
    double remaining, done;
    std::int64_t elapsed, expected;
  };
  // The estimate is remaining * elapsed / done: 100 * 10 / 100 = 10, and 1e9 * 100 / 1 =
  // 100000000000, which needs 64 bits. Where that would give 0 or divide by zero, 5 is expected
  // instead.
  const std::vector<Case> cases{
      {100, 100, 10, 10},         // half done in 10 s: 10 s left
      {0, 100, 10, 5},            // done: nothing positive
      {100, 0, 10, 5},            // nothing done yet
      {1e9, 1, 100, 100000000000},  // a long estimate stays what it is
  };
  for (const auto& c : cases)
    EXPECT_EQ(VersionRestoreController::calculateEstimatedTime(c.remaining, c.done, c.elapsed), c.expected)
        << c.remaining << " " << c.done << " " << c.elapsed;
}

}  // namespace
}  // namespace tarsel
