// The scheduler document of alice's profile and the account "acct", built
// from and applied to files held in memory, in New York time; "now" is
// Tuesday 15 December 2026, 14:00.
#include "daemon/remote/settings/ScheduleDocument.h"

#include <gtest/gtest.h>

#include <cmath>

#include "daemon/remote/settings/ScheduleRecordTimes.h"
#include "tests/support/ScopedTimeZone.h"

namespace tarsel::test {
namespace {

namespace doc = remote::ScheduleDocument;
namespace times = remote::ScheduleRecordTimes;
using remote::ScheduleAccount;
using remote::ScheduleFiles;
using WallTime = Clock::WallTime;
using Days = std::vector<std::int64_t>;

// Fixture for the cases below. A test fills a ScheduleFiles in memory, calls the doc functions
// with account_ and, for applies, now_, and then reads the result or the changed files back.
// Backup type 0 is the online set, 1 the local set and 2 a network drive. Stored weekdays count
// from Sunday as 0, while the "freq" text counts from Sunday as 1.
class ScheduleDocumentTest : public ::testing::Test {
 protected:
  // Declared before now_ because members are initialised in declaration order: the zone must be in
  // force before localTime turns the wall time into a point in time.
  ScopedTimeZone zone_{"America/New_York"};
  const WallTime now_ = localTime(2026, 12, 15, 14, 0, 0);
  // The addresses and the login details are the source of the server members of a newly made
  // schedule. "EPassword" is there so that a test can show it is not carried over into one.
  ScheduleAccount account_ = [] {
    ScheduleAccount a;
    a.user = "acct";
    a.profile = "alice";
    a.home = "/home/alice";
    a.vexloServerIP = "10.0.0.5";
    a.webServerIP = "web.example";
    a.lastLogin = Value::makeDictionary({{"serverName", Value("srv1")}, {"EPassword", Value("scrambled")}});
    return a;
  }();

