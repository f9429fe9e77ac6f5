// Extended attributes of Time Machine stores: reading them without following
// links, the attribute lists and the upload list written for a store, the
// upload attempts and their settings, and the operation manager's hand-over.
// Attributes are real "user." attributes set on files of a temporary root.

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/operations/controllers/ClientTSXattrBackupManager.h"
#include "daemon/operations/controllers/TSXattrWrapper.h"
#include "daemon/operations/controllers/TimeMachineAttributes.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/operations/ManagerWorld.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::FixedAccountType;
using UploadRun = ClientTSXattrBackupManager::UploadRun;

// Copies byte by byte using the string's own length, so zeros and bytes above 0x7f survive: the
// four-character string made from r, a zero, g and 0xff becomes four bytes.
Value::Data bytes(const std::string& s) { return Value::Data(s.begin(), s.end()); }

// Uses the call that does not follow links and passes the size explicitly, so a value may be empty
// or hold zero bytes. Flags of 0 create the attribute or replace an existing one. A failed ASSERT
// leaves this helper but not the test that called it.
void setAttribute(const std::string& path, const std::string& name, const std::string& value) {
  ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
      << path << " " << name << ": " << std::strerror(errno);
}

// The marker for a file that cannot be read keeps it apart from an empty one: comparing the result
// with an empty string therefore also proves that the file exists.
std::string fileText(const std::string& path) {
  auto r = readWholeFile(path);
  return r.isOk() ? r.value() : "<missing>";
}

// A function that returns a value cannot use ASSERT, so a failed read is recorded with EXPECT and
// the test goes on with a default Value.
Value readList(const std::string& path) {
  auto r = readPlistFile(path);
  EXPECT_TRUE(r.isOk()) << path;
  return r.isOk() ? r.value() : Value();
}

// Keys come in the dictionary's own order, and the expected lists below rely on it being byte
// order: digits, then capitals, then small letters, as in 2026-12-01-101500, Latest, annasmac. A
// value that is no dictionary gives no keys.
std::vector<std::string> keysOf(const Value& dict) {
  std::vector<std::string> keys;
  if (dict.isDictionary()) {
    for (const auto& [k, v] : dict.dictionary()) keys.push_back(k);
  }
  return keys;
}

// Records every upload attempt and answers from a script (the last answer repeats).
// Answers one account type and records the accounts asked about.
class AskedAccountType final : public AccountTypeService {
 public:
  explicit AskedAccountType(std::int32_t t) : type(t) {}
  std::int32_t typeOfUser(const std::string& user) const override {
    asked.push_back(user);
    return type;
  }
  const std::int32_t type;
  // Mutable because typeOfUser is const yet has to note who was asked about.
  mutable std::vector<std::string> asked;
};

// Keeps a copy of each run together with the text its error file held on arrival. The mutex covers
// calls that may come from upload threads; all() returns a copy taken under the lock, while tests
// that read errorFileAtCall directly do so after waitForUploads.
class RecordingUpload final : public XattrListUploadService {
 public:
  explicit RecordingUpload(std::vector<std::int32_t> answers = {0}) : answers_(std::move(answers)) {}
  std::int32_t upload(const UploadRun& run) override {
    std::lock_guard<std::mutex> g(mu_);
    runs.push_back(run);
    // Must come before the write below, which would otherwise replace the text that this call is
    // meant to capture.
    errorFileAtCall.push_back(fileText(run.errorFile));
    // What an engine would leave behind; the next attempt must start empty.
    (void)writeFileAtomically(run.errorFile, "{\\rtf1 failure}");
    // The index stops at the last answer. With answers {1, 0}, call one uses index 0 and fails,
    // call two uses index 1 and succeeds, and a third would use min(2, 1) = 1 again. The answers
    // must not be empty, or size() - 1 would wrap around and the index would run past the end.
    const std::size_t i = std::min(runs.size() - 1, answers_.size() - 1);
    return answers_[i];
  }
  std::vector<UploadRun> all() {
    std::lock_guard<std::mutex> g(mu_);
    return runs;
  }

  std::mutex mu_;
  std::vector<UploadRun> runs;
  std::vector<std::string> errorFileAtCall;

 private:
  std::vector<std::int32_t> answers_;
};

// Each attempt answered by a function of the test.
class UploadBy final : public XattrListUploadService {
 public:
  // There is no lock here: a function that touches data shared between several uploads has to do
  // its own synchronising.
  explicit UploadBy(std::function<std::int32_t(const UploadRun&)> answer) : answer_(std::move(answer)) {}
  std::int32_t upload(const UploadRun& run) override { return answer_(run); }

 private:
  std::function<std::int32_t(const UploadRun&)> answer_;
};

// Leaving out the second argument gives the manager a null account type service; tests that check
// nicknames pass a real one.
ClientTSXattrBackupManager::Services uploadsBy(std::shared_ptr<XattrListUploadService> upload,
                                               std::shared_ptr<const AccountTypeService> types = nullptr) {
  return {std::move(upload), std::move(types)};
}

