// Shared settings files (the daemon preferences, the proxy settings): two
// writers never lose each other's members, the file is 0660, a link or a
// damaged file reads as nothing, and a held lock bounds the wait.
#include "foundation/settings/SharedSettingsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "foundation/files/FileLock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/values/Plist.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(SharedSettingsFile, ConcurrentWritersKeepEveryMember) {
  test::TempRoot root;
  const std::string path = root.at("shared/prefs.plist");
  std::filesystem::create_directories(root.at("shared"));
  std::vector<std::thread> writers;
  // Four threads each add 25 distinct keys such as "w2-7", so 100 members must remain. Each update
  // has to read, edit and write back as one step under the lock; if two writers started from the
  // same old content, the later write would drop the other's key and the count would fall short.
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(SharedSettingsFile::update(path, [&](Value& v) {
                      v.set("w" + std::to_string(t) + "-" + std::to_string(i), Value(i));
                    }).isOk());
    });
  for (auto& w : writers) w.join();
  auto read = SharedSettingsFile::read(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 100u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and special bits, so the comparison
  // is with the exact mode.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(SharedSettingsFile, LinksAndDamagedFilesReadAsNothing) {
  test::TempRoot root;
  root.writeFile("shared/elsewhere.plist",
                 "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><true/></dict></plist>");
  std::filesystem::create_symlink(root.at("shared/elsewhere.plist"), root.at("shared/link.plist"));
  root.writeFile("shared/damaged.plist", "<?xml version=\"1.0\"?><plist><dict><key>a</key>");
  // Well-formed, but its root is an array, and settings must be a dictionary.
  root.writeFile("shared/array.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
  // Reading the target under its own name succeeds, which shows that the next failure comes from
  // the link and not from the content.
  EXPECT_TRUE(SharedSettingsFile::read(root.at("shared/elsewhere.plist")));
  EXPECT_FALSE(SharedSettingsFile::read(root.at("shared/link.plist")));
  EXPECT_FALSE(SharedSettingsFile::read(root.at("shared/damaged.plist")));
  EXPECT_FALSE(SharedSettingsFile::read(root.at("shared/array.plist")));
  EXPECT_FALSE(SharedSettingsFile::read(root.at("shared/missing.plist")));

  // A write replaces the link itself, never the file it points at.
  ASSERT_TRUE(SharedSettingsFile::replace(root.at("shared/link.plist"), Value::makeDictionary({{"b", Value(1)}})));
  // Had the write gone through the link, this file would hold only "b".
  EXPECT_TRUE(SharedSettingsFile::read(root.at("shared/elsewhere.plist"))->contains("a"));
}

TEST(SharedSettingsFile, AHeldLockBoundsTheWait) {
  test::TempRoot root;
  std::filesystem::create_directories(root.at("shared"));
  const std::string path = root.at("shared/prefs.plist");
  // update locks the same sibling file for this path, so holding it here keeps the writer out for
  // the whole call.
  auto held = FileLock::lock(path);
  ASSERT_TRUE(held);
  VirtualClock clock(VirtualClock::defaultStart());
  Status s = test::driven(clock, [&] {
    // The five seconds are counted on the virtual clock passed in, so the test does not sit
    // through them.
    return SharedSettingsFile::update(path, [](Value& v) { v.set("x", Value(1)); }, &clock, std::chrono::seconds(5));
  });
  EXPECT_EQ(s.errorNumber(), ETIMEDOUT);
  // The file never existed, so its absence shows that nothing was written without the lock.
  EXPECT_FALSE(root.exists("shared/prefs.plist"));
}

}  // namespace
}  // namespace tarsel