  // Builds an archived item for the account. The frequency codes the tests rely on are 0 for
  // immediate, 2 for daily and 5 for chosen weekdays. The name defaults to the label "user:
  // profile" by which alice's items are recognised; another name makes the item somebody else's.
  static TarselScheduleItem item(int backupType, WallTime at, int frequency, Days days = {},
                                 std::string name = "acct: alice") {
    TarselScheduleItem i(at);
    i.username = std::move(name);
    i.TarselUserName = "acct";
    i.profileName = "alice";
    i.backupType = backupType;
    i.frequency = frequency;
    i.selectedDaysForSchedule = std::move(days);
    return i;
  }
  static Value record(std::initializer_list<std::pair<const std::string, Value>> fields) {
    return Value::makeDictionary(fields);
  }
  // Times are compared as local text, so a failure prints a readable time and the expectation
  // depends on the fixture's zone.
  static std::string shown(WallTime t) { return times::write(t, "yyyy-MM-dd HH:mm:ss"); }
  // alice's items of one backup type.
  static std::vector<TarselScheduleItem> ofType(const ScheduleFiles& f, int type) {
    std::vector<TarselScheduleItem> out;
    for (const auto& i : f.items)
      if (i.username == "acct: alice" && i.backupType == type) out.push_back(i);
    return out;
  }
};

// The items are stored local first, yet the XML puts the online element first. The network-drive
// item and bob's item yield no element, and both sets appear although "online" is asked for.
TEST_F(ScheduleDocumentTest, XmlHoldsTheOnlineThenTheLocalElement) {
  ScheduleFiles files;
  files.items = {item(1, localTime(2026, 12, 16, 9, 5, 0), 2),
                 item(0, localTime(2026, 12, 16, 8, 0, 0), 5, {1, 3}),
                 item(2, localTime(2026, 12, 16, 7, 0, 0), 2),
                 item(0, localTime(2026, 12, 16, 6, 0, 0), 2, {}, "other: bob")};
  // "notifyMe" 0 is written as mailnoti "3", and a missing "notifyMeOfLocal" gives "2". The local
  // address is stored but its enable state is 0, so the local element shows an empty email.
  // "desktopNotfnState" has no per-set form and shows in both elements.
  files.notification = Value::makeDictionary({{"notifyMe", Value(0)},
                                              {"emailIDs", Value("a@b.example")},
                                              {"emailEnableState", Value(1)},
                                              {"emailIDsOfLocal", Value("l@b.example")},
                                              {"emailEnableStateOfLocal", Value(0)},
                                              {"desktopNotfnState", Value(1)}});
  // Just the time of day of the stored date counts: 19:05:09 in 2020 is shown as "07:05:09 PM".
  // The local flag is 0, so the local element has an empty cutoff.
  files.cutoff = Value::makeDictionary(
      {{"EnableCutoffTimeKey", Value(true)},
       {"CutoffTimeKey", Value::dateFromSeconds1970(std::chrono::duration<double>(
                             localTime(2020, 1, 1, 19, 5, 9).time_since_epoch()).count())},
       {"LocalEnableCutoffTimeKey", Value(0)}});
  // The two sets use different time formats: online month first without a zone, local year first
  // with the offset, -0500 in December. Days {1, 3} become "24" because each stored day is raised
  // by one, and the daily local item without days becomes "1234567".
  EXPECT_EQ(doc::buildXml(files, account_, "online"),
            "<item recno=\"1\" bksetname=\"Default BackupSet_alice\" nxttrftime=\"12-16-2026 08:00:00\" "
            "schtime=\"12-16-2026 08:00:00\" mailnoti=\"3\" email=\"a@b.example\" uname=\"acct\" freq=\"24\" "
            "cutoff=\"07:05:09 PM\" desknoti_mac=\"1\" misssch_mac=\"0\"/>"
            "<item recno=\"2\" bksetname=\"LocalBackupSet_alice\" nxttrftime=\"2026-12-16 09:05:00 -0500\" "
            "schtime=\"2026-12-16 09:05:00 -0500\" mailnoti=\"2\" email=\"\" uname=\"acct\" freq=\"1234567\" "
            "cutoff=\"\" desknoti_mac=\"1\" misssch_mac=\"0\"/>");
  // The dictionary form keeps the order of the items rather than sorting by set, and its keys lack
  // the "_mac" ending that the XML attributes have. A reader must therefore go by "recno", not by
  // position.
  const Value records = doc::buildRecords(files, account_, "online");
  ASSERT_EQ(records.size(), 2u);  // archive order: local first
  EXPECT_EQ(records.at(0).stringFor("recno"), "2");
  EXPECT_EQ(records.at(1).stringFor("freq"), "24");
  EXPECT_EQ(records.at(1).stringFor("desknoti"), "1");
  EXPECT_FALSE(records.at(1).contains("desknoti_mac"));
}

TEST_F(ScheduleDocumentTest, ACutoffDateOutOfTheClocksRangeShowsNoCutoff) {
  // The cut-off details are the user's file: a date that is no finite
  // number of seconds the clock can hold is never converted.
  ScheduleFiles files;
  files.items = {item(0, localTime(2026, 12, 16, 8, 0, 0), 2)};
  // 1e300 is finite but far beyond a clock's range, and 9.1e9 seconds reaches only the year 2258
  // and is refused as well, so testing for a finite number would not be enough. The record itself
  // must still be built, with just its cutoff left empty.
  for (double seconds : {1e300, -1e300, std::nan(""), HUGE_VAL, 9.1e9}) {
    files.cutoff = Value::makeDictionary(
        {{"EnableCutoffTimeKey", Value(true)}, {"CutoffTimeKey", Value::dateFromSeconds1970(seconds)}});
    const Value records = doc::buildRecords(files, account_, "online");
    ASSERT_EQ(records.size(), 1u) << seconds;
    EXPECT_EQ(records.at(0).stringFor("cutoff"), "") << seconds;
  }
  // The same files with a readable date show the cutoff again, which proves that the empty texts
  // above came from the dates and not from a switched-off cutoff.
  files.cutoff->set("CutoffTimeKey", Value::dateFromSeconds1970(std::chrono::duration<double>(
                                         localTime(2020, 1, 1, 19, 5, 9).time_since_epoch()).count()));
  EXPECT_EQ(doc::buildRecords(files, account_, "online").at(0).stringFor("cutoff"), "07:05:09 PM");
}

TEST_F(ScheduleDocumentTest, DayTextsAndDuplicates) {
  const WallTime at = localTime(2026, 12, 16, 8, 0, 0);
  // One stored frequency with its days, and the "freq" text expected for it.
  struct Case {
    int frequency;
    Days days;
    const char* freq;
  };
  // Stored days win over the frequency: frequency 2 with {2} gives "3", not "1234567". Without
  // days, 2 gives the full week, 0 gives "Immediate" and the codes 1, 3 and 4 give an empty text.
  // Days keep their stored order, so {6, 0} becomes "71" and not "17".
  const Case cases[] = {{2, {}, "1234567"}, {0, {}, "Immediate"}, {1, {}, ""}, {3, {}, ""},
                        {4, {}, ""},        {5, {6, 0}, "71"},     {2, {2}, "3"}};
  for (const Case& c : cases) {
    ScheduleFiles files;
    files.items = {item(0, at, c.frequency, c.days)};
    EXPECT_EQ(doc::buildRecords(files, account_, "online").at(0).stringFor("freq"), c.freq) << c.frequency;
  }
  // Two online items: the XML keeps the last, the dictionary form both.
  ScheduleFiles twice;
  // The two items differ in frequency, so the text shows which one survived: "Immediate" belongs
  // to the later item and "1234567" to the earlier.
  twice.items = {item(0, at, 2), item(0, at, 0)};
  EXPECT_NE(doc::buildXml(twice, account_, "online").find("freq=\"Immediate\""), std::string::npos);
  EXPECT_EQ(doc::buildXml(twice, account_, "online").find("1234567"), std::string::npos);
  EXPECT_EQ(doc::buildRecords(twice, account_, "online").size(), 2u);
  // Only network-drive items: nothing, not a fallback record.
  ScheduleFiles network;
  // The fallback record stands for an empty schedule list. Here the list holds an item, merely
  // none that can be shown, so the result is empty even though "online" is asked for.
  network.items = {item(2, at, 2)};
  EXPECT_EQ(doc::buildXml(network, account_, "online"), "");
  EXPECT_EQ(doc::buildRecords(network, account_, "online").size(), 0u);
}

// With no items at all, the last argument picks the fallback record: "online" gives recno 1,
// "local" gives recno 2 and "network" gives nothing. The missing notification details read as
// mailnoti "2" and as "0" for the two switches.
TEST_F(ScheduleDocumentTest, FallbackRecordWithoutASchedule) {
  ScheduleFiles none;
  EXPECT_EQ(doc::buildXml(none, account_, "online"),
            "<item recno=\"1\" bksetname=\"Default BackupSet_alice\" nxttrftime=\"\" schtime=\"\" mailnoti=\"2\" "
            "email=\"\" uname=\"acct\" freq=\"\" cutoff=\"\" desknoti_mac=\"0\" misssch_mac=\"0\"/>");
  EXPECT_EQ(doc::buildXml(none, account_, "network"), "");
  EXPECT_EQ(doc::buildRecords(none, account_, "network").size(), 0u);

  ScheduleFiles stored;
  // "notifyMeOfLocal" is the text "0" here, and it reads like the number 0 and gives mailnoti "3".
  // The local email appears without an enable state, unlike for a stored schedule whose state is
  // 0. The online address holds markup characters to exercise the escaping.
  stored.notification = Value::makeDictionary({{"notifyMeOfLocal", Value("0")},
                                               {"emailIDsOfLocal", Value("l@b.example")},
                                               {"emailIDs", Value("<a&b>")},
                                               {"startMissedJobState", Value(1)}});
  EXPECT_EQ(doc::buildXml(stored, account_, "local"),
            "<item recno=\"2\" bksetname=\"LocalBackupSet_alice\" nxttrftime=\"\" schtime=\"\" mailnoti=\"3\" "
            "email=\"l@b.example\" uname=\"acct\" freq=\"\" cutoff=\"\" desknoti_mac=\"0\" misssch_mac=\"1\"/>");
  // Values are escaped; the online fallback's dictionary keeps stored numbers.
  EXPECT_NE(doc::buildXml(stored, account_, "online").find("email=\"&lt;a&amp;b&gt;\""), std::string::npos);
  // "misssch" comes back as the stored number 1, whereas "desknoti", which is not stored, falls
  // back to the text "0". The comparison is made on whole Values because stringFor would hide that
  // difference in type.
  const Value online = doc::buildRecords(stored, account_, "online");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(*online.at(0).get("misssch"), Value(1));
  EXPECT_EQ(*online.at(0).get("desknoti"), Value("0"));
}

TEST_F(ScheduleDocumentTest, DaysAndFrequencyOfAnUpdate) {
  const WallTime stored = localTime(2026, 12, 10, 9, 30, 0);
  // An empty optional leaves the key out of the record, which differs from sending an empty text:
  // an absent "freq" keeps the stored days, an empty one deletes the schedule.
  struct Case {
    std::optional<std::string> freq;
    std::optional<std::string> next;
    int frequency;
    Days days;
    const char* at;
  };
  // The next run is the first chosen weekday whose time is still ahead of now, Tuesday 14:00. With
  // the stored 09:30, "135" skips today, a chosen day whose time has passed, and lands on Thursday
  // the 17th. "10::" reads as 10:00:00, also passed, so a daily run moves to Wednesday. Seven
  // digits do not make a schedule daily; seven different days do, which is why "1111111" stays at
  // frequency 5.
  const Case cases[] = {
      {"1234567", std::nullopt, 2, {0, 1, 2, 3, 4, 5, 6}, "2026-12-16 09:30:00"},
      {"135", std::nullopt, 5, {0, 2, 4}, "2026-12-17 09:30:00"},  // Sunday, Tuesday, Thursday
      {"Immediate", "2026-12-15 18:00:00", 0, {3}, "2026-12-15 14:00:00"},  // now; days kept
      {"Immediate", std::nullopt, 0, {3}, "2026-12-15 09:30:00"},           // today at the stored time
      {"1234567", "10::", 2, {0, 1, 2, 3, 4, 5, 6}, "2026-12-16 10:00:00"},
      {"12345671", std::nullopt, 2, {0, 1, 2, 3, 4, 5, 6, 0}, "2026-12-16 09:30:00"},  // all seven: daily
      {"123456789", std::nullopt, 2, {0, 1, 2, 3, 4, 5, 6}, "2026-12-16 09:30:00"},
      {"1111111", std::nullopt, 5, {0, 0, 0, 0, 0, 0, 0}, "2026-12-20 09:30:00"},  // Sundays only
      {"1234567", "12-15-2026 16:45:00", 2, {0, 1, 2, 3, 4, 5, 6}, "2026-12-15 16:45:00"},
      {std::nullopt, "16:45:00", 5, {3}, "2026-12-16 16:45:00"},  // no "freq": the stored days
      {std::nullopt, std::nullopt, 5, {3}, "2026-12-10 09:30:00"},  // nothing: unchanged
      {"19", std::nullopt, 5, {0}, "2026-12-20 09:30:00"},  // "9" names no day and is not stored
  };
  for (const Case& c : cases) {
    ScheduleFiles files;
    // Each case starts afresh from the same weekly Wednesday item, whose time already lies in the
    // past. The case with neither "freq" nor "nxttrftime" must leave even that past time as it is.
    files.items = {item(0, stored, 5, {3})};
    Value r = record({{"bksetname", Value("Default BackupSet_alice")}});
    if (c.freq) r.set("freq", Value(*c.freq));
    if (c.next) r.set("nxttrftime", Value(*c.next));
    ASSERT_TRUE(doc::apply(r, files, account_, now_)) << r;
    const auto online = ofType(files, 0);
    ASSERT_EQ(online.size(), 1u) << r;
    EXPECT_EQ(online[0].frequency, c.frequency) << r;
    EXPECT_EQ(online[0].selectedDaysForSchedule, c.days) << r;
    EXPECT_EQ(shown(online[0].scheduleTime), c.at) << r;
    // item() does not set this member, and it must be true after an apply, even one that changes
    // neither days nor time.
    EXPECT_TRUE(online[0].isUseSSL);
  }
}

// One unreadable member refuses the whole record with EINVAL, and items and cutoff stay as they
// were, so a caller never meets a half-applied record.
TEST_F(ScheduleDocumentTest, AnUnreadableTimeOrAFreqWithoutAWeekdayRefusesTheRecord) {
  const WallTime stored = localTime(2026, 12, 10, 9, 30, 0);
  // "9" and "x0" hold no digit from 1 to 7, so no weekday is left. That differs from "19", which
  // is accepted as Sunday with the 9 dropped. "immediate" is refused because the word is matched
  // with its capital letter.
  const std::pair<const char*, const char*> refused[] = {
      {"nxttrftime", "unreadable"}, {"nxttrftime", "25:00:00"}, {"cutoff", "later"},
      {"freq", "9"},                {"freq", "x0"},             {"freq", "immediate"},
  };
  // Run with and without a stored schedule, as changing an item and making a new one both have to
  // refuse. Without one, the item count must stay at zero.
  for (bool existing : {true, false}) {
    for (const auto& [key, value] : refused) {
      ScheduleFiles files;
      if (existing) files.items = {item(0, stored, 5, {3})};
      files.cutoff = Value::makeDictionary({{"EnableCutoffTimeKey", Value(1)}});
      const ScheduleFiles before = files;
      // The base record is valid by itself, so the refusal can be put down to the one member set
      // next. For the "freq" cases that member replaces the valid "2".
      Value r = record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("2")}});
      r.set(key, Value(value));
      const auto applied = doc::apply(r, files, account_, now_);
      EXPECT_FALSE(applied) << r << existing;
      if (!applied) {
        EXPECT_EQ(applied.status().errorNumber(), EINVAL);
      }
      ASSERT_EQ(files.items.size(), before.items.size()) << r;
      if (existing) {
        EXPECT_TRUE(files.items[0].hasSameArchivedMembers(before.items[0])) << r;
      }
      EXPECT_EQ(files.cutoff, before.cutoff) << r;
    }
  }
  // An empty time is none: the days give the next run.
  ScheduleFiles files;
  // "2" is Monday. With the stored 09:30 and now on Tuesday the 15th, the next run falls on Monday
  // the 21st.
  files.items = {item(0, stored, 5, {3})};
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("2")},
                                 {"nxttrftime", Value("")}}),
                         files, account_, now_));
  EXPECT_EQ(shown(ofType(files, 0)[0].scheduleTime), "2026-12-21 09:30:00");
}