class XattrTest : public ::testing::Test {
 protected:
  // Tries one attribute on a probe file before each test. A file system without user attributes
  // skips the test, while another error fails it, so that a broken setup is not mistaken for a
  // missing feature.
  void SetUp() override {
    const std::string probe = root.at("probe");
    root.writeFile("probe", "");
    if (::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
      // Saved at once, because building the message below may make calls that change errno.
      const int error = errno;
      // The two codes are equal on Linux, but POSIX allows them to differ.
      if (error == ENOTSUP || error == EOPNOTSUPP) {
        GTEST_SKIP() << "the test file system refuses user extended attributes: " << std::strerror(error);
      }
      FAIL() << "setxattr: " << std::strerror(error);
    }
    fs::create_directories(out);
  }

  // A folder under the root, created.
  std::string folder(const std::string& relative) {
    // Creates missing parents and accepts a folder that is already there, so tests can name nested
    // paths in any order.
    fs::create_directories(root.at(relative));
    return root.at(relative);
  }

  test::TempRoot root;
  // Has to stay below root: members are initialised in declaration order, and this initialiser
  // calls root.at.
  std::string out = root.at("lists");
};

// ===== Reading attributes =====================================================

TEST_F(XattrTest, WrapperReadsNamesAndRawValues) {
  root.writeFile("f", "");
  const std::string f = root.at("f");
  const std::string big(3000, 'z');
  // The length of 4 is needed because the constructor taking only a literal would stop at the
  // embedded zero and keep just the r.
  setAttribute(f, "user.color", std::string("r\0g\xff", 4));
  setAttribute(f, "user.empty", "");
  setAttribute(f, "user.big", big);

  auto keys = TSXattrWrapper::allKeysAtPath(f, false);
  // The system promises no order for attribute names, so they are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"user.big", "user.color", "user.empty"}));
  EXPECT_EQ(TSXattrWrapper::dataForKey("user.color", f, false), bytes(std::string("r\0g\xff", 4)));
  // An empty value is a value, not a missing one.
  EXPECT_EQ(TSXattrWrapper::dataForKey("user.empty", f, false), Value::Data{});
  EXPECT_EQ(TSXattrWrapper::dataForKey("user.big", f, false), bytes(big));
  // An absent attribute gives nullopt, which callers can tell from the empty value of user.empty.
  EXPECT_EQ(TSXattrWrapper::dataForKey("user.none", f, false), std::nullopt);

  const Value all = TSXattrWrapper::allXattributes(f, false);
  EXPECT_EQ(all, Value(Value::Dictionary{{"user.big", Value(bytes(big))},
                                         {"user.color", Value(bytes(std::string("r\0g\xff", 4)))},
                                         {"user.empty", Value(Value::Data{})}}));
}

TEST_F(XattrTest, WrapperFollowsLinksOnlyWhenAsked) {
  root.writeFile("target", "");
  setAttribute(root.at("target"), "user.color", "blue");
  fs::create_symlink(root.at("target"), root.at("link"));

  // Linux does not allow user attributes on a symbolic link itself, so finding user.color here
  // could only mean that the link was followed.
  const Value own = TSXattrWrapper::allXattributes(root.at("link"), false);
  EXPECT_EQ(own.get("user.color"), nullptr);
  const Value followed = TSXattrWrapper::allXattributes(root.at("link"), true);
  ASSERT_NE(followed.get("user.color"), nullptr);
  EXPECT_EQ(followed.get("user.color")->data(), bytes("blue"));
}

TEST_F(XattrTest, WrapperSkipsNamesThatAreNotUtf8AndMissingPaths) {
  root.writeFile("f", "");
  const std::string f = root.at("f");
  setAttribute(f, "user.ok", "1");
  // The bytes 0xff and 0xfe never occur in UTF-8. Some file systems refuse such a name outright,
  // and then there is nothing to filter, so the test is skipped.
  if (::setxattr(f.c_str(), "user.\xff\xfe", "2", 1, 0) != 0) GTEST_SKIP() << "byte names refused";
  EXPECT_EQ(TSXattrWrapper::allKeysAtPath(f, false), std::vector<std::string>{"user.ok"});
  EXPECT_TRUE(TSXattrWrapper::allKeysAtPath(root.at("absent"), false).empty());
  // A path that does not exist yields an empty dictionary instead of an error, the same result as
  // for a file without attributes.
  EXPECT_EQ(TSXattrWrapper::allXattributes(root.at("absent"), false), Value::makeDictionary());
}

// ===== Attribute lists ========================================================

