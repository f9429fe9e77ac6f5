// A state file written atomically through a FileSystem that fails one step
// (a full disk part-way through the write, a failed rename, ...): the old file
// stays whole, the failure comes back with its errno, and no temporary file is
// left beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/files/AtomicFile.h"
#include "foundation/files/FileSystemWrapper.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/Plist.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using Op = FileSystemWrapper::Op;

const std::string kOld =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>paused</key><string>0</string>"
    "</dict></plist>\n";

// Sorted because a directory iterator gives entries in no fixed order, and the callers compare
// whole lists.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One step to break, the errno to inject there, and the prefix the reported context must have.
struct FaultCase {
  Op op;
  int error;
  const char* context;  // the start of the failure's context text
};

TEST(StateFileFaults, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  const FaultCase cases[] = {
      {Op::CreateTemporary, ENOSPC, "create temporary file beside "},
      {Op::Write, ENOSPC, "write"},
      {Op::SetMode, EPERM, "chmod "},
      {Op::Sync, EIO, "fsync "},
      {Op::Close, EIO, "close "},
      {Op::Rename, EXDEV, "rename to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FileSystemWrapper::name(c.op));
    // A fresh folder for each case, so a leftover from one failed step cannot affect the next.
    test::TempRoot root;
    root.writeFile("state/Daemon.plist", kOld);
    const std::string path = root.at("state/Daemon.plist");

    FileSystemWrapper wrapper(realFileSystem());
    // Passes calls on to the real file system except for the step told to fail, and records their
    // names in order.
    wrapper.fail(c.op, c.error);
    // The new content is 4096 letters, unlike the old plist, so even a partly replaced file would
    // show in the comparison below.
    Status st = writeFileAtomically(wrapper, path, std::string(4096, 'n'), 0644);

    ASSERT_FALSE(st.isOk());
    EXPECT_EQ(st.errorNumber(), c.error);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(st.context().rfind(c.context, 0), 0u) << st.context();
    EXPECT_EQ(root.readFile("state/Daemon.plist"), kOld);
    EXPECT_EQ(namesIn(root.at("state")), std::vector<std::string>{"Daemon.plist"});
    const auto calls = wrapper.calls();
    // When creation itself fails there is no temporary to clean up. After any later failure,
    // removing it must be the last call made.
    if (c.op != Op::CreateTemporary) {
      EXPECT_EQ(calls.back(), "remove");
    }
    // The folder is synced only once the rename has succeeded, and none of these cases gets that
    // far.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync folder"), 0);
  }
}

TEST(StateFileFaults, TheSameWriteGoesThroughOnceTheFaultIsCleared) {
  test::TempRoot root;
  root.writeFile("state/Daemon.plist", kOld);
  const std::string path = root.at("state/Daemon.plist");
  FileSystemWrapper wrapper(realFileSystem());
  wrapper.fail(Op::Write, ENOSPC);
  ASSERT_FALSE(writePlistFile(wrapper, path, Value::makeDictionary({{"paused", "1"}}), PlistFormat::Xml, 0600));
  // The same wrapper is used again, so the second write differs from the first only in the missing
  // fault.
  wrapper.clearFaults();
  ASSERT_TRUE(writePlistFile(wrapper, path, Value::makeDictionary({{"paused", "1"}}), PlistFormat::Xml, 0600));

  auto back = readPlistFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->stringFor("paused"), "1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(namesIn(root.at("state")), std::vector<std::string>{"Daemon.plist"});
  // Syncing the folder comes last because it makes the finished rename itself durable.
  EXPECT_EQ(wrapper.calls().back(), "sync folder");
}

TEST(StateFileFaults, ScheduleFileUpdateOnAFullDiskKeepsTheSchedules) {
  test::TempRoot root;
  fs::create_directories(root.at("shared"));
  const std::string path = root.at("shared/Schedules.plist");
  // A fixed time, 20000 days after the 1970 epoch, so the item does not depend on when the test
  // runs.
  TarselScheduleItem kept(std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));
  kept.TarselUserName = "acct";
  kept.profileName = "alice";
  ASSERT_TRUE(ScheduleFile(path).write({kept}));
  const std::string before = root.readFile("shared/Schedules.plist");

  // Write fails while the temporary is being filled, Rename when it is complete but not yet in
  // place; the schedules must survive both.
  for (Op op : {Op::Write, Op::Rename}) {
    SCOPED_TRACE(FileSystemWrapper::name(op));
    FileSystemWrapper wrapper(realFileSystem());
    wrapper.fail(op, op == Op::Write ? ENOSPC : EIO);
    // The edit empties the list and returns true to have it saved, so a write that got through
    // would lose the kept item.
    Status st = ScheduleFile(path, &wrapper).update([](std::vector<TarselScheduleItem>& items) {
      items.clear();
      return true;
    });
    EXPECT_FALSE(st.isOk());
    EXPECT_EQ(st.errorNumber(), op == Op::Write ? ENOSPC : EIO);
    EXPECT_EQ(root.readFile("shared/Schedules.plist"), before);
    auto names = namesIn(root.at("shared"));
    // Looks only for names containing ".tmp.", so any other file beside the schedules does not
    // matter here.
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.find(".tmp.") != std::string::npos; }),
              0);
  }
  // Read back without the wrapper, to show that the file still parses and holds the item, beyond
  // having the same bytes.
  auto items = ScheduleFile(path).read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].TarselUserName, "acct");
}

}  // namespace
}  // namespace tarsel
