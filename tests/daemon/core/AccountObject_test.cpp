// The shared account object filled from a profile's login details, the
// account's stored private key (plain and encoded), and the short-lived key
// file handed to the engine: real files in a temporary root, virtual time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "foundation/users/AccountFiles.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Plist.h"
#include "tests/daemon/core/ControllerHarness.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ControllerHarness;
using test::dict;

constexpr const char* kAccount = "alice@x.com";

// Encodes text the way the stored secrets are kept. The expected values in the tests are plain
// text, so a check passes only if the reader under test undoes this encoding.
std::string scrambled(const std::string& text) { return MervoExtension::encryptedString(text); }

// Fixture around one controller that runs over the harness's temporary root and virtual clock. The
// helpers lay out the files a request would find there; the tests then call the controller and
// look at its result, its run state, its trace and the disk.
class AccountObjectTest : public ::testing::Test {
 protected:
  AccountObjectTest() {
    // The storage server port of alice's last sign-in.
    writePlist("home/alice/.local/share/tarsel/LastUserLoginDetails.plist", dict({{"vexlosrvrport", Value("8443")}}));
  }

  // Makes the parent folders first, so a test can name a file in a home that does not exist yet.
  // ASSERT_ macros need a void function, which is why the constructor writes through this helper;
  // a failure leaves the helper but does not stop its caller.
  void writePlist(const std::string& relative, const Value& value) {
    fs::create_directories(fs::path(h.root.at(relative)).parent_path());
    ASSERT_TRUE(writePlistFile(h.root.at(relative), value).isOk());
  }
  void writeLoginDetails(const std::string& profile, const Value& details) {
    writePlist("home/" + profile + "/.local/share/tarsel/" + kAccount + "/LoginDetails.plist", details);
  }
  // The account's stored key, scrambled as it is kept; `encoded`: the encoded
  // variant, with its marker file.
  void storeKey(const std::string& key, bool encoded) {
    // The two variants differ just in the ENCL suffix, so storing the encoded key leaves a plain
    // one beside it untouched.
    const std::string name = std::string(MVUtility::kPrivateKeyFileName) + (encoded ? "ENCL" : "");
    // The key lies in var/lib/tarsel/<account>, not in the users/<account> folder that keyFolder()
    // names. Storing a plain key therefore does not create the session key folder, and some tests
    // rely on its absence.
    h.root.writeFile(std::string("var/lib/tarsel/") + kAccount + "/" + name, scrambled(key));
    // The marker is empty because its presence is what counts. It sits below users/<account>, so
    // storing an encoded key does bring keyFolder() into being.
    if (encoded) h.root.writeFile(std::string("var/lib/tarsel/users/") + kAccount + "/keys/EncKeyENCL", "");
  }
  // The account's storage-service marker: present for an account the
  // transfer engine serves, absent for an older rsync-protocol account.
  void markStorageService(bool on) {
    // This path comes from AccountFiles rather than from h.root, so it is checked for being empty
    // before folders and a file are made from it.
    const std::string marker = AccountFiles::vexloUserDetailsPath(kAccount);
    ASSERT_FALSE(marker.empty());
    if (on) {
      fs::create_directories(fs::path(marker).parent_path());
      std::ofstream(marker) << "";
    } else {
      // Removing a file that is not there is no error for fs::remove, so switching off works
      // whether or not the marker was ever set.
      fs::remove(marker);
    }
  }
  // Where the session key file is expected for the account, as an absolute path inside the
  // temporary root.
  std::string keyFolder() const { return h.root.at(std::string("var/lib/tarsel/users/") + kAccount); }
  // The time part of a session key file name, in local time and taken from the harness's clock.
  // That clock moves when a test advances it, so repeated calls give the same text and a name can
  // be predicted exactly.
  std::string stamp() const {
    const std::time_t t = std::chrono::system_clock::to_time_t(h.clock.now());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // The form takes 19 characters plus the terminator, so 32 bytes are enough; strftime returns
    // the length without the terminator, which becomes the string's length.
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm));
  }

  // Built anew for each test, so files, run state and trace do not carry over from one test to the
  // next.
  ControllerHarness h;
};

// Every field a user object can get, set to a mark so an untouched field shows.
void markAll(User& u) {
  u.setUserName("old-name");
  u.setPassword("old-password");
  u.setEncodedPwd("old-epassword");
  u.setEncodedPvtKey("old-epvtkey");
  u.setPort("old-port");
  u.setVexloServerIP("old-server");
  u.setPrivateKey("old-pvtkey");
}