TEST_F(XattrTest, StoreWithTwoMachinesGivesOneListPerMachine) {
  // Builds two machine folders that share a snapshot name but differ in its attribute. If entries
  // of different machines were mixed, one value would overwrite the other.
  const std::string store = folder("TM/Backups.backupdb");
  const std::string a = folder("TM/Backups.backupdb/annasmac");
  const std::string aSnap = folder("TM/Backups.backupdb/annasmac/2026-12-01-101500");
  folder("TM/Backups.backupdb/annasmac/Latest");
  const std::string b = folder("TM/Backups.backupdb/officemac");
  const std::string bSnap = folder("TM/Backups.backupdb/officemac/2026-12-01-101500");
  setAttribute(a, "user.machine-uuid", "A-1");
  // The value starts with a zero byte, so code that treated it as a C string would store nothing.
  setAttribute(a, "user.machine-mac", std::string("\x00\x1c\x42\xff", 4));
  setAttribute(aSnap, "user.snapshot-type", "1");
  setAttribute(b, "user.machine-uuid", "B-2");
  setAttribute(bSnap, "user.snapshot-type", "2");

  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<RecordingUpload>()));
  manager.storeXattributesForTimeMachine(store, out);

  const Value listA = readList(out + "/.__annasmac.idxlist");
  // A list holds the machine folder itself and its direct children, all under bare names. The file
  // is called .__ plus the machine name plus .idxlist.
  EXPECT_EQ(keysOf(listA), (std::vector<std::string>{"2026-12-01-101500", "Latest", "annasmac"}));
  EXPECT_EQ(*listA.get("annasmac"), Value(Value::Dictionary{{"user.machine-mac", bytes(std::string("\x00\x1c\x42\xff", 4))},
                                                            {"user.machine-uuid", bytes("A-1")}}));
  EXPECT_EQ(*listA.get("2026-12-01-101500"), Value(Value::Dictionary{{"user.snapshot-type", bytes("1")}}));
  // Without attributes: an empty dictionary keeps the entry in the list.
  EXPECT_EQ(*listA.get("Latest"), Value::makeDictionary());

  // The same snapshot name under the other machine, under its bare name, with its own value.
  const Value listB = readList(out + "/.__officemac.idxlist");
  EXPECT_EQ(keysOf(listB), (std::vector<std::string>{"2026-12-01-101500", "officemac"}));
  EXPECT_EQ(*listB.get("2026-12-01-101500"), Value(Value::Dictionary{{"user.snapshot-type", bytes("2")}}));

  // Values are data items of an XML list.
  const std::string xml = fileText(out + "/.__officemac.idxlist");
  // Looks at the raw text, since the parsed Value no longer shows which format the file was
  // written in.
  EXPECT_NE(xml.find("<?xml"), std::string::npos);
  EXPECT_NE(xml.find("<key>user.machine-uuid</key>"), std::string::npos);
  EXPECT_NE(xml.find("<data>"), std::string::npos);
}

TEST_F(XattrTest, LinksInTheStoreAreNotFollowed) {
  const std::string elsewhere = folder("elsewhere");
  root.writeFile("elsewhere/secret", "");
  setAttribute(elsewhere, "user.color", "red");
  setAttribute(root.at("elsewhere/secret"), "user.color", "green");
  const std::string store = folder("Backups.backupdb");
  const std::string m = folder("Backups.backupdb/mac");
  setAttribute(m, "user.machine-uuid", "M");
  // Two kinds of link are covered: one inside a machine folder and one standing where a machine
  // folder would be. Following the first would bring in the green attribute; following the second
  // would bring in the red one and an entry named secret.
  fs::create_symlink(root.at("elsewhere/secret"), m + "/pointer");
  fs::create_symlink(elsewhere, store + "/linked");
  root.writeFile("Backups.backupdb/.DS_Store", "x");

  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<RecordingUpload>()));
  manager.storeXattributesForTimeMachine(store, out);

  const Value mac = readList(out + "/.__mac.idxlist");
  EXPECT_EQ(keysOf(mac), (std::vector<std::string>{"mac", "pointer"}));
  EXPECT_EQ(mac.get("pointer")->get("user.color"), nullptr);
  // A linked machine folder is listed as itself: its target's children stay out.
  const Value linked = readList(out + "/.__linked.idxlist");
  EXPECT_EQ(keysOf(linked), std::vector<std::string>{"linked"});
  EXPECT_EQ(linked.get("linked")->get("user.color"), nullptr);
  // A plain file of the store gets a list with only itself.
  EXPECT_EQ(keysOf(readList(out + "/.__.DS_Store.idxlist")), std::vector<std::string>{".DS_Store"});
}

