// Account types from the account files, as they lie in a temporary root.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/users/AccountFiles.h"
#include "foundation/users/UserDS.h"
#include "platform/RealAccounts.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/RealConsoleUser.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Wraps the given keys in a complete property list. An empty body gives a readable file with an
// empty dictionary, which is not the same as having no file.
std::string plist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n" +
         dictBody + "</dict>\n</plist>\n";
}

// Puts a UserDS on top of a temporary root with two users, alice being at the console. Tests write
// account files through the helpers and then ask for the type. What the UserDS has cached lasts
// for one test, since each test gets a fixture of its own.
class AccountTypeTest : public ::testing::Test {
 protected:
  AccountTypeTest() {
    root_.addUser("alice", 1001, 1001);
    root_.addUser("bob", 1002, 1002);
    root_.setConsoleUser("alice");
    UserDS::Services services;
    services.accounts = accounts_;
    services.consoleUser = std::make_shared<RealConsoleUser>(*accounts_);
    auto machine = std::make_shared<FakeMachineIdentity>();
    // The spaces matter: the computer folder test expects this name without them.
    machine->prettyName = "Build Host 01";
    services.machine = machine;
    // The daemon's record: bob's account is his, "nobody@x" is nobody's,
    // every other account alice's.
    services.boundProfiles = [](const std::string& account) -> std::vector<std::string> {
      if (account == "bob@x") return {"bob"};
      if (account == "nobody@x") return {};
      // bob is listed first on purpose, so that choosing alice cannot come from the order of the
      // list.
      if (account == "shared@x") return {"bob", "alice"};
      return {"alice"};
    };
    ds_ = std::make_unique<UserDS>(services);
  }

  // Refuses an empty path, which AccountFiles returns for a bad user name, and one outside the
  // root, so no test touches the real system. A failed ASSERT leaves only this helper; the test
  // that called it goes on.
  void write(const std::string& path, const std::string& content) {
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(path.rfind(root_.path(), 0), 0u) << path << " lies outside the test root";
    root_.writeFile(path.substr(root_.path().size()), content);
  }
  void writeUserInfo(const std::string& user, const std::string& body) {
    write(AccountFiles::userInfoPath(user), body);
  }
  void writeDedupSettings(const std::string& user, const std::string& body) {
    write(AccountFiles::deduplicationSettingPath(user), body);
  }
  // Writes to alice's home, which works for accounts such as "acct" because the record above binds
  // them to her.
  void writeLogin(const std::string& user, const std::string& body) {
    write(AccountFiles::loginDetailsPath(root_.at("home/alice"), user), body);
  }
  // Looks with count, which adds nothing to the map.
  bool cached(const std::string& user) { return ds_->userNameType().count(user) > 0; }

  // Declared first, so the root exists before the accounts and the UserDS are made and goes away
  // after them.
  test::TempRoot root_;
  std::shared_ptr<RealAccounts> accounts_ = std::make_shared<RealAccounts>();
  std::unique_ptr<UserDS> ds_;
};