// Three states of "freq" are told apart: absent keeps the set's schedule, empty removes it, and a
// day text changes it or makes it anew. The removal must reach just the set named in the record.
TEST_F(ScheduleDocumentTest, EmptyFreqDeletesTheSetsScheduleAndAbsentFreqKeepsIt) {
  ScheduleFiles files;
  files.items = {item(0, now_, 2), item(1, now_, 2)};
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"mailnoti", Value("2")}}), files,
                         account_, now_));
  EXPECT_EQ(ofType(files, 0).size(), 1u);
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("")}}), files,
                         account_, now_));
  EXPECT_EQ(ofType(files, 0).size(), 0u);
  EXPECT_EQ(ofType(files, 1).size(), 1u);  // the local set's stays
  // A later record with a schedule makes it again.
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("2")}}), files,
                         account_, now_));
  ASSERT_EQ(ofType(files, 0).size(), 1u);
  // The digit "2" is stored as day 1, Monday.
  EXPECT_EQ(ofType(files, 0)[0].selectedDaysForSchedule, Days{1});
}

// Repeated applies must replace the set's item rather than add another, and must not touch the
// network-drive item. Both kinds of account are tried, as the outcome may not depend on
// storageServiceAccount.
TEST_F(ScheduleDocumentTest, RecordsLeaveOtherSetsAndNetworkDrivesAlone) {
  for (bool storageService : {false, true}) {
    account_.storageServiceAccount = storageService;
    ScheduleFiles files;
    // Kept as a copy so that the item can be compared member by member after six applies.
    const TarselScheduleItem network = item(2, localTime(2026, 12, 16, 7, 0, 0), 4);
    const TarselScheduleItem online = item(0, localTime(2026, 12, 16, 8, 0, 0), 4);
    files.items = {network, online, item(1, localTime(2026, 12, 16, 9, 0, 0), 4)};
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(doc::apply(record({{"bksetname", Value("LocalBackupSet_alice")}, {"freq", Value("246")}}), files,
                             account_, now_));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("7")}}), files,
                             account_, now_));
    ASSERT_EQ(ofType(files, 2).size(), 1u) << storageService;  // single after the applies
    EXPECT_TRUE(ofType(files, 2)[0].hasSameArchivedMembers(network));
    ASSERT_EQ(ofType(files, 1).size(), 1u);
    // "246" is stored as {1, 3, 5}, Monday, Wednesday and Friday; "7" below is stored as {6},
    // Saturday.
    EXPECT_EQ(ofType(files, 1)[0].selectedDaysForSchedule, (Days{1, 3, 5}));
    ASSERT_EQ(ofType(files, 0).size(), 1u);
    EXPECT_EQ(ofType(files, 0)[0].selectedDaysForSchedule, Days{6});
  }
}