// Giving a link to another owner needs root, hence the skip. The folder behind the link has a
// child, ROOTMACHINE, so following the link would produce a list named after it and the output
// folder would no longer be empty.
TEST_F(XattrTest, AStoreThatIsAUsersLinkToAnotherFolderGivesNoNameOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the link to a user";
  const std::string elsewhere = folder("rootonly");
  folder("rootonly/ROOTMACHINE");
  setAttribute(root.at("rootonly/ROOTMACHINE"), "user.secret", "s");
  folder("home");
  const std::string store = root.at("home/Backups.backupdb");
  fs::create_symlink(elsewhere, store);
  // lchown changes the owner of the link itself; chown would follow it and hand over the target
  // folder.
  ASSERT_EQ(::lchown(store.c_str(), 4242, 4242), 0);
  // A folder on the way swapped for a user's link leads nowhere either.
  folder("home2");
  fs::create_symlink(root.at("rootonly"), root.at("home2/TM"));
  ASSERT_EQ(::lchown(root.at("home2/TM").c_str(), 4242, 4242), 0);

  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<RecordingUpload>()));
  manager.storeXattributesForTimeMachine(store, out);
  manager.storeXattributesForTimeMachine(root.at("home2/TM/ROOTMACHINE"), out);
  EXPECT_TRUE(fs::is_empty(out)) << "lists were written for a folder behind a link";
}

TEST_F(XattrTest, TheStoreIsReadWithTheProfileUsersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user's rights";
  const std::string store = folder("locked/Backups.backupdb");
  folder("locked/Backups.backupdb/mac");
  // The folder above the store is closed to everyone but its owner, root, while the temporary root
  // is opened below. What stops user 4242 is therefore this folder and not the test's own
  // directory.
  ASSERT_EQ(::chmod(root.at("locked").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);

  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<RecordingUpload>()));
  TarselXattrBackupManaging::Connection c;
  // The reader is the account whose rights are used for reading the store. It has to be set
  // through setConnection before the attributes are stored.
  c.reader = AccountEntry{"alice", 4242, 4242, "", "", ""};
  manager.setConnection(c);
  manager.storeXattributesForTimeMachine(store, out);
  EXPECT_TRUE(fs::is_empty(out)) << "read what the user may not";

  manager.setConnection(TarselXattrBackupManaging::Connection{});  // root's own profile
  // The counterpart to the check above: without a reader, the same store and output folder do give
  // a list, so the empty result came from the user's rights and not from a store that has nothing
  // to list.
  manager.storeXattributesForTimeMachine(store, out);
  EXPECT_TRUE(fs::exists(out + "/.__mac.idxlist"));
}

TEST_F(XattrTest, AMachineNameWithALineBreakGetsNoListThatCouldSplitTheUploadList) {
  const std::string store = folder("Backups.backupdb");
  folder("Backups.backupdb/mac");
  // The upload list separates names by line breaks. A list file for this folder would be called
  // .__evil, a line break, then ...idxlist, and would read back as two entries, neither of which
  // names the real file. The folder is left out while its neighbour mac is still listed.
  folder("Backups.backupdb/evil\n..");
  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<RecordingUpload>()));
  manager.storeXattributesForTimeMachine(store, out);
  std::vector<std::string> lists;
  for (const auto& e : fs::directory_iterator(out)) lists.push_back(e.path().filename().string());
  EXPECT_EQ(lists, std::vector<std::string>{".__mac.idxlist"});
}

// ===== Upload list and attempts ===============================================

TEST_F(XattrTest, UploadListNamesOnlyTheAttributeLists) {
  // The decoys include the two files that the upload itself writes, source.txt and error.rtf, and
  // a name with .idxlist in the middle, which must not count as the ending.
  for (const auto* name : {".__annasmac.idxlist", ".__officemac.idxlist", "source.txt", "error.rtf", "notes.txt",
                           "old.idxlist.bak"}) {
    root.writeFile(std::string("lists/") + name, "x");
  }
  auto upload = std::make_shared<RecordingUpload>();
  ClientTSXattrBackupManager manager(uploadsBy(upload));
  manager.backupFile(out, "/annasmac/media/TM/Backups.backupdb");
  manager.waitForUploads();

  // Names are joined by a single line break with none after the last, and they carry no folder;
  // the run passes the folder separately.
  EXPECT_EQ(fileText(out + "/source.txt"), ".__annasmac.idxlist\n.__officemac.idxlist");
  const auto runs = upload->all();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].sourceFile, out + "/source.txt");
  EXPECT_EQ(runs[0].destinationPath, "/annasmac/media/TM/Backups.backupdb");
  EXPECT_EQ(runs[0].relativePath, out);
  // The base path ends in a slash while the relative path, naming the same folder, does not.
  EXPECT_EQ(runs[0].basePath, out + "/");
  EXPECT_EQ(runs[0].errorFile, out + "/error.rtf");
}

TEST_F(XattrTest, StoreThatCannotBeListedStillUploadsAnEmptyList) {
  // A store that cannot be read leaves no lists, but that does not cancel the upload: source.txt
  // is written empty and one attempt is still made.
  auto upload = std::make_shared<RecordingUpload>();
  ClientTSXattrBackupManager manager(uploadsBy(upload));
  manager.storeXattributesForTimeMachine(root.at("no/Backups.backupdb"), out);
  EXPECT_TRUE(fs::is_empty(out));
  manager.backupFile(out, "/annasmac/no/Backups.backupdb");
  manager.waitForUploads();
  EXPECT_EQ(fileText(out + "/source.txt"), "");
  EXPECT_EQ(upload->all().size(), 1u);
}

TEST_F(XattrTest, AttemptsStopAtTheFirstSuccessAndNeverPassFive) {
  struct Case {
    std::vector<std::int32_t> answers;
    std::size_t attempts;
  };
  // Anything but 0 is a failure, including 255 and -1. With {1, 1, 1, 1, 0} the fifth attempt
  // succeeds; with {1, 1, 1, 1, 1, 0} the fifth fails and the 0 in sixth place is never reached. A
  // single failing answer repeats until the limit.
  for (const auto& c : std::vector<Case>{
           {{0}, 1}, {{1, 0}, 2}, {{1, 1, 1, 1, 0}, 5}, {{1, 1, 1, 1, 1, 0}, 5}, {{255}, 5}, {{-1}, 5}}) {
    auto upload = std::make_shared<RecordingUpload>(c.answers);
    ClientTSXattrBackupManager manager(uploadsBy(upload));
    manager.backupFile(out, "/annasmac/TM/Backups.backupdb");
    manager.waitForUploads();
    const auto runs = upload->all();
    // An ASSERT, because the loop below indexes errorFileAtCall by attempt and a wrong count would
    // make that meaningless.
    ASSERT_EQ(runs.size(), c.attempts) << "first answer " << c.answers[0];
    for (std::size_t i = 0; i < runs.size(); ++i) {
      // Attempts are numbered from 1. The recorder leaves failure text behind after every call,
      // and all cases share one output folder, so the empty error file checked below also shows
      // that text from an earlier case is cleared.
      EXPECT_EQ(runs[i].attempt, static_cast<int>(i + 1));
      // Every attempt starts with an empty error file.
      EXPECT_EQ(upload->errorFileAtCall[i], "");
    }
  }
}

TEST_F(XattrTest, AThrowingUploadCountsAsAFailedAttempt) {
  // Declared before the manager because the lambda holds a reference to it and the manager may
  // still call that lambda while being destroyed. A plain int is enough: one upload runs, and the
  // count is read after waitForUploads.
  int calls = 0;
  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<UploadBy>([&](const UploadRun&) -> std::int32_t {
    // Calls one and two throw and call three returns 0, so the expected count is 3: an exception
    // uses up an attempt without ending the series.
    if (++calls < 3) throw std::runtime_error("engine could not start");
    return 0;
  })));
  manager.backupFile(out, "/annasmac/TM/Backups.backupdb");
  manager.waitForUploads();
  EXPECT_EQ(calls, 3);
}

TEST_F(XattrTest, NickNameIsTheFirstDestinationFolderForDeduplicatingAccounts) {
  struct Case {
    std::int32_t type;
    std::string destination;
    std::string nickName;
  };
  // Types 1 and 2 take the first folder of the destination, so /annasmac/media/TM/Backups.backupdb
  // gives annasmac; types 0 and 3 give an empty name. A destination without a slash has no such
  // folder and stays empty even for type 2.
  for (const auto& c : std::vector<Case>{{0, "/annasmac/media/TM/Backups.backupdb", ""},
                                         {1, "/annasmac/media/TM/Backups.backupdb", "annasmac"},
                                         {2, "/annasmac/media/TM/Backups.backupdb", "annasmac"},
                                         {2, "/annasmac", "annasmac"},
                                         {2, "nofolder", ""},
                                         {3, "/annasmac/media/TM/Backups.backupdb", ""}}) {
    auto upload = std::make_shared<RecordingUpload>();
    auto types = std::make_shared<AskedAccountType>(c.type);
    const auto& asked = types->asked;
    ClientTSXattrBackupManager manager(uploadsBy(upload, types));
    manager.SetUserName("alice");
    manager.backupFile(out, c.destination);
    manager.waitForUploads();
    ASSERT_EQ(upload->all().size(), 1u);
    EXPECT_EQ(upload->all()[0].nickName, c.nickName) << c.type << " " << c.destination;
    // Exactly one question about the user set beforehand: the type is not looked up again.
    EXPECT_EQ(asked, std::vector<std::string>{"alice"});
  }
}

TEST_F(XattrTest, SettingsReachTheUploadAsSetWhenItStarted) {
  auto upload = std::make_shared<RecordingUpload>();
  ClientTSXattrBackupManager manager(uploadsBy(upload, std::make_shared<FixedAccountType>(1)));
  // Every text setting gets a different value, so two fields swapped on their way to the upload
  // would show up below.
  manager.SetUserName("alice");
  manager.SetPassword("EncodedPasswordSecret");
  manager.SetServerIP("backup.example");
  manager.setNewServerIP("127.0.0.1");
  manager.SetPortStr("--port=443");
  manager.SetExecutorPath("/opt/engine");
  manager.SetVexloUser(true);
  manager.SetDefaultKeyFlag(true);
  manager.SetPrivateKeyPath("pvtkey");
  manager.setMIsLocalBackup(true);
  manager.setDeviceID("dev-7");
  manager.backupFile(out, "/annasmac/TM/Backups.backupdb");
  manager.waitForUploads();
  // Changed after the upload has ended: the recorded run must still say alice, which it could not
  // if it shared the manager's live settings.
  manager.SetUserName("someone-else");

  ASSERT_EQ(upload->all().size(), 1u);
  const auto c = upload->all()[0].connection;
  EXPECT_EQ(c.userName, "alice");
  EXPECT_EQ(c.password, "EncodedPasswordSecret");
  EXPECT_EQ(c.serverIP, "backup.example");
  EXPECT_EQ(c.newServerIP, "127.0.0.1");
  EXPECT_EQ(c.port, "--port=443");
  EXPECT_EQ(c.executorPath, "/opt/engine");
  EXPECT_TRUE(c.isVexloUser);
  EXPECT_TRUE(c.isDefaultKey);
  EXPECT_EQ(c.privateKeyPath, "pvtkey");
  EXPECT_TRUE(c.isLocalBackup);
  EXPECT_EQ(c.deviceID, "dev-7");
}

TEST_F(XattrTest, FailedUploadsAreTracedWithoutSecrets) {
  fs::create_directories(root.at("var/lib/tarsel/logs"));
  // Every attempt answers 1, so the upload runs out of attempts and the failure gets traced.
  ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<UploadBy>([](const UploadRun&) { return 1; }),
                                               std::make_shared<FixedAccountType>(0)));
  manager.SetUserName("alice");
  manager.SetPassword("EncodedPasswordSecret");
  manager.SetPrivateKeyPath("PrivateKeySecret");
  manager.backupFile(out, "/annasmac/TM/Backups.backupdb");
  manager.waitForUploads();
  MVBackupProgressLogger::progressLogger().logDaemonTrace(std::string("end of test"), true);

  const std::string trace = fileText(root.at("var/lib/tarsel/logs/DaemonTrace.log"));
  // This check gives the two below their meaning: neither secret would be found in a missing or
  // empty trace either.
  EXPECT_NE(trace.find("were not uploaded to (/annasmac/TM/Backups.backupdb)"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("EncodedPasswordSecret"), std::string::npos);
  EXPECT_EQ(trace.find("PrivateKeySecret"), std::string::npos);
}

TEST_F(XattrTest, DestroyingTheManagerWaitsForRunningUploads) {
  // Atomic because two uploads may count at the same time, and shared so that the count outlives
  // the manager and its upload service.
  auto calls = std::make_shared<std::atomic<int>>(0);
  {
    ClientTSXattrBackupManager manager(uploadsBy(std::make_shared<UploadBy>([calls](const UploadRun&) {
      std::this_thread::yield();
      ++*calls;
      return 1;
    })));
    // A separate folder, since each upload writes its source.txt and error.rtf under fixed names
    // inside its list folder and two uploads in one folder would overwrite each other's.
    const std::string second = folder("lists2");
    manager.backupFile(out, "/annasmac/A/Backups.backupdb");
    // There is no waitForUploads here on purpose of the check: the manager is destroyed at the end
    // of this block, and the full count afterwards shows that its destructor waited for both
    // uploads.
    manager.backupFile(second, "/annasmac/B/Backups.backupdb");
  }
  EXPECT_EQ(calls->load(), 2 * ClientTSXattrBackupManager::kUploadAttempts);
}

// ===== The operation manager's hand-over ======================================

