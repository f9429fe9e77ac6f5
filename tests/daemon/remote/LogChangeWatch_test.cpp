// Whether the dashboard's log list is queued again after a browser list: the
// session-log records folder of alice's home, walked with her rights.
#include "daemon/remote/long_poll/LogChangeWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

using namespace std::chrono_literals;
using remote::LogChangeWatch;
namespace fs = std::filesystem;

class LogChangeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    home_ = root_.at("home/alice");
    folder_ = LogChangeWatch::recordsFolder(home_);
  }
  // A file of alice's below the records folder, last changed `age` ago.
  void record(const std::string& relative, std::chrono::seconds age) {
    const std::string path = folder_ + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    root_.writeFile(path.substr(root_.path().size()), "<log/>");
    ageOf(path, age);
  }
  static void ageOf(const std::string& path, std::chrono::seconds age) {
    const auto when = std::chrono::system_clock::now() - age;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    const struct timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
  }
  // Every folder from the home down made alice's and dated long ago.
  void ownAndAge() {
    for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it) {
      ::lchown(it->path().c_str(), 1000, 1000);
      if (it->is_directory() && !it->is_symlink()) ageOf(it->path(), 3600s);
    }
  }
  bool queue() const {
    return LogChangeWatch::shouldQueueLogList(home_, 1000, 1000, "alice", std::chrono::system_clock::now());
  }

  TempRoot root_;
  std::string home_;
  std::string folder_;
};

TEST_F(LogChangeWatchTest, TheListIsQueuedWhenThereAreNoRecordsOrOneJustChanged) {
  // No records folder at all, then an empty one: queued.
  EXPECT_TRUE(queue());
  fs::create_directories(folder_);
  ownAndAge();
  EXPECT_TRUE(queue());
  // Records a minute old: nothing.
  record("12-01-2026.xml", 60s);
  record("CDP/12-01-2026.xml", 60s);
  ownAndAge();
  EXPECT_FALSE(queue());
  // A record 5 s old, at any depth: queued.
  record("CDP/12-02-2026.xml", 5s);
  ownAndAge();
  EXPECT_TRUE(queue());
}

TEST_F(LogChangeWatchTest, TheWalkFollowsNoLinkAndSeesOnlyWhatAliceMaySee) {
  record("12-01-2026.xml", 60s);
  // A fresh file in a folder only root may read, and an old link to a fresh
  // file outside: neither counts.
  fs::create_directories(root_.at("root/private"));
  root_.writeFile("root/private/fresh.xml", "x");
  ::symlink(root_.at("root/private").c_str(), (folder_ + "/linked").c_str());
  ::symlink(root_.at("root/private/fresh.xml").c_str(), (folder_ + "/fresh-link.xml").c_str());
  fs::create_directories(folder_ + "/closed");
  root_.writeFile(folder_.substr(root_.path().size()) + "/closed/fresh.xml", "x");
  ownAndAge();
  ::chown((folder_ + "/closed").c_str(), 0, 0);
  ::chmod((folder_ + "/closed").c_str(), 0700);
  ageOf(folder_ + "/linked", 3600s);
  ageOf(folder_ + "/fresh-link.xml", 3600s);
  EXPECT_FALSE(queue());
}

TEST(LogChangeWatch, TheWindowHoldsTenSecondsBothEndsIncluded) {
  const auto now = std::chrono::system_clock::now();
  const struct {
    std::chrono::milliseconds before;
    bool within;
  } cases[] = {{0ms, true}, {10000ms, true}, {10001ms, false}, {-1ms, false}, {3000ms, true}};
  for (const auto& c : cases) EXPECT_EQ(LogChangeWatch::isWithinLast10Secs(now, now - c.before), c.within) << c.before.count();
}

}  // namespace
}  // namespace tarsel::test