TEST_F(ScheduleDocumentTest, ContentWithoutARecordOrNamingNeitherSetIsRefused) {
  ScheduleFiles files;
  files.items = {item(0, now_, 2), item(2, now_, 2)};
  files.notification = Value::makeDictionary({{"notifyMe", Value(1)}});
  const ScheduleFiles before = files;
  // In turn: an array without a record, an unknown set name, no set name, another profile's set, a
  // plain text, and an array whose first element is no dictionary. The set name must match in
  // full, profile included, so bob's set is not taken for alice's.
  const Value refused[] = {
      Value::makeArray(),
      record({{"bksetname", Value("Somebody's set")}, {"freq", Value("1")}}),
      record({{"freq", Value("1")}, {"mailnoti", Value("3")}}),
      record({{"bksetname", Value("Default BackupSet_bob")}, {"freq", Value("1")}}),
      Value("<item/>"),
      Value::makeArray({Value(1)}),
  };
  // The files are not reset between the contents, so a change made by any one of them would still
  // show in the comparison after the loop. applyNotifications must refuse the same contents as
  // apply.
  for (const Value& content : refused) {
    const auto applied = doc::apply(content, files, account_, now_);
    EXPECT_FALSE(applied) << content;
    EXPECT_EQ(applied.status().errorNumber(), EINVAL) << content;
    EXPECT_FALSE(doc::applyNotifications(content, files, account_)) << content;
  }
  ASSERT_EQ(files.items.size(), before.items.size());
  for (std::size_t i = 0; i < files.items.size(); ++i)
    EXPECT_TRUE(files.items[i].hasSameArchivedMembers(before.items[i]));
  EXPECT_EQ(files.notification, before.notification);
}