// Runs through the search order. With a user info file, an enabled settings file gives 1,
// otherwise the dedup text decides: on gives 2, off gives 0. Only without user info do the login
// details count; there too the dedup text goes before isVexlo. If nothing is found the answer is
// 2.
TEST_F(AccountTypeTest, TypeForEachKindOfAccountFiles) {
  const std::string on = "<key>dedup</key><string>on</string>\n";
  const std::string off = "<key>dedup</key><string>off</string>\n";
  const std::string vexloTrue = "<key>isVexlo</key><true/>\n";
  const std::string vexloFalse = "<key>isVexlo</key><false/>\n";
  const std::string dedupEnabled = "<key>deduplicationEnabled</key><true/>\n";
  const std::string dedupDisabled = "<key>deduplicationEnabled</key><false/>\n";
  struct Case {
    const char* what;
    // No value means the file is not written at all.
    std::optional<std::string> userInfo, dedupSettings, login;
    // 0 is the storage service, 1 de-duplication by the settings file, 2 de-duplication by login,
    // 3 rsync.
    std::int32_t type;
    // Whether the answer is remembered. Answers made up for want of a file or of a usable dedup
    // text are not, so that later files can still change them.
    bool cached;
  };
  // Two pairs show which file wins. Info "off" with login "on" gives 0, so the login is not asked.
  // Login "off" with isVexlo false gives 0 and not 3, while a login that has neither key counts as
  // rsync.
  const std::vector<Case> cases = {
      {"settings file enables de-duplication", plist(off), plist(dedupEnabled), std::nullopt, 1, true},
      {"settings file disabled, info says on", plist(on), plist(dedupDisabled), std::nullopt, 2, true},
      {"info says on", plist(on), std::nullopt, std::nullopt, 2, true},
      {"info says off", plist(off), std::nullopt, plist(on), 0, true},
      {"info without dedup: older data", plist(""), std::nullopt, std::nullopt, 0, false},
      {"info with another dedup text", plist("<key>dedup</key><string>maybe</string>\n"), std::nullopt, std::nullopt, 0,
       false},
      {"login of an rsync-protocol account", std::nullopt, std::nullopt, plist(vexloFalse), 3, true},
      {"login without isVexlo at all", std::nullopt, std::nullopt, plist(""), 3, true},
      {"login of a storage-service account without dedup", std::nullopt, std::nullopt, plist(vexloTrue), 0, false},
      {"login says on", std::nullopt, std::nullopt, plist(on + vexloTrue), 2, true},
      {"login says off", std::nullopt, std::nullopt, plist(off + vexloFalse), 0, true},
      {"settings file without info is not read", std::nullopt, plist(dedupEnabled), plist(off), 0, true},
      {"nothing known yet", std::nullopt, std::nullopt, std::nullopt, 2, false},
      {"unreadable info ends the search", std::string("not a plist"), std::nullopt, plist(vexloFalse), 2, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own account, acct0 to acct13, because all share one UserDS and one root;
    // a reused name could be answered from the cache or from an earlier case's files.
    const std::string user = "acct" + std::to_string(n++);
    if (c.userInfo) writeUserInfo(user, *c.userInfo);
    if (c.dedupSettings) writeDedupSettings(user, *c.dedupSettings);
    if (c.login) writeLogin(user, *c.login);
    EXPECT_EQ(ds_->typeOfUser(user), c.type) << c.what;
    // Has to follow typeOfUser, which fills the cache, and come before the next call, which might
    // fill it too.
    EXPECT_EQ(cached(user), c.cached) << c.what;
    EXPECT_EQ(ds_->isDedupServerForUserName(user), c.type == 1 || c.type == 2) << c.what;
  }
}

// alice sits at the console and plants login details for bob's account in her
// own home, saying it is an rsync-protocol account: only the home of the
// profile the account is bound to speaks for it. An account bound to nobody
// has its login details read from no home; one bound to two profiles from the
// console user's when she is one of them.
TEST_F(AccountTypeTest, LoginDetailsComeOnlyFromTheHomeOfTheProfileTheAccountIsBoundTo) {
  const std::string rsync = plist("<key>isVexlo</key><false/>\n");
  const std::string dedupOn = plist("<key>dedup</key><string>on</string>\n<key>isVexlo</key><true/>\n");
  write(AccountFiles::loginDetailsPath(root_.at("home/alice"), "bob@x"), rsync);
  // alice's planted file would have given rsync. This type is also the answer when nothing is
  // known, so the cache check below is what shows that no file was used.
  EXPECT_EQ(ds_->typeOfUser("bob@x"), kUserTypeDedupByLogin);  // nothing of bob's yet
  EXPECT_FALSE(cached("bob@x"));
  write(AccountFiles::loginDetailsPath(root_.at("home/bob"), "bob@x"), dedupOn);
  EXPECT_EQ(ds_->typeOfUser("bob@x"), kUserTypeDedupByLogin);
  // The type is the same as before bob's file was there; only its being cached proves that his
  // file has now been read.
  EXPECT_TRUE(cached("bob@x"));

  write(AccountFiles::loginDetailsPath(root_.at("home/alice"), "nobody@x"), rsync);
  EXPECT_EQ(ds_->typeOfUser("nobody@x"), kUserTypeDedupByLogin);
  EXPECT_FALSE(cached("nobody@x"));

  write(AccountFiles::loginDetailsPath(root_.at("home/bob"), "shared@x"), dedupOn);
  write(AccountFiles::loginDetailsPath(root_.at("home/alice"), "shared@x"), rsync);
  // bob's file says de-duplication and alice's says rsync, so this answer can only come from
  // alice's home.
  EXPECT_EQ(ds_->typeOfUser("shared@x"), kUserTypeRsync);
}

TEST_F(AccountTypeTest, UncachedAnswerIsWorkedOutAgainOnceFilesAppear) {
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeDedupByLogin);
  EXPECT_FALSE(cached("acct"));
  // Nothing is cleared in between: the first answer was not cached, so this file is found by the
  // next call.
  writeUserInfo("acct", plist("<key>dedup</key><string>off</string>\n"));
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeStorageService);
  EXPECT_TRUE(cached("acct"));
  // A cached type stays for the life of the registry.
  writeUserInfo("acct", plist("<key>dedup</key><string>on</string>\n"));
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeStorageService);
}