// What a user object holds after a call, in the order that fieldsOf and the case tables fill it.
// All members are strings, so a swapped pair would still compile and show up just as a wrong
// comparison.
struct Fields {
  std::string name, password, encodedPassword, encodedKey, port, server, privateKey;
};

Fields fieldsOf(const User& u) {
  return {u.UserName(), u.Password(), u.EncodedPwd(), u.EncodedPrivKey(), u.Port(), u.VexloServerIP(), u.PrivateKey()};
}

// Crosses the storage-service marker with full and bare login details. A member the details lack
// must keep its mark: the bare details have no pvtkey, so old-pvtkey stays. The older account also
// keeps its marks for the encoded members even when the details carry them.
TEST_F(AccountObjectTest, LoginDetailsFillTheAccountObject) {
  // The stored key is there in all four cases. With full details the result is still "encoded
  // key", so the details outrank it, and the older account's old-epvtkey shows that the stored key
  // is not used there.
  storeKey("stored key", false);
  // EPassword and encpvtkey are written encoded and expected back as plain text, while pvtkey is
  // passed on as it stands.
  const Value full = dict({{"Username", Value(kAccount)},
                           {"Password", Value("pw")},
                           {"TarselPassword", Value("tarsel-pw")},
                           {"EPassword", Value(scrambled("encoded pw"))},
                           {"encpvtkey", Value(scrambled("encoded key"))},
                           {"serverName", Value("srv1.example")},
                           {"pvtkey", Value("my key")}});
  // A different server name from the full details, so a result left over from the previous case
  // cannot pass.
  const Value bare = dict({{"Username", Value(kAccount)},
                           {"Password", Value("pw")},
                           {"TarselPassword", Value("tarsel-pw")},
                           {"serverName", Value("srv2.example")}});
  struct Case {
    const char* what;
    bool storageService;
    Value details;
    Fields expected;
  } cases[] = {
      {"storage service, all members", true, full,
       {kAccount, "pw", "encoded pw", "encoded key", "--port=8443", "srv1.example", "my key"}},
      {"storage service, no encoded members: the stored key", true, bare,
       {kAccount, "pw", "old-epassword", "stored key", "--port=8443", "srv2.example", "old-pvtkey"}},
      {"older account: its own password and fixed port", false, full,
       {kAccount, "tarsel-pw", "old-epassword", "old-epvtkey", "--port=65368", "srv1.example", "my key"}},
      {"older account, bare", false, bare,
       {kAccount, "tarsel-pw", "old-epassword", "old-epvtkey", "--port=65368", "srv2.example", "old-pvtkey"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeLoginDetails("alice", c.details);
    markStorageService(c.storageService);
    // The daemon-wide flag (kept by the heartbeat for one account) says the
    // opposite: the account's own marker decides.
    h.controller->runState().setStorageServiceUser(!c.storageService);
    // A fresh object with all marks set again for each case; reusing one would let values filled
    // by an earlier case hide a field that was not written.
    User u;
    markAll(u);
    h.controller->buildUserObject(kAccount, "alice", u);
    const Fields got = fieldsOf(u);
    EXPECT_EQ(got.name, c.expected.name);
    EXPECT_EQ(got.password, c.expected.password);
    EXPECT_EQ(got.encodedPassword, c.expected.encodedPassword);
    EXPECT_EQ(got.encodedKey, c.expected.encodedKey);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.server, c.expected.server);
    EXPECT_EQ(got.privateKey, c.expected.privateKey);
  }
}

// The port is the one recorded at the sign-in of the profile the request
// names, whoever else runs an operation: never the fallback 443 because no
// operation profile was set, nor another profile's port.
TEST_F(AccountObjectTest, StorageServicePortIsTheOneOfTheRequestsOwnProfile) {
  // Without the marker the account would count as an older one and get its fixed port, whatever
  // the profiles recorded.
  markStorageService(true);
  // Alice's 8443 comes from the fixture's constructor. Both profiles use the same account, so the
  // profile alone can tell the two ports apart.
  writePlist("home/bob/.local/share/tarsel/LastUserLoginDetails.plist", dict({{"vexlosrvrport", Value("9443")}}));
  writeLoginDetails("alice", dict({{"Username", Value(kAccount)}}));
  writeLoginDetails("bob", dict({{"Username", Value(kAccount)}}));
  struct Case {
    const char* operationProfile;
    const char* requestProfile;
    const char* port;
  } cases[] = {
      {"", "alice", "--port=8443"},
      {"", "bob", "--port=9443"},
      {"bob", "alice", "--port=8443"},
      {"alice", "bob", "--port=9443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requestProfile) + " while " + c.operationProfile + " runs");
    // Set to nothing or to the other profile, so a port looked up through the running operation
    // would differ from the expected one in all four cases.
    h.controller->setCurrentDaemonOperationProfile(c.operationProfile);
    User u;
    h.controller->buildUserObject(kAccount, std::string(c.requestProfile), u);
    EXPECT_EQ(u.Port(), c.port);
  }
}

// The same account has login details in two homes with different servers, so the server name tells
// which home was read. The text "None" and an absent profile both lead to alice, the harness's
// console user.
TEST_F(AccountObjectTest, NoneOrNoProfileMeansTheConsoleUser) {
  writeLoginDetails("alice", dict({{"Username", Value(kAccount)}, {"serverName", Value("console.example")}}));
  writeLoginDetails("bob", dict({{"Username", Value(kAccount)}, {"serverName", Value("bob.example")}}));
  for (const std::optional<std::string>& profile : {std::optional<std::string>("None"), std::optional<std::string>()}) {
    User u;
    h.controller->buildUserObject(kAccount, profile, u);
    EXPECT_EQ(u.VexloServerIP(), "console.example");
  }
  // The counterpart: a profile that is named must win over the console user.
  User u;
  h.controller->buildUserObject(kAccount, "bob", u);
  EXPECT_EQ(u.VexloServerIP(), "bob.example");
}

TEST_F(AccountObjectTest, MissingOrUnreachableLoginDetailsLeaveTheObjectUntouched) {
  writeLoginDetails("alice", dict({{"Username", Value(kAccount)}}));
  // A link in the user's home is not followed to a file elsewhere.
  const std::string elsewhere = h.root.at("tmp/other.plist");
  fs::create_directories(h.root.at("tmp"));
  // The target is a well-formed plist with a user name, so following the link would put "intruder"
  // in the object instead of failing for some other reason.
  ASSERT_TRUE(writePlistFile(elsewhere, dict({{"Username", Value("intruder")}})).isOk());
  const std::string linked = h.root.at("home/bob/.local/share/tarsel/") + kAccount + "/LoginDetails.plist";
  fs::create_directories(fs::path(linked).parent_path());
  // Bob's folders are real and just the last component is a link, so a check of the folders alone
  // would not notice it.
  fs::create_symlink(elsewhere, linked);
  h.root.writeFile("home/alice/.local/share/tarsel/broken@x.com/LoginDetails.plist", "not a plist");
  struct Case {
    const char* what;
    std::string user;
    std::optional<std::string> profile;
  } cases[] = {
      {"no login details for the account", "nobody@x.com", "alice"},
      {"profile without a home folder", kAccount, "carol"},
      {"account name that is not one path component", "../alice", "alice"},
      {"login details reached through a link", kAccount, "bob"},
      {"login details that do not parse", "broken@x.com", "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    User u;
    // The marks turn "untouched" into something testable: an object that was cleared on failure
    // would fail the checks just like one that was filled.
    markAll(u);
    h.controller->buildUserObject(c.user, c.profile, u);
    EXPECT_EQ(u.UserName(), "old-name");
    EXPECT_EQ(u.Password(), "old-password");
    EXPECT_EQ(u.Port(), "old-port");
    EXPECT_EQ(u.VexloServerIP(), "old-server");
  }
}

// One sequence in which each step builds on the files the previous one left. The lookup returns
// the key and also records in the run state which variant it looked for, so both are checked after
// each call.
TEST_F(AccountObjectTest, StoredKeyPlainOrEncodedVariant) {
  EXPECT_EQ(h.controller->privateKeyValueForUser(kAccount), "") << "no stored key";
  EXPECT_FALSE(h.controller->runState().privateKeyEncoded());

  storeKey("plain key", false);
  EXPECT_EQ(h.controller->privateKeyValueForUser(kAccount), "plain key");
  EXPECT_FALSE(h.controller->runState().privateKeyEncoded());

  // The marker switches to the encoded file, even though the plain one stays.
  storeKey("encoded key", true);
  EXPECT_EQ(h.controller->privateKeyValueForUser(kAccount), "encoded key");
  EXPECT_TRUE(h.controller->runState().privateKeyEncoded());

  // Marker without an encoded file: no key, and still the encoded variant.
  fs::remove(h.root.at(std::string("var/lib/tarsel/") + kAccount + "/" + std::string(MVUtility::kPrivateKeyFileName) +
                       "ENCL"));
  EXPECT_EQ(h.controller->privateKeyValueForUser(kAccount), "");
  EXPECT_TRUE(h.controller->runState().privateKeyEncoded());

  // The previous step left the flag true, so false here shows that a refused account name resets
  // it rather than keeping the answer for another account.
  EXPECT_EQ(h.controller->privateKeyValueForUser("../" + std::string(kAccount)), "");
  EXPECT_FALSE(h.controller->runState().privateKeyEncoded());
}

TEST_F(AccountObjectTest, SessionKeyFileIsRootsAlone) {
  storeKey("secret key text", false);
  // The folder must not exist yet, or the mode checked further down would be the one it already
  // had instead of the one given by the call.
  ASSERT_FALSE(fs::exists(keyFolder()));
  const std::string path = h.controller->pvtKeySessionFileForUser(kAccount);
  EXPECT_EQ(path, keyFolder() + "/" + stamp() + "_k.txt");
  EXPECT_FALSE(h.controller->runState().privateKeyEncoded());
  struct stat st {};
  // lstat does not follow links, so a link at this path would fail the regular-file check below.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
  // read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // readFile takes a path relative to the root, so the root's own prefix is cut off the absolute
  // path first.
  EXPECT_EQ(h.root.readFile(path.substr(h.root.path().size())), "secret key text");
  // The folder it had to make is root's alone.
  ASSERT_EQ(::lstat(keyFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the key file is left in the folder.
  std::size_t entries = 0;
  // Counts whatever is not the key file itself; a temporary file left from writing it would make
  // this 1.
  for (const auto& e : fs::directory_iterator(keyFolder())) entries += e.path() == path ? 0 : 1;
  EXPECT_EQ(entries, 0u);
  // The key's text must not reach the log on the successful path either.
  EXPECT_EQ(h.trace().find("secret key text"), std::string::npos);
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(path));
  EXPECT_FALSE(fs::exists(path));

  // The encoded variant once its marker is there.
  storeKey("encoded key text", true);
  const std::string encoded = h.controller->pvtKeySessionFileForUser(kAccount);
  ASSERT_FALSE(encoded.empty());
  EXPECT_TRUE(h.controller->runState().privateKeyEncoded());
  EXPECT_EQ(h.root.readFile(encoded.substr(h.root.path().size())), "encoded key text");
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(encoded));
}

// The clock stands still between the three calls, so they all get the same stamp. The first name
// has no number and the following ones count from -2, which keeps callers within one second from
// overwriting or deleting each other's file.
TEST_F(AccountObjectTest, SessionKeyFilesOfOneSecondDoNotShareAName) {
  storeKey("k", false);
  const std::string first = h.controller->pvtKeySessionFileForUser(kAccount);
  const std::string second = h.controller->pvtKeySessionFileForUser(kAccount);
  const std::string third = h.controller->pvtKeySessionFileForUser(kAccount);
  EXPECT_EQ(first, keyFolder() + "/" + stamp() + "_k.txt");
  EXPECT_EQ(second, keyFolder() + "/" + stamp() + "-2_k.txt");
  EXPECT_EQ(third, keyFolder() + "/" + stamp() + "-3_k.txt");
  // The first caller is done: the others' files stay.
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(first));
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(third));
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(second));
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(third));
  // One second later the stamp itself differs, so the name is back to the form without a number.
  h.clock.advance(1s);
  EXPECT_EQ(h.controller->pvtKeySessionFileForUser(kAccount), keyFolder() + "/" + stamp() + "_k.txt");
}

