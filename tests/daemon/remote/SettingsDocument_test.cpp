// The settings document of alice's profile and the account "acct", built from
// and applied to files held in memory.
#include "daemon/remote/settings/SettingsDocument.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/engine/MVSYNCParser.h"

namespace tarsel::test {
namespace {

namespace doc = remote::SettingsDocument;
using remote::SettingsAccount;
using remote::SettingsFiles;

Value dict(std::initializer_list<std::pair<const std::string, Value>> items) { return Value::makeDictionary(items); }

// Supplies the account's facts and a reader for the XML form. Each test owns its SettingsFiles,
// whose members start absent, so a default and a stored value can be told apart.
class SettingsDocumentTest : public ::testing::Test {
 protected:
  SettingsAccount account(std::int64_t type, bool dedup = false) const {
    SettingsAccount a;
    a.user = "acct";
    a.profile = "alice";
    a.accountType = type;
    a.dedupLogin = dedup;
    a.optimizeCpuDefault = true;
    a.mpcName = "Alice's laptop";
    a.verifyBackupSet = "";
    a.applicationName = "Tarsel";
    // Takes the place of the file system. ".previous" counts as a directory here so that a partial
    // name can be shown to get no "/" even then.
    a.isDirectory = [](const std::string& p) { return p == "/home/alice/Music" || p == ".previous"; };
    // These paths decide which list an incoming exclusion belongs to: one found here goes to the
    // profile's default list, another to the user's own.
    a.profileDefaultExclusions = {"/home/alice/Library/Caches", "/Library/Caches"};
    return a;
  }
  // Attribute names of an XML element, in order.
  static std::vector<std::string> names(const std::string& xml) {
    // The first name follows the first space, and later ones follow a closing quote and a space. A
    // space inside a value, as in "Alice&apos;s laptop", is therefore not taken for a boundary. A
    // value that begins with a space would break this.
    std::vector<std::string> out;
    for (std::size_t pos = xml.find(' '); pos != std::string::npos; pos = xml.find("\" ", pos)) {
      // The first hit is the space itself, so the name starts one character on. Later hits are the
      // quote before the space, so it starts two on.
      pos = xml[pos] == ' ' ? pos + 1 : pos + 2;
      out.push_back(xml.substr(pos, xml.find('=', pos) - pos));
    }
    return out;
  }
};

TEST_F(SettingsDocumentTest, FormsByAccountType) {
  SettingsFiles files;
  const std::string type0 = doc::buildXml(files, account(0));
  const std::vector<std::string> expected0 = {
      "chk_cdp",       "cmb_cdp",        "cmb_7dayalert",  "chk_7dayalert",       "chk_pwroff",
      "chk_wake",      "chk_asksave",    "chk_blockprf",   "lst_fullexclude",     "lst_partexclude",
      "chk_update",    "chk_autopause",  "slide_pcuse",    "slide_pcnotuse",      "slide_throttle",
      "txt_mpc",       "fail_val",       "stop_schedule_backup", "stop_schedule_backup_val", "notify_missing",
      "missing_val",   "chk_multiupld",  "show_hidden",    "start_monitor",       "exclude_hidden",
      "use_menuicons"};
  // Comparing vectors checks the order of the attributes as well as their names.
  EXPECT_EQ(names(type0), expected0);
  // With no files present these are the defaults: an absent continuous-protection state reads "0"
  // and "Real-time", and the throttle reads "100". The computer name comes from the account, with
  // its apostrophe escaped.
  EXPECT_EQ(type0,
            "<item chk_cdp=\"0\" cmb_cdp=\"Real-time\" cmb_7dayalert=\"\" chk_7dayalert=\"0\" chk_pwroff=\"0\" "
            "chk_wake=\"0\" chk_asksave=\"0\" chk_blockprf=\"\" lst_fullexclude=\"\" lst_partexclude=\"\" "
            "chk_update=\"0\" chk_autopause=\"0\" slide_pcuse=\"25\" slide_pcnotuse=\"100\" slide_throttle=\"100\" "
            "txt_mpc=\"Alice&apos;s laptop\" fail_val=\"5\" stop_schedule_backup=\"0\" stop_schedule_backup_val=\"20\" "
            "notify_missing=\"1\" missing_val=\"5\" chk_multiupld=\"1\" show_hidden=\"0\" start_monitor=\"1\" "
            "exclude_hidden=\"1\" use_menuicons=\"0\"/>");
  // The other account types carry one more attribute, verify_bkset, at index 17, where type 0 has
  // stop_schedule_backup.
  for (int type : {1, 2, 3}) {
    const auto n = names(doc::buildXml(files, account(type)));
    ASSERT_EQ(n.size(), 27u) << type;
    EXPECT_EQ(n[17], "verify_bkset");
  }
  EXPECT_EQ(doc::buildDictionary(files, account(0)).size(), 26u);
  EXPECT_EQ(doc::buildDictionary(files, account(2)).size(), 27u);
  // A dedup login adds chk_optcpu and dbversion to the 27 members, which makes 29.
  const Value dedup = doc::buildDictionary(files, account(2, true));
  EXPECT_EQ(dedup.size(), 29u);
  EXPECT_EQ(dedup.stringFor("chk_optcpu"), "1");  // the machine's default
  EXPECT_EQ(dedup.stringFor("dbversion"), "1.0.1");
  // A stored value beats the machine's default even when it is false: the default is true, yet the
  // result turns to "0".
  files.dedupSettings = dict({{"OptimizeCpu", Value(false)}});
  EXPECT_EQ(doc::buildDictionary(files, account(2, true)).stringFor("chk_optcpu"), "0");
  EXPECT_EQ(names(doc::buildXml(files, account(2, true))).size(), 27u);  // the XML form never has them
}

TEST_F(SettingsDocumentTest, ValuesFromTheFiles) {
  SettingsFiles files;
  // The state counts because its Username is the account's. The frequency is held as a bare number
  // of minutes and shown as "30 Minutes".
  files.cdpState = dict({{"Enabled", Value("1")}, {"Username", Value("acct")}, {"Frequency", Value("30")}});
  // Settings are filed under the account's name, not the profile's. The space at the end of
  // "PowerAfterScheduledJob " and "ShowHiddenFilesKey " is part of the key, and a lookup without
  // it would find nothing.
  files.appSettings = dict({{"acct", dict({{"PowerAfterScheduledJob ", Value(true)},
                                           {"ShowHiddenFilesKey ", Value(1)},
                                           {"BackupFailTextFieldValue", Value(7)},
                                           {"batteryPercent", Value(35)},
                                           {"User specified Exclusion", dict({{"/home/alice/Music", Value(1)},
                                                                              {"/home/alice/a.txt", Value(0)},
                                                                              {"", Value(1)}})},
                                           {"User Profile Default Exclusion", dict({{"/Library/Caches", Value(1)}})},
                                           {"Partial File Exclusion", dict({{".previous", Value(1)}, {"tmp", Value(0)}})}})},
                            {"bob", dict({{"AutoUpdate", Value(1)}})}});
  // The account's entry stands in for the top level as a whole, not key by key. It has no
  // EnableBandwidthThrottleKey, so chk_autopause reads "0" although the top level holds 1.
  files.daemonPrefs = dict({{"EnableBandwidthThrottleKey", Value(1)},
                            {"BandwidthThrottleKey", Value(40)},
                            {"acct", dict({{"BandwidthThrottleKey", Value("60")}})}});
  const Value d = doc::buildDictionary(files, account(1));
  EXPECT_EQ(d.stringFor("chk_cdp"), "1");
  EXPECT_EQ(d.stringFor("cmb_cdp"), "30 Minutes");
  EXPECT_EQ(d.stringFor("chk_pwroff"), "1");
  EXPECT_EQ(d.stringFor("show_hidden"), "1");
  EXPECT_EQ(d.stringFor("cmb_7dayalert"), "7");
  EXPECT_EQ(d.stringFor("stop_schedule_backup_val"), "35");
  EXPECT_EQ(d.stringFor("chk_update"), "0");  // bob's entry is not alice's
  // The account's preference entry wins over the top level.
  EXPECT_EQ(d.stringFor("chk_autopause"), "0");
  EXPECT_EQ(d.stringFor("slide_throttle"), "60");
  // Each line is the path, a "/" if it is a directory, the flag 0 or 1, and CR LF. Music is a
  // directory and becomes "/home/alice/Music/1", while a.txt becomes "a.txt0". The entry with the
  // empty path is left out, and the profile's default exclusions follow the user's own.
  EXPECT_EQ(d.stringFor("lst_fullexclude"), "/home/alice/Music/1\r\n/home/alice/a.txt0\r\n/Library/Caches1\r\n");
  EXPECT_EQ(d.stringFor("lst_partexclude"), ".previous1\r\ntmp0\r\n");  // ".previous" never with "/"
  // In the XML form the line ends stay inside the value, escaped.
  const std::string xml = doc::buildXml(files, account(1));
  // 17 is the length of lst_partexclude=" with its opening quote, so the slice starts at the value
  // and runs to the next quote.
  const std::size_t at = xml.find("lst_partexclude=\"") + 17;
  EXPECT_EQ(stringByDecodingXMLEntities(xml.substr(at, xml.find('"', at) - at)), ".previous1\r\ntmp0\r\n");

  // A state left by another account is read as if there were none, so both fields fall back to
  // their defaults.
  files.cdpState->set("Username", Value("other"));
  EXPECT_EQ(doc::buildDictionary(files, account(1)).stringFor("chk_cdp"), "0");
  EXPECT_EQ(doc::buildDictionary(files, account(1)).stringFor("cmb_cdp"), "Real-time");
}

TEST_F(SettingsDocumentTest, ApplyChangesOnlyTheListedMembers) {
  struct Case {
    const char* label;
    Value incoming;
    const char* key;  // of alice's settings entry
    std::optional<Value> expected;  // none: absent
  };
  // Switches are stored under their own keys and types: the power switch as true or false, the
  // start-monitor switch as a number. "2" is not refused but stored as false. A number field that
  // can't be used is refused and leaves its key absent.
  const Case cases[] = {
      {"power on", dict({{"chk_pwroff", Value("1")}}), "PowerAfterScheduledJob ", Value(true)},
      {"power other value", dict({{"chk_pwroff", Value("2")}}), "PowerAfterScheduledJob ", Value(false)},
      {"alternative name wins", dict({{"chk_startMonitor", Value("0")}, {"start_monitor", Value("1")}}),
       "launchOnStartup", Value(0)},
      {"hidden files", dict({{"chk_hiddenFiles", Value("1")}}), "ShowHiddenFilesKey ", Value(1)},
      {"battery percent out of range", dict({{"stop_schedule_backup_val", Value("250")}}), "batteryPercent",
       std::nullopt},
      {"battery percent", dict({{"stop_schedule_backup_val", Value("30")}}), "batteryPercent", Value(30)},
      {"fail value not a number", dict({{"fail_val", Value("five")}}), "NotifyFaiulreValue", std::nullopt},
      {"alert switch", dict({{"chk_7dayalert", Value(1)}}), "ScheduleBackupFailAlert", Value(true)},
  };
  for (const Case& c : cases) {
    SettingsFiles files;
    // Each case starts from fresh files. The power switch begins as false, so "power on" has to
    // change it, and bob's entry is there to prove that other accounts are left alone.
    files.appSettings = dict({{"acct", dict({{"PowerAfterScheduledJob ", Value(false)}})},
                              {"bob", dict({{"AutoUpdate", Value(true)}})}});
    const Value bob = *files.appSettings->get("bob");
    // The files are changed in place, and the result tells what was refused, what needs writing
    // and what has to follow.
    auto applied = doc::apply(c.incoming, files, account(1));
    ASSERT_TRUE(applied) << c.label;
    const Value* got = files.appSettings->get("acct")->get(c.key);
    if (c.expected) {
      ASSERT_TRUE(got) << c.label;
      EXPECT_EQ(*got, *c.expected) << c.label;
    } else {
      EXPECT_FALSE(got) << c.label;
      // A refused field is listed but doesn't fail the rest, so the result is still present.
      EXPECT_EQ(applied->refused.size(), 1u) << c.label;
    }
    EXPECT_EQ(*files.appSettings->get("bob"), bob) << c.label;
    EXPECT_FALSE(applied->effects.bandwidthChanged);
  }
}

TEST_F(SettingsDocumentTest, ContinuousProtectionTimerAndBandwidthEffects) {
  SettingsFiles files;
  // The timer starts switched on with 15, so switching it off below is a real change while the 15
  // stays to be reported with it.
  files.appSettings = dict({{"acct", dict({{"StartBackupTimer", Value(true)}, {"StartBackupTimerTextFieldValue", Value(15)}})}});
  files.daemonPrefs = dict({{"BandwidthThrottleKey", Value(40)}});
  // "Real-time" is stored as frequency "1". The file had no state, so this counts as a change and
  // the state is created with the account's name.
  auto applied = doc::apply(dict({{"cmb_cdp", Value("Real-time")},
                                  {"chk_cdpDelay", Value("0")},
                                  {"slide_throttle", Value("70")},
                                  {"verify_now", Value("1")},
                                  {"txt_mpc", Value("")}}),
                            files, account(2));
  ASSERT_TRUE(applied);
  const auto& fx = applied->effects;
  EXPECT_TRUE(fx.cdpChanged);
  EXPECT_TRUE(applied->writes.cdpState);
  EXPECT_EQ(files.cdpState->stringFor("Frequency"), "1");
  EXPECT_EQ(files.cdpState->stringFor("Username"), "acct");
  ASSERT_TRUE(fx.timer);
  EXPECT_EQ(*fx.timer->get("StartBackupTimer"), Value(false));
  // The timer message carries both members though just the switch came in. The number is taken
  // from the stored entry.
  EXPECT_EQ(*fx.timer->get("StartBackupTimerTextFieldValue"), Value(15));
  EXPECT_EQ(fx.timer->stringFor("profileName"), "alice");
  EXPECT_TRUE(fx.newCdpNotice);
  EXPECT_TRUE(fx.bandwidthChanged);
  EXPECT_TRUE(fx.verifyNow);
  // An empty computer name is not passed on as a new name.
  EXPECT_FALSE(fx.computerName);
  // Remote bandwidth goes into the account's entry; the top level stays.
  EXPECT_EQ(files.daemonPrefs->integerFor("BandwidthThrottleKey"), 40);
  EXPECT_EQ(files.daemonPrefs->get("acct")->integerFor("BandwidthThrottleKey"), 70);

  // Again: nothing changed for continuous protection; the timer switched on sends no notice.
  applied = doc::apply(dict({{"chk_cdp", Value("1")}, {"chk_cdpDelay", Value("1")}}), files, account(2));
  ASSERT_TRUE(applied);
  EXPECT_EQ(files.cdpState->stringFor("Frequency"), "1");
  EXPECT_TRUE(applied->effects.cdpChanged);  // "Enabled" was absent
  // The previous call stored the timer as off, so "1" is a change and is reported. These calls
  // share the same files, and their order matters.
  ASSERT_TRUE(applied->effects.timer);
  EXPECT_FALSE(applied->effects.newCdpNotice);
  // With the same input a second time, "Enabled" and the timer already hold these values, so
  // neither a change nor a message results.
  applied = doc::apply(dict({{"chk_cdp", Value("1")}, {"chk_cdpDelay", Value("1")}}), files, account(2));
  EXPECT_FALSE(applied->effects.cdpChanged);
  EXPECT_FALSE(applied->writes.cdpState);  // the unchanged state is not rewritten
  EXPECT_FALSE(applied->effects.timer);
  // A stored state of another name is rewritten with the account's.
  files.cdpState->set("Username", Value("other"));
  applied = doc::apply(dict({{"chk_cdp", Value("1")}}), files, account(2));
  // Writing and announcing are separate: the owner's name has to be corrected in the file, but the
  // protection settings are the same, so nobody is told of a change.
  EXPECT_FALSE(applied->effects.cdpChanged);
  EXPECT_TRUE(applied->writes.cdpState);
  EXPECT_EQ(files.cdpState->stringFor("Username"), "acct");
}

TEST_F(SettingsDocumentTest, ExclusionLists) {
  SettingsFiles files;
  // The file exists but lacks the account, and in that case the entry is made. A missing file is
  // different and stays missing.
  files.appSettings = Value::makeDictionary();  // no entry for the account yet
  // The last character of a line is its flag and the rest is the path. "/Library/Caches0" is a
  // known default, so it goes to that list with 0, and "/home/alice/Music/1" loses its slash and
  // goes to the user's list with 1. "x" and the empty line hold no usable flag and are dropped.
  auto applied = doc::apply(dict({{"lst_fullexclude", Value("/Library/Caches0\r\n/home/alice/Music/1\r\nx\r\n\r\n")},
                                  {"lst_partexclude", Value("tmp1\r\n1\r\ncache2\r\n")}}),
                            files, account(1));
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->effects.exclusionChanged);
  const Value& entry = *files.appSettings->get("acct");
  EXPECT_EQ(*entry.get("User Profile Default Exclusion"), dict({{"/Library/Caches", Value(0)}}));
  EXPECT_EQ(*entry.get("User specified Exclusion"), dict({{"/home/alice/Music", Value(1)}}));
  // "1" has a flag but no name, and the 2 in "cache2" is no valid flag, so "tmp" alone remains.
  EXPECT_EQ(*entry.get("Partial File Exclusion"), dict({{"tmp", Value(1)}}));
  // "0" leaves the lists; the same hidden-items switch changes nothing.
  files.appSettings->get("acct")->set("enableExcludeHiddenFilesKey", Value(true));
  const Value before = *files.appSettings;
  // A list value of "0" means no change, not an empty list. exclude_hidden matches the true stored
  // just above, so no write is asked for.
  applied = doc::apply(dict({{"lst_fullexclude", Value("0")}, {"exclude_hidden", Value("1")}}), files, account(1));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->effects.exclusionChanged);
  EXPECT_EQ(*files.appSettings, before);
  EXPECT_FALSE(applied->writes.appSettings);
}

TEST_F(SettingsDocumentTest, MissingFilesAreNotMadeAndNoDictionaryIsRefused) {
  SettingsFiles files;
  // One field belongs to the application settings and the other to the daemon's preferences. With
  // neither file there, the call still succeeds but has nowhere to store them.
  auto applied = doc::apply(dict({{"chk_update", Value("1")}, {"slide_pcuse", Value("10")}}), files, account(1));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(files.appSettings);
  EXPECT_FALSE(files.daemonPrefs);
  // Nor is the continuous-protection state, which the document leaves.
  EXPECT_FALSE(applied->writes.appSettings || applied->writes.daemonPrefs || applied->writes.cdpState);
  EXPECT_FALSE(files.cdpState);
  // The change is reported; the store tells the daemon only of what a file holds.
  EXPECT_TRUE(applied->effects.bandwidthChanged);
  // Input that is not a dictionary gives no result at all, unlike a bad single field, which is
  // merely listed as refused.
  EXPECT_FALSE(doc::apply(Value::makeArray(), files, account(1)));
}

}  // namespace
}  // namespace tarsel::test