TEST_F(XattrTest, OperationManagerSavesAndUploadsEachStoreOfTheBackupSet) {
  // This world has a temporary root of its own, so the paths below are built from w.root and not
  // from the fixture's root.
  test::ManagerWorld w(1);
  // A drive holding a store, and a folder below a store elsewhere in the set.
  const std::string drive = w.root.at("media/anna/TMDrive");
  fs::create_directories(drive + "/Backups.backupdb/annasmac/2026-12-01-101500");
  setAttribute(drive + "/Backups.backupdb/annasmac", "user.machine-uuid", "A-1");
  const std::string other = w.root.at("home/anna/Old/Backups.backupdb");
  fs::create_directories(other + "/officemac/2026-11-30-090000");
  setAttribute(other + "/officemac/2026-11-30-090000", "user.snapshot-type", "2");
  // Makes TMDrive's surroundings count as mounted volumes; the drive is selected as a whole and
  // its store has to be found inside it.
  w.mounts.roots = {w.root.at("media")};
  w.user->setDeviceID("dev-7");
  w.writeBackupSet({w.home() + "/Documents"});

  auto upload = std::make_shared<RecordingUpload>();
  auto xattr = std::make_shared<ClientTSXattrBackupManager>(
      uploadsBy(upload, std::make_shared<test::RegistryAccountType>(w.registry)));
  w.attributeBackupManager = xattr;
  auto manager = w.makeManager();
  manager->setOperationDataWithDetails(test::request());
  // Documents has no store, the drive stands for the store it holds, and the third entry lies two
  // levels below its store. Both stores are uploaded whole, whichever form the entry took.
  w.data->setOperationSet({w.home() + "/Documents", drive, other + "/officemac/2026-11-30-090000"});

  manager->initiateTimeMachineBackup();
  // Uploads may still be running when the call above returns, so the recorder is read after this
  // wait.
  xattr->waitForUploads();

  const std::string staging = manager->filePathManager().pathForApplicationFile(59) + "/TimeMachine/";
  EXPECT_EQ(fileText(staging + "1/source.txt"), ".__annasmac.idxlist");
  // Folder names grow by appending the store's number to the previous name: the first is 1 and the
  // second is 1 followed by 2, so 12.
  EXPECT_EQ(fileText(staging + "12/source.txt"), ".__officemac.idxlist");
  const Value first = readList(staging + "1/.__annasmac.idxlist");
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"2026-12-01-101500", "annasmac"}));
  EXPECT_EQ(first.get("annasmac")->get("user.machine-uuid")->data(), bytes("A-1"));
  const Value second = readList(staging + "12/.__officemac.idxlist");
  EXPECT_EQ(second.get("2026-11-30-090000")->get("user.snapshot-type")->data(), bytes("2"));

  auto runs = upload->all();
  ASSERT_EQ(runs.size(), 2u);
  // The two uploads may arrive in either order. Sorting by list folder fixes it, as a path ending
  // in 1 is a prefix of the one ending in 12 and sorts first.
  std::sort(runs.begin(), runs.end(), [](const UploadRun& x, const UploadRun& y) { return x.relativePath < y.relativePath; });
  EXPECT_EQ(runs[0].relativePath, staging + "1");
  // The destination is the machine's folder followed by the store's full local path, whose leading
  // slash serves as the separator.
  EXPECT_EQ(runs[0].destinationPath, "/annasmac" + drive + "/Backups.backupdb");
  EXPECT_EQ(runs[1].relativePath, staging + "12");
  EXPECT_EQ(runs[1].destinationPath, "/annasmac" + other);
  for (const auto& run : runs) {
    EXPECT_EQ(run.nickName, "annasmac");
    EXPECT_EQ(run.connection.userName, "alice");
    EXPECT_EQ(run.connection.password, "EncodedPasswordSecret");
    EXPECT_EQ(run.connection.serverIP, "backup.example");
    EXPECT_EQ(run.connection.port, "--port=443");
    EXPECT_EQ(run.connection.deviceID, "dev-7");
    EXPECT_FALSE(run.connection.isLocalBackup);
  }
}

// ===== The walk every caller shares ==========================================