TEST_F(AccountObjectTest, SessionKeyFileRefusedInAFolderOthersCanReach) {
  storeKey("secret key text", false);
  // A link in place of the folder.
  fs::create_directories(h.root.at("tmp/open"));
  // Just the parent is made, because the link has to take the place of the folder itself.
  fs::create_directories(fs::path(keyFolder()).parent_path());
  fs::create_directory_symlink(h.root.at("tmp/open"), keyFolder());
  EXPECT_EQ(h.controller->pvtKeySessionFileForUser(kAccount), "");
  EXPECT_TRUE(h.traceHas("No private key file made: the folder " + keyFolder() + " is a link"));
  // Refusing is not enough: nothing may have been written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(h.root.at("tmp/open")));
  // This removes the link and not its target, so the loop below can create a real folder under the
  // same name.
  fs::remove(keyFolder());

  // A folder group or others may write.
  for (const mode_t mode : {0775, 0757, 0777}) {
    SCOPED_TRACE(mode);
    fs::create_directories(keyFolder());
    // The mode is set by chmod because create_directories is subject to the umask and leaves a
    // folder that exists as it is. 0775 lets the group write, 0757 lets others write, and 0777
    // both.
    ASSERT_EQ(::chmod(keyFolder().c_str(), mode), 0);
    EXPECT_EQ(h.controller->pvtKeySessionFileForUser(kAccount), "");
    EXPECT_TRUE(fs::is_empty(keyFolder()));
  }
  EXPECT_TRUE(h.traceHas("is writable by others"));

  // An existing folder others may only read is the daemon's own.
  ASSERT_EQ(::chmod(keyFolder().c_str(), 0755), 0);
  // With 0755 nobody but the owner can add or replace entries, and the key file has its own 0600
  // mode, so being listed by others is acceptable.
  EXPECT_NE(h.controller->pvtKeySessionFileForUser(kAccount), "");
  EXPECT_EQ(h.trace().find("secret key text"), std::string::npos);
}

