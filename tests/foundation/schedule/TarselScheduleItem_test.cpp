// Schedule items and the schedule file: our archives and archives of another
// keyed-archive writer (python's plistlib, binary and XML) read alike; a
// damaged file is never replaced; display texts and comparisons.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "foundation/files/FileLock.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/values/KeyedArchive.h"
#include "tests/support/TempRoot.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using test::TempRoot;

// An archive the way another writer lays it out: members in another order,
// texts as NS.string objects, weekdays as digit texts, no "notifyMe" and no
// "scheduleBackupWillRestart", XML UIDs as CF$UID dictionaries.
constexpr const char* kForeignWriter = R"PY(
import plistlib, sys
fmt, out = sys.argv[1], sys.argv[2]
def uid(n): return plistlib.UID(n) if fmt == 'binary' else {'CF$UID': n}
objs = ['$null']
def add(o):
    objs.append(o); return len(objs) - 1
c_item = add({'$classname': 'TarselScheduleItem', '$classes': ['TarselScheduleItem', 'NSObject']})
c_str = add({'$classname': 'NSMutableString', '$classes': ['NSMutableString', 'NSString', 'NSObject']})
c_date = add({'$classname': 'NSDate', '$classes': ['NSDate', 'NSObject']})
c_arr = add({'$classname': 'NSMutableArray', '$classes': ['NSMutableArray', 'NSArray', 'NSObject']})
def s(text): return uid(add({'NS.string': text, '$class': uid(c_str)}))
days = uid(add({'NS.objects': [uid(add('1')), uid(add(3))], '$class': uid(c_arr)}))
date = uid(add({'NS.time': 757382400.75, '$class': uid(c_date)}))  # 2025-01-01 00:00:00.75 UTC
item = add({'$class': uid(c_item), 'profileName': s('alice'), 'TarselUserName': s('a@x.com'),
            'username': uid(add('a@x.com: alice')), 'frequency': 5, 'status': 0, 'backupType': 1,
            'scheduleType': 0, 'scheduleTime': date, 'selectedDaysForSchedule': days, 'isUseSSL': True,
            'destination': s('Drive'), 'password': s('')})
top = add({'NS.objects': [uid(item)], '$class': uid(c_arr)})
archive = {'$version': 100000, '$archiver': 'NSKeyedArchiver', '$top': {'Schedules': uid(top)}, '$objects': objs}
with open(out, 'wb') as f:
    plistlib.dump(archive, f, fmt=plistlib.FMT_BINARY if fmt == 'binary' else plistlib.FMT_XML)
)PY";

// Reads an archive of ours with plistlib and prints a few members.
constexpr const char* kForeignReader = R"PY(
import plistlib, sys
a = plistlib.load(open(sys.argv[1], 'rb'))
o = a['$objects']
top = o[a['$top']['Schedules'].data]
item = o[top['NS.objects'][0].data]
cls = o[item['$class'].data]['$classname']
days = [o[u.data] for u in o[item['selectedDaysForSchedule'].data]['NS.objects']]
t = o[item['scheduleTime'].data]['NS.time']
print(cls, o[item['TarselUserName'].data], item['frequency'], item['notifyMe'], days, int(t), len(item) - 1)
)PY";

// Runs a shell command and returns what it printed to standard output. If the pipe cannot be
// opened the result is empty, and a command that fails shows up as missing text, so the caller's
// comparison reports both.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  // Limits one read, not the output: fgets hands over a longer line in pieces, which are joined
  // again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// Feeds the same logical item through both plist encodings and holds each to the same