TEST_F(ScheduleDocumentTest, AMemberThatIsNoTextOrNumberRefusesTheRecord) {
  // Each would read as "": a deleted schedule, notifications on, the cut-off off.
  ScheduleFiles files;
  files.items = {item(0, now_, 2), item(1, now_, 2)};
  files.notification = Value::makeDictionary({{"notifyMe", Value(0)}, {"desktopNotfnState", Value(0)}});
  files.cutoff = Value::makeDictionary({{"EnableCutoffTimeKey", Value(1)}});
  const ScheduleFiles before = files;
  const Value kinds[] = {Value(), Value::makeArray(), Value::makeDictionary()};
  // Every member that is read from a record is tried under both spellings where it has two. Each
  // record has just the set name and one bad member, so nothing else can cause the refusal.
  for (const char* key : {"freq", "nxttrftime", "cutoff", "email", "mailnoti", "desknoti", "desknoti_mac", "misssch",
                          "misssch_mac"}) {
    for (const Value& bad : kinds) {
      Value r = record({{"bksetname", Value("Default BackupSet_alice")}});
      r.set(key, bad);
      const auto applied = doc::apply(r, files, account_, now_);
      EXPECT_FALSE(applied) << r;
      if (!applied) {
        EXPECT_EQ(applied.status().errorNumber(), EINVAL) << r;
      }
      EXPECT_FALSE(doc::applyNotifications(r, files, account_)) << r;
    }
  }
  ASSERT_EQ(files.items.size(), before.items.size());
  for (std::size_t i = 0; i < files.items.size(); ++i)
    EXPECT_TRUE(files.items[i].hasSameArchivedMembers(before.items[i]));
  EXPECT_EQ(files.notification, before.notification);
  EXPECT_EQ(files.cutoff, before.cutoff);
  // Text and numbers are still read.
  EXPECT_TRUE(doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value(2)},
                                 {"mailnoti", Value("2")}}),
                         files, account_, now_));
  EXPECT_EQ(ofType(files, 0)[0].selectedDaysForSchedule, Days{1});
  EXPECT_EQ(files.notification->integerFor("notifyMe", -1), 1);
}

