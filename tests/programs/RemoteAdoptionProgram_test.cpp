// The built TarselDaemon hands over bob's adoption of another computer's
// backups at start-up (polling flow): his adoption record is announced on the
// account's browser channel, the adopted computer's four documents are pulled
// from its own channels and applied to bob's files, the account's server
// databases are asked to start again from nothing, and the record goes.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/schedule/ScheduleFile.h"
#include "foundation/schedule/UserScheduleFiles.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "tests/programs/RemoteManagementFixture.h"
#include "tests/support/StubServer.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::kBob;
using test::RemoteManagementProgram;

// Extends the remote-management fixture with helpers that lay bob's adoption out on both sides:
// plists in his home, and documents on the stub server. The tests plant their files and server
// state first, then start the daemon, because the adoption record is handled at start-up. After
// that they poll files, server state and traces, since the daemon works in its own process and
// finishes its steps at different times.
class RemoteAdoptionProgram : public RemoteManagementProgram {
 protected:
  std::string bobHome() const { return root.at("home/bob"); }
  // Resolves a path through the key table instead of spelling it out. The fill values go home
  // first, then account; templates filled with just one of them are resolved directly in the
  // tests.
  std::string bobKey(const char* key) const { return fillPlaceholders(MVLocalizedString(key), {bobHome(), "b@x.com"}); }
  // The ASSERTs end this helper but not the calling test, so a failed write is reported while the
  // test runs on.
  void bobPlist(const std::string& path, const Value& value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, value).isOk());
    // Walks up from the file and stops before bob's home itself: for home/a/b.plist it changes
    // b.plist and a. The stop compares string lengths, so the path must lie under bobHome().
    // lchown changes a link itself rather than its target.
    for (fs::path p = path; p.string().size() > bobHome().size(); p = p.parent_path())
      ASSERT_EQ(::lchown(p.c_str(), kBob, kBob), 0) << p;
  }
  // The text is URL-encoded before it goes into the JSON, so the server holds the document in
  // encoded form and the daemon has to decode it after the pull.
  void storeDocument(const std::string& cname, const std::string& text) const {
    stub->control("POST", "/remote/store",
                  Value::makeDictionary({{"cname", Value(cname)},
                                         {"content", Value(urlEncode::encodePerRequirement(text))}})
                      .toJson());
  }
  // A file that can't be read gives a default Value instead of a failure, so a poll can call this
  // before the daemon has written the file.
  static Value read(const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  }
};

