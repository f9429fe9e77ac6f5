// Per-engine command lines: the fixed head and tail, the middle in any order;
// what each kind of operation drops, adds or takes from its list; the rewrites
// of a rerun and of a relaunch without the secure tunnel.

#include "daemon/operations/engine/EngineCommandLine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarsel {
namespace {

namespace ecl = engine_command_line;
using Args = std::vector<std::string>;

// The middle of a command line, as a sorted list (its order carries no meaning).
Args sorted(Args a) {
  // The copy keeps duplicates, so comparing two sorted lists still fails when an argument is
  // emitted twice.
  std::sort(a.begin(), a.end());
  return a;
}

using E = EngineOption;

// Eight options are set here. The engine-specific part leaves out the executable, which gives the
// seven arguments that the backup tests count on, so adding an option here changes that number.
// Values given with setText already have their final form, such as "--port=443", while those given
// with set get their switch name later, as "1" becomes "--def-local=1".
const EngineOptions kBackup = [] {
  EngineOptions o;
  o.setText(E::Executable, "/opt/tarsel/bin/kovra-dedup");
  o.set(E::Relative);
  o.set(E::XmlOutput);
  o.set(E::SeekId);
  o.set(E::DefaultKey, "1");
  o.set(E::PortableDestination, "/media/anna/drive");
  o.setText(E::Port, "--port=443");
  o.setText(E::UserAtServer, "anna@store.example::home");
  return o;
}();

// The restore tests expect sources built from the facts, so "unused" would show up in the line if
// this option were taken instead. The restore location ends the line, behind the source.
const EngineOptions kRestore = [] {
  EngineOptions o;
  o.setText(E::Executable, "/opt/tarsel/bin/kovra");
  o.set(E::Relative);
  o.set(E::XmlOutput);
  o.set(E::DefaultKey, "0");
  o.setText(E::Port, "--port=443");
  o.setText(E::UserAtServer, "unused");
  o.setText(E::RestoreLocation, "/home/anna/Restored");
  return o;
}();

// The lower-case "anna" comes in through userAtServerArgument and the capitalised one through the
// two user names, so an expected source shows by its spelling which fact it was built from.
// checkSumFilesValid keeps its default unless a test clears it.
ecl::EngineSpecificFacts facts(std::int32_t type, std::int32_t detailed) {
  ecl::EngineSpecificFacts f;
  f.operationType = type;
  f.operationDetailedType = detailed;
  f.serverType = 1;
  f.userName = "Anna";
  f.loggedUserName = "Anna";
  f.vexloServerIP = "store.example";
  f.userAtServerArgument = "anna@store.example::home";
  return f;
}

TEST(EngineCommandLine, OnlineBackupHasItsHeadAndTailFixed) {
  auto part = ecl::engineSpecificArguments(kBackup, facts(0, 0), {});
  const Args line = ecl::fullCommandLine(kBackup, "/op/File_3", "/op/OutData_3.txt", "/op/ErrorData_3.txt",
                                         part.arguments);
  // Four head and two tail arguments make six. Stopping here on a shorter line keeps the iterator
  // ranges below inside the vector.
  ASSERT_GE(line.size(), 6u);
  EXPECT_EQ(Args(line.begin(), line.begin() + 4),
            (Args{"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_3", "--o=/op/OutData_3.txt",
                  "--e=/op/ErrorData_3.txt"}));
  EXPECT_EQ(Args(line.end() - 2, line.end()), (Args{"--port=443", "anna@store.example::home"}));
  // The portable destination was set without a trailing slash and gains one in the argument.
  EXPECT_EQ(sorted(Args(line.begin() + 4, line.end() - 2)),
            sorted({"--relative", "--xml-output", "--seekid", "--def-local=1", "--portable-dest=/media/anna/drive/"}));
  EXPECT_FALSE(part.rewrittenList);
}

// The absence check and the size check work together: an enumerated online backup must lack
// "--seekid" and have 7 - 1 = 6 arguments, so losing a further one fails as well.
TEST(EngineCommandLine, WhatEachBackupKindDrops) {
  struct Case {
    std::string name;
    ecl::EngineSpecificFacts f;
    Args gone;
  };
  auto localFailed = facts(1, 8);
  localFailed.checkSumFilesValid = false;
  auto networkDrive = facts(0, 1);
  auto enumerated = facts(0, 0);
  enumerated.shouldEnumerateForOnlineBackup = true;
  auto onlineFailed = facts(0, 0);
  onlineFailed.checkSumFilesValid = false;  // only local backups look at it
  const std::vector<Case> table = {{"local, checksum files differ", localFailed, {"--def-local=1"}},
                                   {"network drive", networkDrive, {"--seekid"}},
                                   {"enumerated online backup", enumerated, {"--seekid"}},
                                   {"online backup", onlineFailed, {}}};
  // An empty `gone` skips the inner loop, and the size check then expects the full seven
  // arguments.
  for (const auto& c : table) {
    auto args = ecl::engineSpecificArguments(kBackup, c.f, {}).arguments;
    for (const auto& g : c.gone) EXPECT_EQ(std::count(args.begin(), args.end(), g), 0) << c.name << ": " << g;
    EXPECT_EQ(args.size(), 7u - c.gone.size()) << c.name;
    EXPECT_EQ(args.back(), "anna@store.example::home") << c.name;
  }
}

// The temporary folder is used twice: it is appended to the server argument as it stands, and it
// replaces the drive in "--portable-dest", where it gets a trailing slash.
TEST(EngineCommandLine, WifiSmallFileListsGoToTheTemporaryFolder) {
  auto f = facts(1, 9);
  f.wifiSmallFileList = true;
  f.wifiTemporaryFolder = "/var/tmp/wifi";
  auto args = ecl::engineSpecificArguments(kBackup, f, {}).arguments;
  EXPECT_EQ(args.back(), "anna@store.example::home/var/tmp/wifi");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--portable-dest=/var/tmp/wifi/"), 1);
}

// The first list entry is the base folder and not a file to restore. It moves into the source,
// wrapped in slashes, so "::home" and "/Users/anna/Documents" give "::home//Users/anna/Documents/"
// with a double slash. The two remaining names come back as the rewritten list, relative to that
// base.
TEST(EngineCommandLine, OnlineRestoreOfAFolderTakesItsBaseFromTheList) {
  auto part = ecl::engineSpecificArguments(kRestore, facts(2, 2), {"/Users/anna/Documents", "a.txt", "sub/b.txt"});
  const Args& a = part.arguments;
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(Args(a.end() - 3, a.end()),
            (Args{"--port=443", "anna@store.example::home//Users/anna/Documents/", "/home/anna/Restored"}));
  EXPECT_EQ(sorted(Args(a.begin(), a.end() - 3)), sorted({"--relative", "--xml-output", "--def-local=0"}));
  // The list is dereferenced next, so the test has to stop here if none was returned.
  ASSERT_TRUE(part.rewrittenList);
  EXPECT_EQ(*part.rewrittenList, (Args{"a.txt", "sub/b.txt"}));
}

TEST(EngineCommandLine, ARestoreListWithTheRootMarkerRestoresFromTheRootWithoutRelativePaths) {
  auto part = ecl::engineSpecificArguments(kRestore, facts(2, 4), {std::string(ecl::kRootMarker), "/a/x.txt"});
  const Args& a = part.arguments;
  // The restore location is last, which puts the source at size() - 2. With the marker in place of
  // a folder, nothing stands between the two slashes after "::home".
  EXPECT_EQ(a[a.size() - 2], "anna@store.example::home//");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--no-relative"), 1);
  EXPECT_EQ(std::count(a.begin(), a.end(), "--relative"), 0);
}

TEST(EngineCommandLine, TrashRestorePutsTrashFirst) {
  // The position matters here, unlike in the version restore test, which compares "--trash" as
  // part of the sorted middle.
  auto a = ecl::engineSpecificArguments(kRestore, facts(2, 3), {"/Docs", "a.txt"}).arguments;
  EXPECT_EQ(a.front(), "--trash");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--trash"), 1);
}

// With versionRestoreType 1 the list entry reaches neither the source, which ends in a bare "/",
// nor a rewritten list. "--no-relative" takes the place of "--relative", and "--trash" is added.
TEST(EngineCommandLine, VersionRestoreOfOneFileLeavesItsListAlone) {
  auto f = facts(2, 7);
  f.versionRestoreType = 1;
  auto part = ecl::engineSpecificArguments(kRestore, f, {"ignored"});
  const Args& a = part.arguments;
  EXPECT_FALSE(part.rewrittenList);
  EXPECT_EQ(Args(a.end() - 3, a.end()), (Args{"--port=443", "anna@store.example::home/", "/home/anna/Restored"}));
  EXPECT_EQ(sorted(Args(a.begin(), a.end() - 3)),
            sorted({"--no-relative", "--trash", "--xml-output", "--def-local=0"}));
}

TEST(EngineCommandLine, LocalRestoreSourceNamesTheDrive) {
  auto f = facts(3, 10);
  f.destinationForEngine = "/media/anna/drive";
  f.checkSumFilesValid = false;
  auto a = ecl::engineSpecificArguments(kRestore, f, {"/Docs", "a.txt"}).arguments;
  // The source is the server argument, the drive, a slash, the base folder and a closing slash;
  // the base's own leading slash makes the double one before "Docs". Differing checksum files drop
  // "--def-local" here as they do for a local backup.
  EXPECT_EQ(a[a.size() - 2], "anna@store.example::home/media/anna/drive//Docs/");
  EXPECT_EQ(std::count(a.begin(), a.end(), "--def-local=0"), 0);
}

TEST(EngineCommandLine, RsyncRestoreSources) {
  struct Case {
    bool ssl;
    Args list;
    std::string source;
  };
  // The first entry is the base folder and the last a location, where "*" adds no path. With SSL
  // the host is localhost; without it, it is the server. "/Projects" goes between the module and
  // "/Mac", giving "mervo/Projects/Mac". In the last row the date inside the base folder's name is
  // joined straight to the module, giving "mervo2024-03-05/Mac". A plain base such as
  // "/Users/anna" leaves no trace in the source.
  const std::vector<Case> table = {
      {true, {"/Users/anna", "a.txt", "*"}, "Anna@localhost::mervo/Mac"},
      {true, {"/Users/anna", "a.txt", "/Projects"}, "Anna@localhost::mervo/Projects/Mac"},
      {false, {"/Users/anna", "a.txt", "*"}, "anna@store.example::mervo//Mac"},
      {false, {"/Users/anna", "a.txt", "/Projects"}, "Anna@store.example::mervo/Projects/Mac"},
      {false, {"/BackUp_nightly.2024-03-05_1/Users", "a.txt", "*"}, "Anna@store.example::mervo2024-03-05/Mac"},
  };
  for (const auto& c : table) {
    auto f = facts(2, 2);
    f.serverType = 3;
    f.isSSL = c.ssl;
    f.destinationForEngine = "/Mac";
    auto part = ecl::engineSpecificArguments(kRestore, f, c.list);
    EXPECT_EQ(part.arguments[part.arguments.size() - 2], c.source) << c.list.front() << " " << c.list.back();
    ASSERT_TRUE(part.rewrittenList);
    EXPECT_EQ(*part.rewrittenList, (Args{"a.txt"}));  // base folder and location both taken
  }
}

TEST(EngineCommandLine, ARerunChangesOnlyThePort) {
  const Args first = {"/opt/tarsel/bin/kovra", "--files-from=/op/File_0", "--relative", "--port=443",
                      "anna@store.example::home"};
  // `expected` is carried from check to check: slot 3 keeps the new port while slot 4 is changed
  // and then put back, so the order of these steps matters. Comparing whole lines also shows that
  // the other arguments stay untouched.
  Args expected = first;
  expected[3] = "--port=4437";
  EXPECT_EQ(ecl::retryArguments(first, false, "store.example", "10.0.0.7"), expected);
  // After a failed host-name lookup the destination names the server's address.
  expected[4] = "anna@10.0.0.7::home";
  EXPECT_EQ(ecl::retryArguments(first, true, "store.example", "10.0.0.7"), expected);
  // Without an address to turn to, the destination stays.
  expected[4] = first[4];
  EXPECT_EQ(ecl::retryArguments(first, true, "store.example", ""), expected);
  // A line with neither a port argument nor the host name comes back as it was; no port is added
  // to it.
  EXPECT_EQ(ecl::retryArguments({"/engine", "dest"}, true, "a", "b"), (Args{"/engine", "dest"}));
  // An rsync-protocol rerun keeps its module's port; the address still changes.
  const Args module = {"/opt/tarsel/bin/kovra", "--files-from=/op/File_0", "--port=65368",
                       "anna@store.example::mervo/Mac"};
  EXPECT_EQ(ecl::retryArguments(module, true, "store.example", "10.0.0.7", /*keepPort=*/true),
            (Args{module[0], module[1], "--port=65368", "anna@10.0.0.7::mervo/Mac"}));
}

// These lines hold no executable and no list argument, yet the same two rewrites apply: the port,
// and after a failed lookup the host, with the path behind "::" kept. With no failed lookup and
// the port kept, nothing is left to change.
TEST(EngineCommandLine, ARestoreRerunRewritesItsArgumentLines) {
  const Args lines = {"--relative", "--port=443", "anna@store.example::home//Docs/", "/home/anna/Restored"};
  EXPECT_EQ(ecl::retryArgumentFileLines(lines, true, "store.example", "10.0.0.7"),
            (Args{"--relative", "--port=4437", "anna@10.0.0.7::home//Docs/", "/home/anna/Restored"}));
  EXPECT_EQ(ecl::retryArgumentFileLines(lines, false, "store.example", "10.0.0.7", /*keepPort=*/true), lines);
}

// User and host come from the first argument and the path from the second, so "Anna@localhost"
// disappears and "/Mac" survives. Anything from a second "::" onwards is cut off.
TEST(EngineCommandLine, RelaunchDestinationJoinsTheNewHostAndTheOldPath) {
  EXPECT_EQ(ecl::relaunchDestination("anna@store.example::mervo/", "Anna@localhost::mervo/Mac"),
            "anna@store.example::mervo/Mac");
  EXPECT_EQ(ecl::relaunchDestination("anna@store.example::mervo/", "Anna@localhost::mervo/Mac::extra"),
            "anna@store.example::mervo/Mac");
  // The index is the whole number after the last underscore, so "File_12" gives 12 rather than 2,
  // and the extra underscore in "Wifi_File_3" does no harm. A name without a number gives no
  // index.
  EXPECT_EQ(ecl::listIndexOfInputPath("/op/Backup/File_12"), 12);
  EXPECT_EQ(ecl::listIndexOfInputPath("/op/Backup/Wifi_File_3"), 3);
  EXPECT_FALSE(ecl::listIndexOfInputPath("/op/Backup/File"));
}

}  // namespace
}  // namespace tarsel
