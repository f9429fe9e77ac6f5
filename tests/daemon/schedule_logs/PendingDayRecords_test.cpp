// Day records whose file's lock another holds: nothing waits on the lock, the
// records go in, in their order, once it is free.
#include "daemon/schedule_logs/logs/PendingDayRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "foundation/files/FileLock.h"
#include "foundation/logs/DayRecordFile.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

DayRecord record(const std::string& name) {
  DayRecord r;
  r.uname = name;
  r.status = "Success";
  r.logname = "03-05-2024";
  return r;
}

TEST(PendingDayRecords, ARecordWhoseLockIsHeldWaitsAndGoesInInOrderOnceItIsFree) {
  test::TempRoot root;
  VirtualClock clock;
  const std::string path = root.at("LOGXML/03-05-2024.xml");
  const std::string other = root.at("LOGXML/03-06-2024.xml");
  root.writeFile("LOGXML/.keep", "");
  const ProfileFiles files;
  PendingDayRecords pending(clock, std::chrono::seconds(30));

  auto held = FileLock::lock(path);  // another writer, for as long as it likes
  ASSERT_TRUE(held);
  EXPECT_TRUE(pending.append(files, path, DayRecordFile::recordText(record("first")), false).isOk());
  EXPECT_TRUE(pending.append(files, path, DayRecordFile::recordText(record("second")), false).isOk());
  EXPECT_EQ(pending.waiting(), 2u);
  EXPECT_FALSE(root.exists("LOGXML/03-05-2024.xml"));
  // Another day file is not held up by the held one.
  EXPECT_TRUE(pending.append(files, other, DayRecordFile::recordText(record("elsewhere")), false).isOk());
  EXPECT_NE(root.readFile("LOGXML/03-06-2024.xml").find("<uname>elsewhere</uname>"), std::string::npos);

  // A retry while the lock is still held keeps both.
  ASSERT_TRUE(clock.waitForWaiters(1));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(clock.waitForWaiters(1));
  EXPECT_EQ(pending.waiting(), 2u);
  EXPECT_FALSE(root.exists("LOGXML/03-05-2024.xml"));

  held->unlock();
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(test::eventually([&] { return pending.waiting() == 0; }));
  const std::string text = root.readFile("LOGXML/03-05-2024.xml");
  const auto first = text.find("<uname>first</uname>");
  const auto second = text.find("<uname>second</uname>");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second);
}

// A record that fails for another reason than a held lock is not kept.
TEST(PendingDayRecords, AnotherFailureIsReturnedAndNothingWaits) {
  test::TempRoot root;
  VirtualClock clock;
  PendingDayRecords pending(clock);
  const Status s = pending.append(ProfileFiles(), root.at("no-such-folder/03-05-2024.xml"),
                                  DayRecordFile::recordText(record("x")), false);
  EXPECT_FALSE(s.isOk());
  EXPECT_EQ(pending.waiting(), 0u);
}

}  // namespace
}  // namespace tarsel
