// The built TarselDaemon takes this computer out of remote management for an
// account when the account's own desktop application says it was deleted
// ("MachineDelete"): the account's login and backup-set files go from the
// home of the profile the daemon's record binds it to, with that user's
// rights (a link planted at one goes, its target stays), the removal is
// recorded once in root's record outside the home, and nobody is logged out.
// Another user's files, and a claim another user makes, stay as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/programs/UsersKeptApartFixture.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;

class RemoteComputerRemoval : public UsersKeptApartFixture {
 protected:
  void SetUp() override {
    UsersKeptApartFixture::SetUp();
    if (IsSkipped()) return;
    // The users reach their homes through the root.
    ::chmod(root.path().c_str(), 0755);
    ::chmod(root.at("home").c_str(), 0755);
    // bob's sign-in is recorded too: b@x.com is his.
    ASSERT_TRUE(writePlistFile(root.at("var/lib/tarsel/ProfileAccounts.plist"),
                               Value::makeDictionary(
                                   {{"alice", Value::makeDictionary({{"account", Value("a@x.com")},
                                                                     {"credential", Value("d")},
                                                                     {"confirmed", Value(true)}})},
                                    {"bob", Value::makeDictionary({{"account", Value("b@x.com")},
                                                                   {"credential", Value("e")},
                                                                   {"confirmed", Value(true)}})}}),
                               PlistFormat::Xml, 0600)
                    .isOk());
    plantFiles("alice", "a@x.com", kAlice);
    plantFiles("bob", "b@x.com", kBob);
    // bob's home also claims alice's account: the daemon's record does not back it.
    plantFiles("bob", "a@x.com", kBob);
    root.writeFile("etc/keep.txt", "target");
    // alice aims one of her files at a file of root's.
    const std::string link = support("alice") + "/a@x.com/DedupBackupsetOrder.plist";
    fs::remove(link);
    fs::create_symlink(root.at("etc/keep.txt"), link);
    ASSERT_EQ(::lchown(link.c_str(), kAlice, kAlice), 0);
  }

  std::string support(const std::string& profile) const { return root.at("home/" + profile + "/.local/share/tarsel"); }
  void plantFiles(const std::string& profile, const std::string& account, uid_t uid) {
    const std::string folder = support(profile) + "/" + account;
    fs::create_directories(folder);
    const Value login = Value::makeDictionary({{"Username", Value(account)}, {"LoginTypeGoogle", Value(true)}});
    ASSERT_TRUE(writePlistFile(support(profile) + "/LastUserLoginDetails.plist", login).isOk());
    ASSERT_TRUE(writePlistFile(folder + "/LoginDetails.plist", login).isOk());
    for (const char* name : {"backupReferenceFile.plist", "localBackupReferenceFile.plist",
                             "DedupBackupsetOrder.plist", "networkBackupReferenceFile.plist"})
      ASSERT_TRUE(writePlistFile(folder + "/" + name, Value::makeArray({Value("/home/x")})).isOk());
    for (const auto& entry : fs::recursive_directory_iterator(root.at("home/" + profile)))
      ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
  }
  std::vector<std::string> files(const std::string& profile, const std::string& account) const {
    const std::string folder = support(profile) + "/" + account;
    return {support(profile) + "/LastUserLoginDetails.plist", folder + "/LoginDetails.plist",
            folder + "/backupReferenceFile.plist",            folder + "/localBackupReferenceFile.plist",
            folder + "/DedupBackupsetOrder.plist",            folder + "/networkBackupReferenceFile.plist"};
  }
  static bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
  std::string recordPath(const std::string& profile) const {
    return root.at("var/lib/tarsel/remote/" + profile + "/RemoteManageInfo.plist");
  }
  // `uid` announces itself as alice's monitor and sends "MachineDelete" for
  // `account`; true when a "logoutOnMachineDelete" came back within 3 s.
  bool machineDeleteIsAnsweredWithLogout(uid_t uid, int port, const std::string& profile,
                                         const std::string& account) {
    const std::string program = buildDir() + "/tools/socket-client/tarsel-socket-client";
    std::vector<std::string> words = {
        program, "--port", std::to_string(port), "--send",
        R"({"type":"PingFromMonitor","data":{"profileName":")" + profile + R"(","tarselUserName":")" + account + R"("}})",
        "--send", R"({"type":"MachineDelete","data":{"tarselUserName":")" + account + R"("}})",
        "--wait-for", "logoutOnMachineDelete", "--timeout", "3"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) _exit(120);
      ::execv(program.c_str(), argv.data());
      _exit(121);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 120) << "client could not run: " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::string remoteTrace() const {
    return root.exists("var/lib/tarsel/logs/RemoteTrace.log") ? root.readFile("var/lib/tarsel/logs/RemoteTrace.log")
                                                               : "";
  }
};

TEST_F(RemoteComputerRemoval, MachineDeleteRemovesOnlyTheSendersAccountFilesAndRecordsItOnce) {
  const int port = startDaemon();
  ASSERT_GT(port, 0) << daemonTrace();
  ASSERT_TRUE(aliceIsAnswered(port, "20")) << daemonTrace();

  // bob cannot have alice's account removed: it is not signed in at his profile.
  EXPECT_FALSE(machineDeleteIsAnsweredWithLogout(kBob, port, "bob", "a@x.com"));
  EXPECT_TRUE(daemonTraceHas("not signed in at the sender's profile")) << daemonTrace();
  for (const auto& path : files("alice", "a@x.com")) EXPECT_TRUE(present(path)) << path;

  EXPECT_FALSE(machineDeleteIsAnsweredWithLogout(kAlice, port, "alice", "a@x.com")) << remoteTrace();
  ASSERT_TRUE(eventually([&] { return fs::exists(recordPath("alice")); }, std::chrono::seconds(20)))
      << remoteTrace() << daemonTrace();
  for (const auto& path : files("alice", "a@x.com")) EXPECT_FALSE(present(path)) << path;
  EXPECT_EQ(root.readFile("etc/keep.txt"), "target");
  // Root's record, outside her home: alice can neither change nor read it.
  struct stat st {};
  ASSERT_EQ(::stat(recordPath("alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(canRead(kAlice, recordPath("alice")), 1);
  auto record = readPlistFile(recordPath("alice"));
  ASSERT_TRUE(record);
  ASSERT_EQ(record->size(), 1u) << record->toJson();
  EXPECT_EQ(record->at(0).stringFor("cname"), "a@x.com");
  EXPECT_EQ(record->at(0).stringFor("pname"), "alice");
  EXPECT_EQ(record->at(0).integerFor("loginType"), 2);
  // bob's own files, and his claim on alice's account, stay.
  for (const auto& path : files("bob", "b@x.com")) EXPECT_TRUE(present(path)) << path;
  for (const auto& path : files("bob", "a@x.com")) EXPECT_TRUE(present(path)) << path;
  EXPECT_FALSE(fs::exists(recordPath("bob")));

  // alice signs in again and the computer is deleted again: one record still.
  plantFiles("alice", "a@x.com", kAlice);
  EXPECT_FALSE(machineDeleteIsAnsweredWithLogout(kAlice, port, "alice", "a@x.com"));
  ASSERT_TRUE(eventually([&] { return !present(files("alice", "a@x.com")[1]); }, std::chrono::seconds(20)));
  record = readPlistFile(recordPath("alice"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->size(), 1u) << record->toJson();
  EXPECT_TRUE(daemonRuns());
}

}  // namespace
}  // namespace tarsel::test
