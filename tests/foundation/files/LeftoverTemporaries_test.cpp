// The temporary files of atomic writes a dead process left behind are removed;
// those of a write in progress, other files and what lies behind a link stay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "foundation/files/AtomicFile.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

void writeAt(const std::string& path, std::chrono::system_clock::time_point when) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  timeval times[2] = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(LeftoverTemporaries, OnlyTemporariesChangedBeforeTheStartGo) {
  test::TempRoot root;
  const std::string top = root.at("var/lib/tarsel");
  const auto start = std::chrono::system_clock::now();
  const auto earlier = start - std::chrono::seconds(5);
  struct Case {
    const char* path;
    bool older;
    bool removed;
  };
  const Case cases[] = {
      {"Schedules.plist.tmp.s43V7e", true, true},            // a write that died
      {"users/a@x.com/Info.plist.tmp.Ab12Cd", true, true},  // in a subfolder
      {"Now.plist.tmp.Zz99zZ", false, false},               // a write in progress
      {"Schedules.plist", true, false},                     // the file itself
      {"notes.tmp.txt", true, false},                       // not our pattern
      {"Short.tmp.abc", true, false},
      {"Bad.tmp.ab-cd!", true, false},
  };
  for (const Case& c : cases) writeAt(top + "/" + c.path, c.older ? earlier : start + std::chrono::seconds(5));
  // A folder reached through a link is someone else's.
  writeAt(root.at("elsewhere/Other.plist.tmp.QQ11qq"), earlier);
  fs::create_directory_symlink(root.at("elsewhere"), top + "/link");

  EXPECT_EQ(removeLeftoverTemporaries(top, start), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(top + "/" + c.path), !c.removed) << c.path;
  EXPECT_TRUE(fs::exists(root.at("elsewhere/Other.plist.tmp.QQ11qq")));
  EXPECT_EQ(removeLeftoverTemporaries(root.at("missing"), start), 0u);
}

}  // namespace
}  // namespace tarsel