TEST_F(ScheduleDocumentTest, OnlyTheFirstOfAnArrayIsApplied) {
  ScheduleFiles files;
  files.items = {item(0, now_, 2), item(1, now_, 2)};
  // The second record would delete the local schedule if it were read, so the local item's
  // survival shows that it was ignored.
  const Value content = Value::makeArray({record({{"bksetname", Value("Default BackupSet_alice")}, {"freq", Value("1")}}),
                                          record({{"bksetname", Value("LocalBackupSet_alice")}, {"freq", Value("")}})});
  ASSERT_TRUE(doc::apply(content, files, account_, now_));
  EXPECT_EQ(ofType(files, 0)[0].selectedDaysForSchedule, Days{0});
  EXPECT_EQ(ofType(files, 1).size(), 1u);
}

TEST_F(ScheduleDocumentTest, NotificationAndCutoffMembers) {
  // The set's own members carry no ending for online and "OfLocal" for local. "unrelated" stands
  // for a key the code does not know and has to preserve, because the dictionary is changed in
  // place of being rebuilt.
  const Value startingDetails = Value::makeDictionary({{"notifyMe", Value(1)},
                                                       {"emailIDs", Value("old@b.example")},
                                                       {"emailEnableState", Value(1)},
                                                       {"notifyMeOfLocal", Value(1)},
                                                       {"unrelated", Value("kept")}});
  const Value oldCutoff = Value::dateFromSeconds1970(1000);
  ScheduleFiles files;
  files.items = {item(0, now_, 2)};
  files.notification = startingDetails;
  files.cutoff = Value::makeDictionary({{"EnableCutoffTimeKey", Value(1)}, {"CutoffTimeKey", oldCutoff}});
  // "desknoti_mac" and "desknoti" contradict each other on purpose: the "_mac" one wins and 0 is
  // stored. "misssch" comes without its "_mac" twin and is therefore used.
  auto applied = doc::apply(record({{"bksetname", Value("Default BackupSet_alice")},
                                    {"mailnoti", Value("0")},
                                    {"desknoti_mac", Value("0")},
                                    {"desknoti", Value("1")},
                                    {"misssch", Value(1)},
                                    {"cutoff", Value("")}}),
                            files, account_, now_);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->notification && applied->cutoff);
  EXPECT_EQ(files.notification->integerFor("notifyMe", -1), 0);
  // The record carries no "email", and the old address is cleared and its enable state set to 0
  // rather than kept.
  EXPECT_EQ(*files.notification->get("emailIDs"), Value(""));
  EXPECT_EQ(files.notification->integerFor("emailEnableState", -1), 0);
  EXPECT_EQ(files.notification->integerFor("desktopNotfnState", -1), 0);
  EXPECT_EQ(files.notification->integerFor("startMissedJobState", -1), 1);
  EXPECT_EQ(files.notification->integerFor("notifyMeOfLocal", -1), 1);  // the local set's untouched
  EXPECT_EQ(files.notification->stringFor("unrelated"), "kept");
  // An empty cutoff clears just the flag. The date stays, so the earlier time is not lost while
  // the cutoff is off.
  EXPECT_EQ(files.cutoff->integerFor("EnableCutoffTimeKey", -1), 0);
  EXPECT_EQ(*files.cutoff->get("CutoffTimeKey"), oldCutoff);  // the time kept

  // The files have no local item at this point. The email is stored and switches its enable state
  // to 1, but the cutoff belongs to a schedule and is left out.
  applied = doc::apply(record({{"bksetname", Value("LocalBackupSet_alice")},
                               {"email", Value("x@y.example")},
                               {"cutoff", Value("07:15:00 PM")}}),
                       files, account_, now_);
  ASSERT_TRUE(applied);
  // No local schedule and no "freq" or "nxttrftime": the notification members only.
  EXPECT_EQ(files.notification->stringFor("emailIDsOfLocal"), "x@y.example");
  EXPECT_EQ(files.notification->integerFor("emailEnableStateOfLocal", -1), 1);
  EXPECT_FALSE(files.cutoff->contains("LocalCutoffTimeKey"));

  // With a local item present, the same cutoff text is now stored. The two applies differ in the
  // files rather than in the cutoff they send.
  files.items.push_back(item(1, now_, 2));
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("LocalBackupSet_alice")}, {"cutoff", Value("07:15:00 PM")}}),
                         files, account_, now_));
  EXPECT_EQ(files.cutoff->integerFor("LocalEnableCutoffTimeKey", -1), 1);
  const Value* cut = files.cutoff->get("LocalCutoffTimeKey");
  ASSERT_TRUE(cut && cut->isDate());
  // The text gives a time without a date, and it is stored on the day of now: 07:15 PM becomes 15
  // December, 19:15. The seconds are a double and need the cast to the clock's own duration before
  // a WallTime can be made from them.
  EXPECT_EQ(shown(WallTime(std::chrono::duration_cast<Clock::Duration>(
                std::chrono::duration<double>(cut->date().secondsSince1970)))),
            "2026-12-15 19:15:00");
}

// A missing notification file is not an error: the apply succeeds, reports the notification part
// as unchanged and does not create the file's contents.
TEST_F(ScheduleDocumentTest, WithoutANotificationFileNothingIsStored) {
  ScheduleFiles files;
  files.items = {item(0, now_, 2)};
  const auto applied = doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"mailnoti", Value("3")}}),
                                  files, account_, now_);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->notification);
  EXPECT_FALSE(files.notification);
}

TEST_F(ScheduleDocumentTest, ARecordForASetWithoutAScheduleCreatesOneWithoutAPassword) {
  ScheduleFiles files;
  files.items = {item(2, now_, 2)};
  // An empty dictionary counts as an existing file, so "misssch" can be stored in it. The cutoff
  // details are left unset on purpose, and the apply has to create them.
  files.notification = Value::makeDictionary();
  ASSERT_TRUE(doc::apply(record({{"bksetname", Value("LocalBackupSet_alice")},
                                 {"freq", Value("1234567")},
                                 {"nxttrftime", Value("2026-12-15 16:00:00")},
                                 {"cutoff", Value("18:30:00")},
                                 {"misssch", Value("1")}}),
                         files, account_, now_));
  const auto local = ofType(files, 1);
  ASSERT_EQ(local.size(), 1u);
  const TarselScheduleItem& made = local[0];
  // The login details hold an "EPassword", but the new item's password stays empty. The user and
  // profile names come from the account, the server name from the login details, and the address
  // after "@" from vexloServerIP.
  EXPECT_EQ(made.password, "");
  EXPECT_EQ(made.TarselUserName, "acct");
  EXPECT_EQ(made.profileName, "alice");
  EXPECT_EQ(made.userAtServer, "acct@10.0.0.5");
  EXPECT_EQ(made.serverName, "srv1");
  EXPECT_EQ(made.quotaServerName, "web.example");
  EXPECT_EQ(made.scheduleType, 0);
  EXPECT_EQ(made.frequency, 2);
  EXPECT_EQ(made.processReferenceFile, "/home/alice/.local/share/tarsel/acct/localBackupReferenceFile.plist");
  // The given time is two hours after now and the schedule is daily, so it is kept as sent instead
  // of being moved to the next day.
  EXPECT_EQ(shown(made.scheduleTime), "2026-12-15 16:00:00");
  EXPECT_EQ(files.cutoff->integerFor("LocalEnableCutoffTimeKey", -1), 1);
  EXPECT_EQ(files.notification->integerFor("startMissedJobState", -1), 1);
  EXPECT_EQ(ofType(files, 2).size(), 1u);

  // Nothing yet and no schedule in the record: only the notification members.
  ScheduleFiles empty;
  empty.notification = Value::makeDictionary();
  const auto applied =
      doc::apply(record({{"bksetname", Value("Default BackupSet_alice")}, {"desknoti", Value("1")}}), empty,
                 account_, now_);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->items);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.notification->integerFor("desktopNotfnState", -1), 1);
}

}  // namespace
}  // namespace tarsel::test