TEST_F(AccountTypeTest, SettingsFileCountsOnceTheCacheIsCleared) {
  writeUserInfo("acct", plist("<key>dedup</key><string>off</string>\n"));
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeStorageService);
  writeDedupSettings("acct", plist("<key>deduplicationEnabled</key><true/>\n"));
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeStorageService);  // cached
  // An empty map forgets the cached types. The settings file, ignored until now, then turns the
  // storage service into de-duplication by settings.
  ds_->setUserNameType({});
  EXPECT_EQ(ds_->typeOfUser("acct"), kUserTypeDedupBySettings);
  EXPECT_EQ(ds_->userNameType().at("acct"), kUserTypeDedupBySettings);
  EXPECT_FALSE(ds_->shouldUpdateDedupType());
}

TEST_F(AccountTypeTest, UserNamesThatAreNotOnePathComponentNameNoFile) {
  // Names that would climb, go down a folder or name the folder itself get an empty path, and the
  // type falls back to that of an unknown account.
  for (const char* bad : {"../alice", "a/b", "..", ".", ""}) {
    EXPECT_EQ(AccountFiles::userInfoPath(bad), "") << bad;
    EXPECT_EQ(ds_->typeOfUser(bad), kUserTypeDedupByLogin) << bad;
  }
}

TEST_F(AccountTypeTest, StorageServerPortFromLastLoginDetails) {
  // 443 is the fallback when there is no file, when the user is unknown and when the file lacks
  // the key.
  EXPECT_EQ(ds_->getVexloSrvPort("alice"), "443");
  write(AccountFiles::lastLoginDetailsPath(root_.at("home/alice")),
        plist("<key>vexlosrvrport</key><string>8443</string>\n"));
  // The file is read again on each call: the port follows it to 8443 and, once the key is gone,
  // back to 443.
  EXPECT_EQ(ds_->getVexloSrvPort("alice"), "8443");
  EXPECT_EQ(ds_->getVexloSrvPort("nobody-here"), "443");
  write(AccountFiles::lastLoginDetailsPath(root_.at("home/alice")), plist("<key>Username</key><string>x</string>\n"));
  EXPECT_EQ(ds_->getVexloSrvPort("alice"), "443");
}

TEST_F(AccountTypeTest, ComputerFolderNameFromTheMultipleComputersFile) {
  write(AccountFiles::multiplePCStatePath(),
        plist("<key>acct1</key><dict><key>MultipleMacFolderName</key><string>Office-Mac</string></dict>\n"
              "<key>acct2</key><dict><key>Other</key><string>x</string></dict>\n"));
  EXPECT_EQ(ds_->currentMPCNameForUser("acct1"), "Office-Mac");
  // acct2 has an entry without the folder name and acct3 has none. Both fall back to the machine's
  // name, with "Build Host 01" becoming "BuildHost01".
  EXPECT_EQ(ds_->currentMPCNameForUser("acct2"), "BuildHost01");
  EXPECT_EQ(ds_->currentMPCNameForUser("acct3"), "BuildHost01");
}

TEST_F(AccountTypeTest, CountdownDetailsFromTheUsersSettings) {
  // The path is a template from the string table, with the home folder filled in.
  const std::string settings = fillPlaceholders(MVLocalizedString("ApplicationUserDefault"), {root_.at("home/alice")});
  write(settings, plist("<key>acct1</key><dict><key>StartBackupTimer</key><true/>"
                        "<key>StartBackupTimerTextFieldValue</key><integer>45</integer></dict>\n"
                        "<key>acct2</key><dict><key>StartBackupTimer</key><false/></dict>\n"));
  RealAccounts accounts;
  TimerData enabled;
  enabled.setUsername("acct1");
  // The user name has to be set before this call, as it picks the account's entry in the file;
  // "alice" says whose home the file is in.
  enabled.checkForTimerDetails("alice", accounts);
  EXPECT_TRUE(enabled.isTimerEnabled());
  EXPECT_EQ(enabled.timerCount(), 45);

  TimerData withoutValue;
  withoutValue.setUsername("acct2");
  withoutValue.checkForTimerDetails("alice", accounts);
  EXPECT_FALSE(withoutValue.isTimerEnabled());
  // Without a stored value the count comes out as 1, not 0.
  EXPECT_EQ(withoutValue.timerCount(), 1);
}

}  // namespace
}  // namespace tarsel
