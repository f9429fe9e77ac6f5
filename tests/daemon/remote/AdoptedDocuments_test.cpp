// The appliers of an adopted computer's documents: path cleaning, the two
// backup-set forms, the merge, the raw exclusion values, the schedule items
// (tables), then each applier over alice's real files through the settings
// store (uid 1000, account "acct").
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>

#include "daemon/remote/settings/AdoptedDocuments.h"
#include "daemon/remote/settings/SettingsDocument.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/RealAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/daemon/remote/StoreFakes.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
using remote::AdoptedDocuments;
using Paths = std::vector<std::string>;

// gzip of `plain`, in Base64 (the short form of a backup set).
std::string gzipBase64(const std::string& plain) {
  // Zeroed fields make zlib use its default allocators.
  z_stream zs{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own zlib
  // wrapper.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound is valid only after the init call and is large enough for the whole result, so one
  // deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written; otherwise the unused zeros would be encoded after the
  // gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return urlEncode::base64EncodeData(out);
}

TEST(AdoptedDocumentForms, PathsAreCleanedAsTheFormSays) {
  // A drive prefix is dropped at the start and also in the middle of a path. The escaped slash is
  // how JSON may write "/", which is why that case uses the short form. Dots and doubled slashes
  // are resolved, so "/a/./b//c/../d" becomes "/a/b/d".
  struct Case {
    std::string in;
    bool shortForm;
    std::string out;
  } cases[] = {
      {"C:/Users/u1/Docs", false, "/Users/u1/Docs"},
      {"/Users/u1/Docs/", false, "/Users/u1/Docs"},
      {"C:/Users/u1/C:/x", false, "/Users/u1/x"},
      {"/Users/u1\\/Docs", true, "/Users/u1/Docs"},
      {"/a/./b//c/../d", false, "/a/b/d"},
      {"Docs", true, "Docs"},
      {"Docs/", true, "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(AdoptedDocuments::cleanPath(c.in, c.shortForm), c.out) << c.in;
}

// The long form is plain text with a path per CRLF line; the short form is a gzipped JSON list in
// Base64. pulledPaths takes either through the same parameter and has to tell them apart by
// content.
TEST(AdoptedDocumentForms, BothSetFormsGiveTheirPaths) {
  EXPECT_EQ(AdoptedDocuments::pulledPaths("C:/Users/u1/Docs\r\n\r\n/Users/u1/Music/\r\n"),
            (Paths{"/Users/u1/Docs", "/Users/u1/Music"}));
  // Entries with an empty path or without one are skipped and the others still count. The drive
  // prefix goes here too, for D: as well as C:.
  EXPECT_EQ(AdoptedDocuments::pulledPaths(gzipBase64(R"([{"path":"/data/a"},{"path":""},{"chk":"1"},{"path":"D:/data/b"}])")),
            (Paths{"/data/a", "/data/b"}));
  // A short form that is not JSON (or no list) gives no paths at all.
  EXPECT_TRUE(AdoptedDocuments::pulledPaths(gzipBase64("not json")).empty());
  // Valid JSON, but a dictionary at the top instead of a list.
  EXPECT_TRUE(AdoptedDocuments::pulledPaths(gzipBase64(R"({"path":"/x"})")).empty());
  // A list nested past the limit is refused before parsing.
  EXPECT_TRUE(AdoptedDocuments::pulledPaths(gzipBase64(std::string(500, '[') + std::string(500, ']'))).empty());
}

TEST(AdoptedDocumentForms, TheMergeKeepsEnclosingEntriesAndOnlyVolumesBesideTheRoot) {
  // rfind with position 0 can match only at the start, so this is a prefix test.
  const auto onVolume = [](const std::string& p) { return p.rfind("/media/", 0) == 0; };
  // An entry inside another one is dropped, whichever side it came from. In the case with "/",
  // "/data" falls away because the root covers it, while "/media/usb" stays because it lies on a
  // volume, and it takes in "/media/usb/x".
  struct Case {
    Paths current, pulled, out;
  } cases[] = {
      {{"/Users/u1"}, {"/Users/u1/Docs"}, {"/Users/u1"}},
      {{"/Users/u1/Docs"}, {"/Users/u1"}, {"/Users/u1"}},
      {{"/a", "/b"}, {"/b", "/c"}, {"/a", "/b", "/c"}},
      {{"/ab"}, {"/a"}, {"/a", "/ab"}},  // "/ab" does not lie inside "/a"
      {{"/", "/data"}, {"/media/usb/x", "/media/usb"}, {"/", "/media/usb"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AdoptedDocuments::filterBackupset(c.current, c.pulled, onVolume), c.out);
}

TEST(AdoptedDocumentForms, RawExclusionValuesAndTheKeptFullLines) {
  // The attribute name is in capitals with a space before the equals sign, and must still be
  // found. Values hold a path or pattern per line with a digit 0 or 1 directly behind it.
  const std::string doc = "<item txt_mpc=\"other\" LST_FULLEXCLUDE =\"/Users/u1/Library/Caches/1\r\n/Users/u1/Library/Mail/1\r\n"
                          "/Library/Logs1\r\nx\r\n/tmp/a.txt0\" lst_partexclude=\"*.tmp1\r\n\r\n.cache0\"/>";
  // The line breaks have to survive. An XML parser would turn them into spaces inside an attribute
  // and the entries could no longer be split, so the value is taken from the raw text.
  EXPECT_EQ(AdoptedDocuments::getContentFullExclude(doc),
            "/Users/u1/Library/Caches/1\r\n/Users/u1/Library/Mail/1\r\n/Library/Logs1\r\nx\r\n/tmp/a.txt0");
  // Partial exclusions come back with a CRLF in front of each entry, and the blank line between
  // them is gone.
  EXPECT_EQ(AdoptedDocuments::getContent(doc), "\r\n*.tmp1\r\n.cache0");
  EXPECT_EQ(AdoptedDocuments::getContent("<item a=\"1\"/>"), "");
  // An empty list counts as no value, not as an empty text.
  EXPECT_FALSE(AdoptedDocuments::getContentFullExclude("<item lst_fullexclude=\"\"/>"));

  const auto isDefault = [](const std::string& p) {
    return remote::SettingsDocument::checkForDefaultExcludeContainsObject(p, "/Users");
  };
  // Of five lines two are kept, with their digits. The caches folder, "/Library/Logs" and the lone
  // "x" are dropped. Kept lines end in CRLF, where the partial list has it in front.
  EXPECT_EQ(AdoptedDocuments::keptFullExclusions(*AdoptedDocuments::getContentFullExclude(doc), isDefault),
            "/Users/u1/Library/Mail/1\r\n/tmp/a.txt0\r\n");
  EXPECT_EQ(AdoptedDocuments::keptFullExclusions("0", isDefault), "");
}

// Two whole items give three results, because the online item is also issued under the local set's
// name. The unfinished third item is ignored. The suffix "_bob" of the other computer's user
// becomes "_alice".
TEST(AdoptedDocumentForms, ScheduleItemsGetLocalNamesAndTheOtherOnlineItemIsSavedForBothSets) {
  const auto items = AdoptedDocuments::scheduleItems(
      "<item bksetname=\"Default BackupSet_bob\" misssch=\"1\" freq=\"Daily\"/>"
      "<item bksetname=\"LocalBackupSet_bob\" freq=\"Weekly\"/><item broken",
      "alice");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].stringFor("bksetname"), "Default BackupSet_alice");
  EXPECT_EQ(items[0].stringFor("misssch_mac"), "1");
  // The key is renamed, not copied, and a setting that the item lacks is not made up under its new
  // name.
  EXPECT_FALSE(items[0].contains("misssch"));
  EXPECT_FALSE(items[0].contains("desknoti_mac"));
  EXPECT_EQ(items[1].stringFor("bksetname"), "LocalBackupSet_alice");
  EXPECT_EQ(items[1].stringFor("freq"), "Daily");
  EXPECT_EQ(items[2].stringFor("bksetname"), "LocalBackupSet_alice");
  // The local set's own item comes after the copy of the online one, so a reader that saves them
  // in order ends with Weekly, not Daily.
  EXPECT_EQ(items[2].stringFor("freq"), "Weekly");
}

// ---------------------------------------------------------------- over real files

class RecordedMessages final : public MonitorMessageService {
 public:
  // These two routes are left unrecorded, so a message sent by either would be missing from
  // sent().
  void toMonitors(const Value&, long, const std::optional<std::string>&) override {}
  void toClientsOfAccount(const Value&, long, const std::string&) override {}
  void toClientOfProfile(const Value& m, long tag, const std::string& profile, const std::string& user) override {
    std::lock_guard lock(mu_);
    sent_.push_back(std::to_string(tag) + " " + profile + " " + user + " " + m.toJson());
  }
  std::vector<std::string> sent() {
    // Returns a copy made under the lock, so a test can walk the list while the recorder stays
    // usable from other threads.
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class AdoptedDocumentsApply : public ::testing::Test {
 protected:
  // Opens the temporary root to other accounts, since alice's uid must be able to pass through it.
  // Giving files to other users needs root rights.
  AdoptedDocumentsApply() {
    ::chmod(root_.path().c_str(), 0755);
    root_.addUser("alice", 1000, 1000);
    ::chown(root_.at("home/alice").c_str(), 1000, 1000);
    root_.writeFile("var/lib/tarsel/logs/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
    // Type 0 is the account without de-duplication. A test that needs the other kind sets 1 before
    // it calls documents().
    facts_->type = 0;
  }
  // Builds a new store for every call. The lambda keeps that store alive as long as the returned
  // object; the messages and mounts are plain pointers to fixture members.
  AdoptedDocuments documents() {
    auto store = std::make_shared<const remote::persistentStorageReadWrite>(
        withMounts({&clock_, &accounts_, facts_, targets_, bound_}, &mounts_));
    return AdoptedDocuments({[store] { return store; }, &messages_, &mounts_}, "acct", "alice");
  }
  std::string home() const { return root_.at("home/alice"); }
  std::string key(const char* name) const { return fillPlaceholders(MVLocalizedString(name), {home(), "acct"}); }
  void writeHome(const std::string& path, const Value& v) const {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(writePlistFile(path, v));
    // The test writes under its own account, so everything below the home is handed to alice
    // afterwards. lchown changes a link itself and not its target.
    for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), 1000, 1000);
  }
  // A missing or unreadable file gives an empty Value, so a check fails with a message instead of
  // reading through nothing.
  static Value read(const std::string& path) {
    auto v = readPlistFile(path);
    return v ? *v : Value();
  }
  // The order of the paths in the file is not part of what these tests promise.
  static std::vector<std::string> sorted(const Value& list) {
    std::vector<std::string> out;
    for (const Value& v : list.array()) out.push_back(v.asString());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempRoot root_;
  RealAccounts accounts_;
  VirtualClock clock_;
  std::shared_ptr<FakeFacts> facts_ = std::make_shared<FakeFacts>();
  std::shared_ptr<RecordingTargets> targets_ = std::make_shared<RecordingTargets>();
  std::shared_ptr<FakeProfileAccounts> bound_ = std::make_shared<FakeProfileAccounts>();
  FakeMountTable mounts_;
  RecordedMessages messages_;
};

TEST_F(AdoptedDocumentsApply, APulledOnlineSetIsMergedIntoTheOnlineFileOnly) {
  const std::string docs = home() + "/Documents";
  fs::create_directories(docs + "/old");
  writeHome(key("BackupsetPath"), Value::makeArray({Value(docs + "/old"), Value("/data/kept")}));
  documents().backupsetChanged("C:" + docs + "\r\n/data/kept/inner\r\n", "OnlineBackupSet");
  // The pulled Documents folder swallows the local "old" inside it, and the local "/data/kept"
  // swallows the pulled "inner", so two entries remain of four.
  EXPECT_EQ(sorted(read(key("BackupsetPath"))), (Paths{"/data/kept", docs}));
  EXPECT_FALSE(fs::exists(key("LocalBackupsetPath")));
  struct stat st {};
  // lstat looks at the entry itself, so a link put in place of the file would show here. The
  // rewritten file must still be alice's and private to her.
  ASSERT_EQ(::lstat(key("BackupsetPath").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Type 0: no backup restart.
  for (const auto& call : targets_->calls()) EXPECT_EQ(call.find("online set replaced"), std::string::npos) << call;
}

TEST_F(AdoptedDocumentsApply, APulledLocalSetIsWrittenToBothLocalFiles) {
  documents().backupsetChanged(gzipBase64(R"([{"path":"/data/a"}])"), "LocalBackupSet");
  EXPECT_EQ(sorted(read(key("LocalBackupsetPath"))), (Paths{"/data/a"}));
  // The second file's path is filled from the account alone, without the home folder.
  EXPECT_EQ(sorted(read(fillPlaceholders(MVLocalizedString("TempLocalBackupsetPath"), {"acct"}))), (Paths{"/data/a"}));
}

TEST_F(AdoptedDocumentsApply, AShortFormThatIsNotJsonLeavesTheSetAsItWas) {
  writeHome(key("BackupsetPath"), Value::makeArray({Value("/data/kept")}));
  documents().backupsetChanged(gzipBase64("{not json"), "OnlineBackupSet");
  // Unreadable input must not count as an empty set, which would be a different instruction.
  EXPECT_EQ(sorted(read(key("BackupsetPath"))), (Paths{"/data/kept"}));
}

TEST_F(AdoptedDocumentsApply, ADeDuplicatingAccountsOnlineSetRestartsTheBackup) {
  facts_->type = 1;
  documents().backupsetChanged("/data/new\r\n", "OnlineBackupSet");
  const auto calls = targets_->calls();
  // The restart shows up as this text in the recorded calls; for type 0 the merge test checks that
  // it is absent.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "online set replaced acct alice"), calls.end());
}

TEST_F(AdoptedDocumentsApply, SettingsKeepTheNicknameAndMergeTheLocalExclusions) {
  const std::string app = fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {home()});
  // Seeds a partial pattern to be merged with the pulled one, a default exclusion and an older
  // user exclusion, all under the account's entry.
  writeHome(app, Value::makeDictionary(
                     {{"acct", Value::makeDictionary(
                                   {{"Partial File Exclusion", Value::makeDictionary({{"*.local", Value(1)}})},
                                    {"User Profile Default Exclusion",
                                     Value::makeDictionary({{home() + "/.cache", Value(1)}})},
                                    {"User specified Exclusion", Value::makeDictionary({{"/old", Value(1)}})}})}}));
  const std::string caches = home() + "/Library/Caches";
  // Carries another computer's nickname, a default folder and a real exclusion. The digit behind
  // each path is its flag and not part of the name: "/tmp/x.txt1" is stored as "/tmp/x.txt".
  documents().settingsChanged("<item txt_mpc=\"other-pc\" lst_fullexclude=\"" + caches + "/1\r\n/tmp/x.txt1\" "
                              "lst_partexclude=\"*.pulled0\"/>");
  // Copies the entry out, because the pointers taken from it below need an object that outlives
  // the temporary returned by read().
  const Value entry = read(app).get("acct") ? *read(app).get("acct") : Value();
  const Value* partial = entry.get("Partial File Exclusion");
  ASSERT_TRUE(partial) << entry.toJson();
  EXPECT_TRUE(partial->contains("*.local"));
  EXPECT_TRUE(partial->contains("*.pulled"));
  const Value* full = entry.get("User specified Exclusion");
  ASSERT_TRUE(full) << entry.toJson();
  EXPECT_TRUE(full->contains("/tmp/x.txt")) << entry.toJson();
  // The caches folder is a default exclusion already, so it must not turn up among the user's own.
  EXPECT_FALSE(full->contains(caches)) << entry.toJson();
  // The nickname stays this computer's: nothing records the other one.
  for (const auto& call : targets_->calls()) EXPECT_EQ(call.find("other-pc"), std::string::npos) << call;
  // The file need not exist after this change; if it does, the other nickname must not be in it.
  if (root_.exists("var/lib/tarsel/MultiplePCState.plist")) {
    EXPECT_EQ(root_.readFile("var/lib/tarsel/MultiplePCState.plist").find("other-pc"), std::string::npos);
  }
  const auto sent = messages_.sent();
  // One message for the whole document, although it changed two lists.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"ChannelType\":\"Settings\""), std::string::npos);
}

}  // namespace
}  // namespace tarsel::test