// expectations, so a difference in how references or numbers are decoded shows up under the format
// named by the trace.
TEST(TarselScheduleItem, ArchivesOfAnotherWriterReadLikeOurs) {
  TempRoot root;
  root.writeFile("writer.py", kForeignWriter);
  for (const char* format : {"binary", "xml"}) {
    SCOPED_TRACE(format);
    const std::string file = root.at(std::string("Schedules-") + format + ".plist");
    // Must stop the test on failure: a missing schedule file reads as an empty list, so without
    // this check a script that did not run would look like a reading error.
    ASSERT_EQ(std::system(("python3 " + root.at("writer.py") + " " + format + " " + file).c_str()), 0);
    std::vector<std::string> notes;
    auto items = ScheduleFile(file).read(&notes);
    ASSERT_TRUE(items) << items.status().message();
    ASSERT_EQ(items->size(), 1u);
    const TarselScheduleItem& i = items->front();
    EXPECT_EQ(i.profileName, "alice");
    EXPECT_EQ(i.TarselUserName, "a@x.com");
    // Stored as a plain string object, while the profile name above is wrapped in an NS.string
    // object; the reader has to accept both shapes.
    EXPECT_EQ(i.username, "a@x.com: alice");
    EXPECT_EQ(i.destination, "Drive");
    EXPECT_EQ(i.frequency, 5);
    EXPECT_EQ(i.backupType, 1);
    EXPECT_TRUE(i.isUseSSL);
    // The writer stored the first day as the text "1" and the second as the number 3; both must
    // come out as integers.
    EXPECT_EQ(i.selectedDaysForSchedule, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(i.scheduledDays(), "Monday,Wednesday");
    EXPECT_EQ(i.notifyMe, 0) << "absent member";
    EXPECT_FALSE(i.scheduleBackupWillRestart) << "absent member";
    // 2001 + 757382400 s = 2025-01-01 00:00:00 UTC; the fraction is dropped.
    EXPECT_EQ(std::chrono::system_clock::to_time_t(i.scheduleTime), 1735689600);
  }
}

TEST(TarselScheduleItem, OurArchiveReadsInAnotherReader) {
  TempRoot root;
  // NS.time counts from 2001-01-01, which is 978307200 s after 1970, so the reader script should
  // print 1735689600 - 978307200 = 757382400. Its int() cuts off any fraction, so the printed text
  // does not depend on the 400 ms.
  TarselScheduleItem item(std::chrono::system_clock::from_time_t(1735689600) + std::chrono::milliseconds(400));
  item.TarselUserName = "a@x.com";
  item.frequency = TarselScheduleItem::SelectedDays;
  item.selectedDaysForSchedule = {2, 4};
  item.notifyMe = 2;
  const std::string file = root.at("var/lib/tarsel/user-state/alice/Schedules.plist");
  std::filesystem::create_directories(root.at("var/lib/tarsel/user-state/alice"));
  ASSERT_TRUE(ScheduleFile(file).write({item}));
  root.writeFile("reader.py", kForeignReader);
  // The script follows references for the class, user name, days and time but takes frequency and
  // notifyMe directly, so this also pins which members are stored inline. The final 27 counts the
  // item's members without $class and changes whenever an archived member is added or removed.
  EXPECT_EQ(run("python3 " + root.at("reader.py") + " " + file),
            "TarselScheduleItem a@x.com 5 2 [2, 4] 757382400 27\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-user, set-group and sticky bits, so none of
  // those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the user's own file";
  auto back = ScheduleFile(file).read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->front().notifyMe, 2);
  EXPECT_EQ(back->front().selectedDaysForSchedule, (std::vector<std::int64_t>{2, 4}));
}

TEST(ScheduleFile, MissingReadsEmptyDamagedIsKeptForeignElementsLeftOut) {
  TempRoot root;
  const std::string file = root.at("Schedules.plist");
  ScheduleFile schedules(file);
  // A missing file is a success with no items, unlike a damaged one, which is an error. That
  // difference lets a first update start from nothing while an unreadable file blocks it.
  auto none = schedules.read();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  root.writeFile("Schedules.plist", "not an archive");
  bool called = false;
  // The callback would return true and so ask for a write; the update has to fail while reading,
  // before the callback is given a list that does not reflect the file.
  EXPECT_FALSE(schedules.update([&](std::vector<TarselScheduleItem>&) { return called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(root.readFile("Schedules.plist"), "not an archive") << "a damaged file is never replaced";

  // An element of another class is left out, with a note; the items stay.
  ArchivedObject other("SomethingElse");
  // Archives one real item beside an object of a foreign class under the same top key, so the
  // archive itself is sound and only the element is at fault.
  auto bytes = KeyedArchive::archivedData(
      ArchiveValue(ArchiveValue::Array{archiveObject(TarselScheduleItem(Clock::WallTime{})), ArchiveValue(other)}), "Schedules");
  ASSERT_TRUE(bytes);
  root.writeFile("Schedules.plist", *bytes);
  std::vector<std::string> notes;
  auto items = schedules.read(&notes);
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 1u);
  // One note for the one element left out, so a skipped entry leaves a trace for the caller.
  EXPECT_EQ(notes.size(), 1u);
}

// An archived item whose time is `secs` seconds after 1970.
ArchiveValue itemDatedAt(double secs) {
  ArchivedObject stored("TarselScheduleItem");
  // Encodes a complete ordinary item first, so that the date written over it is the only thing a
  // reader can object to.
  TarselScheduleItem(std::chrono::system_clock::from_time_t(1735689600)).encodeWithCoder(stored);
  stored.encodeObject(ArchiveValue(Value(Value::Date{secs})), "scheduleTime");
  return ArchiveValue(std::move(stored));
}

// A time of 1e300 s used to be turned into clock ticks and overflowed (a
// sanitizer build stopped the daemon at start-up): such an item is left out,
// its neighbours stay.
TEST(ScheduleFile, DateOutOfTheClocksRangeLeavesTheItemOut) {
  TempRoot root;
  const std::string file = root.at("Schedules.plist");
  // Covers both signs and values that are not finite. 1e11 s looks harmless, but a 64-bit count of
  // nanoseconds ends near 9.2e9 s, around the year 2262. NaN compares false with everything, so a
  // check that only asks whether a value is too small or too large would let it through.
  for (double secs : {1e300, -1e300, 1e11, std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(secs);
    // The bad item comes first, so a reader that gave up at the first problem would lose the good
    // one behind it.
    auto bytes = KeyedArchive::archivedData(
        ArchiveValue(ArchiveValue::Array{itemDatedAt(secs), itemDatedAt(1735689600)}), "Schedules");
    ASSERT_TRUE(bytes);
    root.writeFile("Schedules.plist", *bytes);
    std::vector<std::string> notes;
    auto items = ScheduleFile(file).read(&notes);
    ASSERT_TRUE(items) << items.status().message();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(items->front().scheduleTime), 1735689600);
    ASSERT_EQ(notes.size(), 1u);
    // The note must name the reason, which tells this case apart from an element skipped for its
    // class.
    EXPECT_NE(notes[0].find("out of range"), std::string::npos) << notes[0];
  }
}

// A file over the item cap or the byte cap is refused whole and kept.
TEST(ScheduleFile, FilesOverTheCapsAreRefusedWhole) {
  TempRoot root;
  const std::string file = root.at("Schedules.plist");
  std::vector<TarselScheduleItem> many(5, TarselScheduleItem(std::chrono::system_clock::from_time_t(1735689600)));
  ASSERT_TRUE(ScheduleFile(file).write(many));
  ScheduleFile capped(file);
  // Five items against a cap of four. Refusing the whole file matters because a list cut to four
  // and then written back by an update would lose the fifth item for good.
  capped.setCaps(ScheduleFile::kMaxBytes, 4);
  auto refused = capped.read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.status().errorNumber(), EFBIG);
  bool called = false;
  EXPECT_FALSE(capped.update([&](std::vector<TarselScheduleItem>&) { return called = true; }));
  EXPECT_FALSE(called);
  // The item cap is now generous, so only the 64-byte limit can cause the refusal.
  capped.setCaps(64, 100);
  EXPECT_FALSE(capped.read()) << "over the byte cap";
  // A cap equal to the number of items passes, so the limit is inclusive.
  capped.setCaps(ScheduleFile::kMaxBytes, 5);
  ASSERT_TRUE(capped.read());
  EXPECT_EQ(capped.read()->size(), 5u);
}

// The daemon never waits on a lock a user can hold: with setNoLockWait a
// held lock fails the write at once and the file stays as it was.
TEST(ScheduleFile, WithoutLockWaitAHeldLockFailsAtOnce) {
  TempRoot root;
  const std::string file = root.at("Schedules.plist");
  // Starts from a valid empty list, so the last check can tell an untouched file from one that
  // received the item.
  ASSERT_TRUE(ScheduleFile(file).write({}));
  // Taken by this same process, yet it still has to shut out the write below, which asks for the
  // lock on its own.
  auto held = FileLock::lock(file);
  ASSERT_TRUE(held);
  ScheduleFile daemon(file);
  daemon.setNoLockWait();
  const Status st = daemon.write({TarselScheduleItem(Clock::WallTime{})});
  ASSERT_FALSE(st);
  // Differs from the ETIMEDOUT that a bounded wait ends with, so a caller can tell "did not wait"
  // from "waited in vain".
  EXPECT_EQ(st.errorNumber(), EWOULDBLOCK);
  // The lock is still held here, so this also shows that a plain read gets through while a writer
  // has the file locked.
  EXPECT_TRUE(ScheduleFile(file).read()->empty());
}

TEST(TarselScheduleItem, DisplayTextsCopyAndComparison) {
  TarselScheduleItem a{Clock::WallTime{}};
  // A number without a known status yields a fixed fallback text, while an unknown backup type
  // just below yields no text at all, so callers must check that result before using it.
  a.status = 7;
  EXPECT_EQ(a.statusString(), "InvalidStatus");
  a.backupType = 4;
  EXPECT_FALSE(a.backupTypeString());
  a.frequency = TarselScheduleItem::SelectedDays;
  // 9 is no weekday and is left out of the text without spoiling the valid days; an empty
  // selection reads "None".
  a.selectedDaysForSchedule = {1, 3, 9};
  EXPECT_EQ(a.scheduledDays(), "Monday,Wednesday");
  a.selectedDaysForSchedule.clear();
  EXPECT_EQ(a.scheduledDays(), "None");
  a.frequency = TarselScheduleItem::Daily;
  EXPECT_EQ(a.scheduledDays(), "Daily");
  a.frequency = TarselScheduleItem::Hourly;
  // The trailing space is part of the expected text.
  EXPECT_EQ(a.frequencyString(), "Hourly ");

  TarselScheduleItem b = a;
  // Differs from the other item in frequency and user name, yet the zero-second case below must
  // still be equal: those members do not count in this comparison, the time does.
  b.frequency = TarselScheduleItem::Monthly;
  b.TarselUserName = "other";
  struct Case {
    int seconds;
    bool equal;
  } cases[] = {{0, true}, {60, true}, {61, false}, {-1, false}};
  // The item asked may be 0 to 60 s later than its argument, both ends included: 60 matches and 61
  // does not. One second earlier already fails, so swapping the two items can change the answer.
  for (const auto& c : cases) {
    TarselScheduleItem later = a;
    later.scheduleTime = b.scheduleTime + std::chrono::seconds(c.seconds);
    EXPECT_EQ(later.isEqualToScheduleItem(b), c.equal) << c.seconds;
  }
  a.frequency = TarselScheduleItem::SelectedDays;
  a.selectedDaysForSchedule = {1};
  a.notifyMe = 3;
  // copy() does not duplicate everything: the frequency carries over, but the selected days and
  // notifyMe come back empty and zero. The source has both set so that the difference shows.
  const TarselScheduleItem copy = a.copy();
  EXPECT_TRUE(copy.selectedDaysForSchedule.empty());
  EXPECT_EQ(copy.notifyMe, 0);
  EXPECT_EQ(copy.frequency, TarselScheduleItem::SelectedDays);
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

// A newer writer's members (an inline number, an object) and the restart flag
// survive a read and a rewrite, inline members staying inline.
TEST(TarselScheduleItem, MembersItDoesNotKnowSurviveARewrite) {
  ArchivedObject stored("TarselScheduleItem");
  TarselScheduleItem known(std::chrono::system_clock::from_time_t(1735689600));
  known.scheduleBackupWillRestart = true;
  known.encodeWithCoder(stored);
  // Stored inline, while the next member is an object reference; the two take different paths
  // through the archive and both must be kept.
  stored.encodeInteger(7, "retryBudget");
  stored.encodeObject(ArchiveValue(Value("cloud")), "tierName");
  auto read = TarselScheduleItem::initWithCoder(stored).value();
  // Just the two unknown names are collected; the restart flag is a known member and goes to its
  // own field.
  ASSERT_EQ(read.otherMembers.size(), 2u);
  EXPECT_TRUE(read.scheduleBackupWillRestart);
  ArchivedObject again("TarselScheduleItem");
  read.encodeWithCoder(again);
  // Compares the whole archived object, so a lost member or an inline number rewritten as a
  // reference would fail here.
  EXPECT_EQ(again, stored);
  EXPECT_TRUE(read.hasSameArchivedMembers(TarselScheduleItem::initWithCoder(again).value()));
  // Dropping one unknown member must break the match, which shows that the comparison looks at
  // those members too.
  read.otherMembers.pop_back();
  EXPECT_FALSE(read.hasSameArchivedMembers(TarselScheduleItem::initWithCoder(again).value()));
}

// A writer with a bounded wait gives up while another holder keeps the lock.
TEST(ScheduleFile, BoundedLockWaitFailsWhileAnotherWriterHoldsIt) {
  TempRoot root;
  const std::string file = root.at("Schedules.plist");
  VirtualClock clock(VirtualClock::defaultStart());
  ScheduleFile schedules(file);
  schedules.setLockWait(clock, std::chrono::seconds(5));
  {
    auto held = FileLock::lock(file);
    ASSERT_TRUE(held);
    // The wait for the lock is measured on the virtual clock, so something has to move that clock
    // during the call; otherwise the five seconds would not pass.
    Status s = test::driven(clock, [&] {
      return schedules.update([&clock](std::vector<TarselScheduleItem>& items) {
        items.emplace_back(clock.now());
        return true;
      });
    });
    EXPECT_FALSE(s);
    EXPECT_EQ(s.errorNumber(), ETIMEDOUT);
  }
  // The inner scope has ended and released the lock, so this update has nothing to wait for and
  // can run without driving the clock.
  EXPECT_TRUE(schedules.update([&clock](std::vector<TarselScheduleItem>& items) {
    items.emplace_back(clock.now());
    return true;
  }));
  // One item, not two: the update that timed out stored nothing.
  EXPECT_EQ(schedules.read()->size(), 1u);
}

}  // namespace
}  // namespace tarsel