TEST_F(XattrTest, TimeMachineFolderOfAnEntry) {
  // TM and Plain differ in that TM holds a store on disk, which decides the answer for a whole
  // volume. The paths under /home are not created here: for those the name within the path is
  // enough.
  const std::string volumes = folder("media");
  folder("media/TM/Backups.backupdb/mac/2024-01-01-120000");
  folder("media/Plain");
  // An expected nullopt means that the entry belongs to no store. Only a complete path component
  // counts, so a longer name containing Backups.backupdb does not match. One entry is relative:
  // going upwards from it never meets the root slash, and the search must still end.
  struct Case {
    std::string entry;
    std::optional<std::string> expected;
  } cases[] = {
      // A volume selected as a whole stands for its store.
      {volumes + "/TM", volumes + "/TM/Backups.backupdb"},
      // A path inside a store is reduced to the store.
      {volumes + "/TM/Backups.backupdb/mac/2024-01-01-120000", volumes + "/TM/Backups.backupdb"},
      {"/home/anna/Old/Backups.backupdb", "/home/anna/Old/Backups.backupdb"},
      // A volume without a store, and a path that is no volume.
      {volumes + "/Plain", std::nullopt},
      {"/home/anna/Documents", std::nullopt},
      // The name only inside longer names: the upward walk ends at the root.
      {"/home/anna/My Backups.backupdb copy/x", std::nullopt},
      {"/Backups.backupdbX", std::nullopt},
      {"Backups.backupdb-old/a", std::nullopt},
      {"/Backups.backupdb", "/Backups.backupdb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(time_machine_attributes::timeMachineFolderOf(c.entry, {volumes}), c.expected) << c.entry;
}

TEST_F(XattrTest, WalkHandsEachStoreItsListsAndUpload) {
  // Despite its name, this variable holds a snapshot folder two levels below the store; the walk
  // has to reduce it to Backups.backupdb.
  const std::string store = folder("home/anna/Old/Backups.backupdb/officemac/2026-11-30-090000");
  setAttribute(store, "user.snapshot-type", "2");
  setAttribute(root.at("home/anna/Old/Backups.backupdb/officemac"), "user.machine-uuid", "B-2");
  const std::string second = folder("home/anna/Other/Backups.backupdb/laptop");
  setAttribute(second, "user.machine-uuid", "C-3");
  const std::string listRoot = root.at("var/lib/tarsel/users/anna") + "/TimeMachine/";
  folder("var/lib/tarsel/users/anna/TimeMachine/stale");

  auto upload = std::make_shared<RecordingUpload>();
  ClientTSXattrBackupManager xattr(uploadsBy(upload, std::make_shared<FixedAccountType>(0)));
  time_machine_attributes::Walk walk;
  walk.listRoot = listRoot;
  // Entries one and three belong to no store, the latter because its name merely contains the
  // store name.
  walk.backupSet = {root.at("home/anna/Documents"), store, root.at("home/anna/Not Backups.backupdb2"),
                    root.at("home/anna/Other/Backups.backupdb")};
  // A plain pointer: the manager has to live at least as long as the walk uses it.
  walk.manager = &xattr;
  TarselXattrBackupManaging::Connection c;
  c.userName = "anna";
  c.password = "EncodedPasswordSecret";
  c.serverIP = "backup.example";
  c.port = "--port=443";
  walk.connection = c;
  // Called with the path of the store, not with the entry from the backup set, as the destinations
  // checked below show.
  walk.destination = [](const std::string& tm) { return "/annasmac" + tm; };

  const auto handed = time_machine_attributes::backupXattributes(walk);
  xattr.waitForUploads();

  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].timeMachineFolder, root.at("home/anna/Old/Backups.backupdb"));
  EXPECT_EQ(handed[0].listFolder, listRoot + "1");
  // The second store is the fourth entry, yet its folder is 12 and not 14: stores are numbered as
  // they are found, and entries without one use up no number.
  EXPECT_EQ(handed[1].listFolder, listRoot + "12");
  // The list root was made again: what an earlier call left is gone.
  EXPECT_FALSE(fs::exists(listRoot + "stale"));
  // The mask drops the set-ID and sticky bits, leaving the nine access bits. They must be exactly
  // 0700, so no other user can open the folder holding the attribute values.
  EXPECT_EQ(fs::status(listRoot).permissions() & fs::perms::all, fs::perms::owner_all);

  EXPECT_EQ(fileText(listRoot + "1/source.txt"), ".__officemac.idxlist");
  const Value first = readList(listRoot + "1/.__officemac.idxlist");
  EXPECT_EQ(first.get("officemac")->get("user.machine-uuid")->data(), bytes("B-2"));
  EXPECT_EQ(first.get("2026-11-30-090000")->get("user.snapshot-type")->data(), bytes("2"));
  const Value other = readList(listRoot + "12/.__laptop.idxlist");
  EXPECT_EQ(other.get("laptop")->get("user.machine-uuid")->data(), bytes("C-3"));

  auto runs = upload->all();
  ASSERT_EQ(runs.size(), 2u);
  std::sort(runs.begin(), runs.end(), [](const UploadRun& x, const UploadRun& y) { return x.relativePath < y.relativePath; });
  EXPECT_EQ(runs[0].relativePath, listRoot + "1");
  EXPECT_EQ(runs[0].destinationPath, "/annasmac" + root.at("home/anna/Old/Backups.backupdb"));
  EXPECT_EQ(runs[1].destinationPath, "/annasmac" + root.at("home/anna/Other/Backups.backupdb"));
  for (const auto& run : runs) {
    EXPECT_EQ(run.connection.userName, "anna");
    EXPECT_EQ(run.connection.password, "EncodedPasswordSecret");
  }
}

TEST_F(XattrTest, WalkWithoutStoresStillMakesTheListRootAgain) {
  const std::string listRoot = root.at("state") + "/TimeMachine/";
  // The leftover folder has the name that the first store would get, so without a fresh list root
  // it could pass for the result of this call.
  folder("state/TimeMachine/1");
  auto upload = std::make_shared<RecordingUpload>();
  ClientTSXattrBackupManager xattr(uploadsBy(upload));
  time_machine_attributes::Walk walk;
  walk.listRoot = listRoot;
  walk.backupSet = {root.at("home/anna/Documents")};
  walk.manager = &xattr;
  walk.destination = [](const std::string& tm) { return tm; };
  // With no store in the set nothing is handed over, and the check at the end confirms that no
  // upload is started. This differs from a store that cannot be read, which is still uploaded with
  // an empty list.
  EXPECT_TRUE(time_machine_attributes::backupXattributes(walk).empty());
  xattr.waitForUploads();
  EXPECT_TRUE(fs::is_directory(listRoot));
  EXPECT_FALSE(fs::exists(listRoot + "1"));
  EXPECT_TRUE(upload->all().empty());
}

}  // namespace
}  // namespace tarsel