TEST_F(RemoteAdoptionProgram, BobsAdoptionIsAnnouncedItsDocumentsPulledAndAppliedAndTheRecordRemoved) {
  bobPlist(bobKey("RemoteManageAdoptDetails"),
           Value::makeDictionary({{"device_id", Value("DEV9")},
                                  {"Profile", Value("oldbob")},
                                  {"uid", Value("OLD-MAC")},
                                  {"dtime", Value("1699990000")},
                                  {"isPropogationSkip", Value(0)}}));
  // bob's current online set and settings.
  bobPlist(bobKey("BackupsetPath"), Value::makeArray({Value("/data/current")}));
  // Gives the account an exclusion before the pull, so the new one arrives in settings that
  // already exist. What becomes of /old is not checked.
  bobPlist(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {bobHome()}),
           Value::makeDictionary({{"b@x.com", Value::makeDictionary({{"User specified Exclusion",
                                                                      Value::makeDictionary({{"/old", Value(1)}})}})}}));
  // The adopted computer's documents on its own channels of the account.
  const std::string adopted = "b@x.comOLD-MAColdbob";
  // One path per CRLF-ended line. The first tests that the drive prefix is dropped, the second
  // lies inside bob's current /data/current and must not become an entry of its own.
  storeDocument(adopted + "Default BackupSet_oldbob", "C:/data/bobs-docs\r\n/data/current/inner\r\n");
  storeDocument(adopted + "LocalBackupSet_oldbob", "/data/local-docs\r\n");
  // The check on the settings below expects the path /data/skip.txt, so the final 1 in
  // lst_fullexclude is not part of the path.
  storeDocument(adopted + "_setting",
                "<item txt_mpc=\"old-pc\" chk_noti=\"1\" lst_fullexclude=\"/data/skip.txt1\"/>");
  // The item names just the online set, yet the test expects schedule items of both backup types
  // from it.
  storeDocument(adopted + "_sch",
                "<item bksetname=\"Default BackupSet_oldbob\" misssch=\"1\" freq=\"1234567\" nxttrftime=\"16:00:00\"/>");

  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // The record's removal is the first sign that the adoption ran, but not that its results are in
  // place, so each later result has its own poll.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(bobKey("RemoteManageAdoptDetails")); },
                               std::chrono::seconds(60)))
      << remoteTrace();
  // The four pulls name the adopted computer's machine id and profile.
  for (const char* suffix : {"Default BackupSet_oldbob", "LocalBackupSet_oldbob", "_setting", "_sch"})
    EXPECT_TRUE(test::eventually([&] { return subscriptions().count(adopted + suffix) == 1; },
                                 std::chrono::seconds(30)))
        << suffix << "\n" << remoteTrace();
  for (const auto& cname : subscriptions()) EXPECT_EQ(cname.find("oldbob" + std::string(test::kMachine)), std::string::npos);

  // The announcement: the device id in its wire form, the adopted profile and machine.
  ASSERT_TRUE(test::eventually([&] {
    const Value state = remoteState();
    const Value* devices = state.get("devices");
    return devices && devices->contains("b@x.com_browser");
  }, std::chrono::seconds(30))) << remoteTrace();
  // The reference taken next points into this Value, so it must stay a named local for as long as
  // the entry is inspected.
  const Value state = remoteState();
  const Value& announced = *state.get("devices")->get("b@x.com_browser");
  // Exactly one entry, so an adoption announced twice would fail here.
  ASSERT_EQ(announced.size(), 1u) << state.toJson();
  // The id DEV9 from the record stands between the prefix 5c0b and the suffix 4b5z.
  EXPECT_EQ(announced.at(0).stringFor("did"), "5c0bDEV94b5z");
  EXPECT_EQ(announced.at(0).stringFor("pname"), "oldbob");
  EXPECT_EQ(announced.at(0).stringFor("mid"), "OLD-MAC");
  EXPECT_EQ(announced.at(0).stringFor("dtime"), "1699990000");

  // The online set merged with bob's (an entry inside his current one gives way).
  ASSERT_TRUE(test::eventually([&] { return read(bobKey("BackupsetPath")).size() == 2; }, std::chrono::seconds(30)))
      << read(bobKey("BackupsetPath")).toJson() << remoteTrace();
  // C:/data/bobs-docs became /data/bobs-docs, /data/current/inner gave way to /data/current, and
  // the pulled path comes before bob's own. The poll waits for size 2 because the planted file has
  // one entry until the merge.
  EXPECT_EQ(read(bobKey("BackupsetPath")).toJson(), R"(["/data/bobs-docs","/data/current"])");
  // The local set in both local files.
  ASSERT_TRUE(test::eventually([&] { return read(bobKey("LocalBackupsetPath")).size() == 1; },
                               std::chrono::seconds(30)))
      << remoteTrace();
  EXPECT_EQ(read(bobKey("LocalBackupsetPath")).toJson(), R"(["/data/local-docs"])");
  // The second local file is written just after the first.
  const std::string temporaryLocal = fillPlaceholders(MVLocalizedString("TempLocalBackupsetPath"), {"b@x.com"});
  EXPECT_TRUE(test::eventually([&] { return read(temporaryLocal).size() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(read(temporaryLocal).toJson(), R"(["/data/local-docs"])");
  // The schedule item saved for both of bob's sets.
  ASSERT_TRUE(test::eventually([&] {
    auto items = ScheduleFile(UserScheduleFiles::pathFor("bob")).read();
    return items && items->size() >= 2;
  }, std::chrono::seconds(30))) << remoteTrace();
  auto items = ScheduleFile(UserScheduleFiles::pathFor("bob")).read();
  ASSERT_TRUE(items);
  std::set<std::int32_t> types;
  for (const auto& item : *items) {
    // Items must be saved under the adopting profile bob, not under oldbob from the record.
    EXPECT_EQ(item.profileName, "bob");
    types.insert(item.backupType);
  }
  // The set folds duplicates, so two items both of type 0 would satisfy the size poll but fail
  // here.
  EXPECT_TRUE(types.count(0) && types.count(1)) << remoteTrace();
  // The settings: the pulled exclusion, and bob's own nickname kept.
  ASSERT_TRUE(test::eventually([&] {
    const Value settings = read(fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {bobHome()}));
    const Value* entry = settings.get("b@x.com");
    const Value* full = entry ? entry->get("User specified Exclusion") : nullptr;
    // Looks at the key alone; the value stored with the exclusion is not compared.
    return full && full->contains("/data/skip.txt");
  }, std::chrono::seconds(30))) << remoteTrace();
  const Value names = read(root.at("var/lib/tarsel/MultiplePCState.plist"));
  // The pulled settings carry txt_mpc "old-pc"; this different value shows that it did not replace
  // the nickname.
  EXPECT_EQ(names.get("b@x.com")->stringFor("MultipleMacFolderName"), "x&st=1");
  // The account's server databases start again from nothing.
  EXPECT_TRUE(test::eventually([&] {
    // The reset is recognised by this exact trace text, so rewording the daemon's message breaks
    // the test.
    return daemonTrace().find("initiateAccountServerOperation method called") != std::string::npos;
  }, std::chrono::seconds(30))) << daemonTrace();
  EXPECT_TRUE(daemonRuns());
}

TEST_F(RemoteAdoptionProgram, ARecordThatSkipsSettingsIsAnnouncedAndRemovedWithoutPulls) {
  // The same record as above except for isPropogationSkip 1. No documents are stored, as no pull
  // is expected.
  bobPlist(bobKey("RemoteManageAdoptDetails"),
           Value::makeDictionary({{"device_id", Value("DEV9")},
                                  {"Profile", Value("oldbob")},
                                  {"uid", Value("OLD-MAC")},
                                  {"dtime", Value("1699990000")},
                                  {"isPropogationSkip", Value(1)}}));
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(bobKey("RemoteManageAdoptDetails")); },
                               std::chrono::seconds(60)))
      << remoteTrace();
  ASSERT_TRUE(test::eventually([&] {
    const Value state = remoteState();
    const Value* devices = state.get("devices");
    return devices && devices->contains("b@x.com_browser");
  }, std::chrono::seconds(30))) << remoteTrace();
  // The pull channels carry the adopted machine id, so finding OLD-MAC in a subscription means a
  // pull was started. An empty list passes too.
  for (const auto& cname : subscriptions()) EXPECT_EQ(cname.find("OLD-MAC"), std::string::npos) << cname;
  EXPECT_TRUE(daemonRuns());
}