// The key is looked up before anything is created, so a failed request leaves no empty folder
// behind.
TEST_F(AccountObjectTest, NoSessionKeyFileWithoutAStoredKey) {
  EXPECT_EQ(h.controller->pvtKeySessionFileForUser(kAccount), "");
  EXPECT_TRUE(h.traceHas("has no stored private key"));
  EXPECT_FALSE(fs::exists(keyFolder()));
  EXPECT_EQ(h.controller->pvtKeySessionFileForUser("../x"), "");
}

TEST_F(AccountObjectTest, DeleteRemovesOnlyKeyFiles) {
  storeKey("k", false);
  const std::string made = h.controller->pvtKeySessionFileForUser(kAccount);
  ASSERT_FALSE(made.empty());
  const std::string folder = keyFolder();
  // The clock has not moved since the key file was made, so this is exactly the stamp in its name.
  const std::string name = stamp();
  h.root.writeFile(std::string("var/lib/tarsel/users/") + kAccount + "/UserInfo.plist", "info");
  // The same file name as the real key file, so the folder is the one thing that can get it
  // refused.
  h.root.writeFile("tmp/" + name + "_k.txt", "elsewhere");
  // This folder and the link below have names in the right form, so their file type must decide
  // and not their name.
  fs::create_directory(folder + "/2024-01-01-00-00-00_k.txt");
  // The link points at a file of the account, which is checked afterwards, so a delete that
  // followed the link would be noticed.
  fs::create_symlink(folder + "/UserInfo.plist", folder + "/2024-01-01-00-00-01_k.txt");
  struct Case {
    const char* what;
    std::string path;
  } kept[] = {
      {"empty path", ""},
      {"another file of the folder", folder + "/UserInfo.plist"},
      {"key-file name outside the account's folder", h.root.at("tmp/" + name + "_k.txt")},
      {"a folder with a key-file name", folder + "/2024-01-01-00-00-00_k.txt"},
      {"a link with a key-file name", folder + "/2024-01-01-00-00-01_k.txt"},
      {"a name close to the form", folder + "/" + name + "_k.txt.bak"},
      {"a missing key file", folder + "/2024-01-01-00-00-02_k.txt"},
  };
  for (const auto& c : kept) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(h.controller->deletePvtKeySessionFile(c.path));
  }
  // The return values alone would not show a file removed by mistake, so the disk is checked as
  // well, including that the real key file outlived all the refused calls.
  EXPECT_TRUE(fs::exists(folder + "/UserInfo.plist"));
  EXPECT_TRUE(fs::exists(h.root.at("tmp/" + name + "_k.txt")));
  EXPECT_TRUE(fs::is_directory(folder + "/2024-01-01-00-00-00_k.txt"));
  EXPECT_TRUE(fs::is_symlink(folder + "/2024-01-01-00-00-01_k.txt"));
  EXPECT_TRUE(fs::exists(made));
  // The same file named with a doubled separator is still the key file.
  EXPECT_TRUE(h.controller->deletePvtKeySessionFile(folder + "//" + name + "_k.txt"));
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace tarsel
