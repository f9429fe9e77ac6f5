// The stand-in engine over a backup drive, run with the command lines of the
// two-engine manager: a drive backup, then a restore that names each file by
// the masked form the drive's records carry ("<computer>/<folder id>/<name>"),
// built as the restore searches build it. The engine gives every file its
// own path back, in both layouts of the drive.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "daemon/two_engine/controllers/RestoreSearchEntries.h"
#include "daemon/two_engine/shared_flows/TwoEngineCommandLine.h"
#include "foundation/values/Value.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
namespace tcl = two_engine_command_line;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DriveRestoreEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.at("world"));
    fs::create_directories(root.at("work"));
    fs::create_directories(computerFolder());
  }
  std::string driveFolder() const { return root.at("drive/TarselLocal/anna"); }
  std::string computerFolder() const { return driveFolder() + "/Mac1"; }

  tcl::Facts facts(tcl::Kind kind, const std::string& list, int run) const {
    tcl::Facts f;
    f.kind = kind;
    f.executable = test::kovraPath();
    f.engineListFile = list;
    f.outputFile = tcl::outputFileFor(root.at("work"), run);
    f.errorFile = tcl::errorFileFor(root.at("work"), run);
    f.throttleFile = root.at("work/MVThrottle");
    f.cancelFile = root.at("work/intCancel");
    f.portOption = "--port=443";
    f.userName = "Anna";
    f.server = "S";
    f.isDefaultKey = true;
    return f;
  }

  // Runs the engine; its exit status.
  int run(const std::vector<std::string>& arguments, const std::string& layout) {
    SpawnRequest req;
    req.executable = arguments.front();
    req.arguments.assign(arguments.begin() + 1, arguments.end());
    req.environment = kovra.environment().with({{"KOVRA_PORTABLE_LAYOUT", layout}});
    auto child = test::realSpawner().spawn(req);
    EXPECT_TRUE(child.isOk());
    if (!child.isOk()) return -1;
    (*child)->waitForExit();
    return (*child)->exitStatus().terminationStatus();
  }

  // A drive backup of the source files (their whole paths); the restore
  // entries its records give, in the records' order.
  std::vector<std::string> backUp(const std::vector<std::string>& files, const std::string& layout) {
    const int n = runs++;
    tcl::Facts f = facts(tcl::Kind::LocalBackup, kovra.writeList("work/SourceA" + std::to_string(n), files), n);
    f.destinationFolder = computerFolder();
    EXPECT_EQ(run(tcl::arguments(f), layout), 0) << readAll(f.errorFile);
    std::vector<std::string> entries;
    static const std::regex attribute(R"re(enc_name="([^"]*)" mpc="([^"]*)" folder_id="([^"]*)")re");
    std::istringstream lines(readAll(f.outputFile));
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, attribute)) continue;
      const Value record = Value::makeDictionary(
          {{"encFilename", Value(m[1].str())}, {"mpcName", Value(m[2].str())}, {"folderID", Value(m[3].str())}});
      restore_search_entries::Context local;
      local.localRestore = true;
      if (auto entry = restore_search_entries::entryFor(record, local)) entries.push_back(*entry);
    }
    return entries;
  }

  // A restore of `entries` from the drive into `target`; its exit status.
  int restore(const std::vector<std::string>& entries, const std::string& target, const std::string& layout) {
    const int n = runs++;
    tcl::Facts f = facts(tcl::Kind::LocalRestore, kovra.writeList("work/SourceA" + std::to_string(n), entries), n);
    f.destinationFolder = driveFolder();
    f.restoreBase = "//";  // a drive restore's lists begin so
    f.restoreTarget = target;
    lastErrors = tcl::errorFileFor(root.at("work"), n);
    return run(tcl::arguments(f), layout);
  }

  test::TempRoot root;
  test::KovraWorld kovra{root.at("world")};
  std::string lastErrors;
  int runs = 0;
};

TEST_F(DriveRestoreEngine, EachMaskedEntryComesBackUnderItsOwnPathInBothLayouts) {
  const std::vector<std::pair<std::string, std::string>> files{
      {"Users/anna/Docs/a.txt", "alpha\n"}, {"Users/anna/Docs/sub/b c.txt", "beta\n"}, {"Users/anna/Other/c.txt", "gamma\n"}};
  for (const char* layout : {"", "encoded"}) {
    SCOPED_TRACE(std::string("layout \"") + layout + "\"");
    fs::remove_all(root.at("drive"));
    fs::create_directories(computerFolder());
    std::vector<std::string> paths;
    for (const auto& [rel, content] : files) paths.push_back(kovra.sourceRoot() + kovra.addSourceFile(rel, content));
    const std::vector<std::string> entries = backUp(paths, layout);
    ASSERT_EQ(entries.size(), files.size());
    for (const auto& entry : entries) EXPECT_TRUE(entry.starts_with("Mac1/")) << entry;
    // The drive holds no file under its own name in the encoded layout.
    if (std::string(layout) == "encoded") {
      EXPECT_FALSE(fs::exists(computerFolder() + paths[0]));
    }

    const std::string target = root.at(std::string("back-") + (*layout ? layout : "plain"));
    ASSERT_EQ(restore({entries[0], entries[1]}, target, layout), 0) << readAll(lastErrors);
    EXPECT_EQ(readAll(target + paths[0]), "alpha\n");
    EXPECT_EQ(readAll(target + paths[1]), "beta\n");
    EXPECT_FALSE(fs::exists(target + paths[2]));
  }
}

TEST_F(DriveRestoreEngine, AnEntryTheDriveDoesNotKnowIsNotFoundAndTheRestGoesOn) {
  const std::string path = kovra.sourceRoot() + kovra.addSourceFile("Users/anna/a.txt", "alpha\n");
  const std::vector<std::string> entries = backUp({path}, "");
  ASSERT_EQ(entries.size(), 1u);
  const std::string target = root.at("back");
  // A line of the drive's name map whose path climbs (to a file that is there) names nothing.
  std::ofstream(computerFolder() + "/.kovra-ver/.kovra-names", std::ios::app) << "7/8\t/../../outside.txt\n";
  std::ofstream(driveFolder() + "/../outside.txt") << "outside\n";
  const std::vector<std::string> unknown{"Mac1/1/2", "Mac1/../../etc/passwd", "Other/" + entries[0].substr(5), "Mac1/7/8"};
  std::vector<std::string> list = unknown;
  list.push_back(entries[0]);
  EXPECT_EQ(restore(list, target, ""), 23);
  const std::string errors = readAll(lastErrors);
  for (const auto& entry : unknown) EXPECT_NE(errors.find("SFERROR [" + entry + "], : Path not Found"), std::string::npos) << errors;
  EXPECT_EQ(readAll(target + path), "alpha\n");
  EXPECT_FALSE(fs::exists(fs::path(target).parent_path().parent_path() / "outside.txt"));
}

// An earlier content of a file of the drive: the masked entry with the
// version suffix, numbered from the first backup as the searches number them.
TEST_F(DriveRestoreEngine, AVersionedMaskedEntryRestoresThatEarlierContent) {
  std::string path;
  for (const char* content : {"one\n", "two\n", "three\n"}) {
    path = kovra.sourceRoot() + kovra.addSourceFile("Users/anna/v.txt", content);
    ASSERT_EQ(backUp({path}, "").size(), 1u);
  }
  const std::string entry = backUp({path}, "").front();
  for (const auto& [suffix, content] : std::vector<std::pair<std::string, std::string>>{
           {"", "three\n"}, {"_MVVER001", "one\n"}, {"_MVVER002", "two\n"}, {"_MVVER003", "three\n"}}) {
    const std::string target = root.at("back" + suffix);
    ASSERT_EQ(restore({entry + suffix}, target, ""), 0) << readAll(lastErrors);
    EXPECT_EQ(readAll(target + path), content) << suffix;
  }
  // A version the drive does not hold.
  for (const char* suffix : {"_MVVER000", "_MVVER004"}) {
    EXPECT_EQ(restore({entry + suffix}, root.at(std::string("none") + suffix), ""), 23) << suffix;
    EXPECT_NE(readAll(lastErrors).find("Path not Found"), std::string::npos) << suffix;
  }
}

}  // namespace
}  // namespace tarsel