TEST_F(RemoteAdoptionProgram, ABrowserListNamingThisComputersDeviceStopsTheAccountAndRemovesTheEntry) {
  // alice's device id for her account; the browser list's device entries
  // name it (another computer adopted this one) and a young entry of another.
  fs::create_directories(root.at("var/lib/tarsel/users/a@x.com"));
  // This id ties the computer to the DEV-A entry below, although that entry carries the machine id
  // NEW-MAC.
  ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/users/a@x.com/DeviceInfo.plist"),
                             Value::makeDictionary({{"device_id", Value("DEV-A")}}))
                  .isOk());
  // Taken at run time so that both entries are fresh when the daemon reads them; a fixed time
  // would grow old.
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  aliceWatchedBy(Value::makeArray({Value::makeArray({browserEntry("B1", 0)})}));
  // Repeats browser B1 from the call above and adds the device entries. DEV-B has the same age but
  // another id, so it shows that the daemon removes by id.
  stub->control("POST", "/remote/browsers",
                Value::makeDictionary(
                    {{"cname", Value("a@x.com_browser")},
                     {"lists", Value::makeArray({Value::makeArray({browserEntry("B1", 0)})})},
                     {"devices", Value::makeArray({Value::makeDictionary({{"did", Value("DEV-A")},
                                                                          {"pname", Value("alice")},
                                                                          {"mid", Value("NEW-MAC")},
                                                                          {"dtime", Value(now)}}),
                                                   Value::makeDictionary({{"did", Value("DEV-B")},
                                                                          {"pname", Value("other")},
                                                                          {"mid", Value("M2")},
                                                                          {"dtime", Value(now)}})})}})
                    .toJson());
  const int port = startDaemon(keyTable);
  ASSERT_NE(port, 0) << "no port file\n" << daemonTrace();

  // The core's adoption stop ran for alice's account.
  EXPECT_TRUE(test::eventually([&] { return root.exists("var/lib/tarsel/users/a@x.com/MachineAdoptStatus.plist"); },
                               std::chrono::seconds(60)))
      << remoteTrace() << daemonTrace();
  EXPECT_TRUE(test::eventually([&] {
    return daemonTrace().find("logoutOnAdopt message sent to App  for user : a@x.com") != std::string::npos;
  }, std::chrono::seconds(30))) << daemonTrace();
  // Only this computer's entry left the server; the young one stays.
  const Value state = remoteState();
  const Value* removals = state.get("devices") ? state.get("devices")->get("a@x.com_browser") : nullptr;
  ASSERT_TRUE(removals) << state.toJson();
  std::set<std::string> dids;
  for (std::size_t i = 0; i < removals->size(); ++i)
    if (removals->at(i).stringFor("rm") == "1" && removals->at(i).contains("did"))
      dids.insert(removals->at(i).stringFor("did"));
  // Entries marked rm "1" are the removals. Comparing the whole set makes a removal of DEV-B fail,
  // while a repeated removal of DEV-A still passes.
  EXPECT_EQ(dids, (std::set<std::string>{"DEV-A"})) << state.toJson();
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel
