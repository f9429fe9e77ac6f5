/*
 * Exercises account helpers that keep their state in small files: plists for login details, file
 * index, removed computers and folder names, a scrambled key file and a password-protected zip.
 * The tests build these files under a temporary root, call the helper with the path and then
 * change the file to see the answer change. Missing or unusable files are covered too, mostly by a
 * fallback value. The zip is opened with the system's unzip, so its format is checked by a reader
 * independent of the code that wrote it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/settings/SecretSettings.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"
#include "platform/machine/FakeMachineIdentity.h"
#include "platform/FakeAccounts.h"
#include "platform/FakeConsoleUser.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using M = MVUtility;
namespace fs = std::filesystem;

TEST(MVUtilityAccountsTest, ServerPortFromTheLastLoginDetails) {
  test::TempRoot root;
  const std::string details = root.at("/home/alice/lastlogin.plist");
  // Neither the file nor its folder exists yet, and the answer is the default port, as it is for
  // an empty path.
  EXPECT_EQ(M::getVexloSrvPortAtPath(details), "443");
  EXPECT_EQ(M::getVexloSrvPortAtPath(""), "443");
  fs::create_directories(root.at("/home/alice"));
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary({{"vexlosrvrport", "4437"}})));
  EXPECT_EQ(M::getVexloSrvPortAtPath(details), "4437");
  // The port may be stored as a number as well as text; both come back as text.
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary({{"vexlosrvrport", 8443}})));
  EXPECT_EQ(M::getVexloSrvPortAtPath(details), "8443");
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary({{"other", "x"}})));
  EXPECT_EQ(M::getVexloSrvPortAtPath(details), "443");
  // A profile name that is not one path component never reaches a file.
  FakeAccounts accounts;
  EXPECT_EQ(M::pathForApplicationFile("../etc", accounts), "");
  EXPECT_EQ(M::getVexloSrvPort("nobody-known", accounts), "443");
}

TEST(MVUtilityAccountsTest, DedupFileIndexIsCreatedHoldingZero) {
  test::TempRoot root;
  fs::create_directories(root.at("/home/alice/.config/tarsel"));
  const std::string file = root.at("/home/alice/.config/tarsel/fileindex.plist");
  // Reading has a side effect here: with no file present the call returns "0" and also creates the
  // file, which the next lines inspect.
  EXPECT_EQ(M::fileIndexAtPath(file, std::nullopt), "0");
  ASSERT_TRUE(fs::exists(file));
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // never world-writable
  EXPECT_EQ(readPlistFile(file)->stringFor("FILE_INDEX_FOR_DEDUP_USER"), "0");
  ASSERT_TRUE(M::setFileIndexAtPath(file, "1234567", std::nullopt));
  EXPECT_EQ(M::fileIndexAtPath(file, std::nullopt), "1234567");
  // A missing parent folder is not created. The write reports failure, while the read still
  // answers "0".
  EXPECT_FALSE(M::setFileIndexAtPath(root.at("/no/folder/index.plist"), "1", std::nullopt));
  EXPECT_EQ(M::fileIndexAtPath(root.at("/no/folder/index.plist"), std::nullopt), "0");
}

TEST(MVUtilityAccountsTest, StoredPrivateKeyIsUnscrambled) {
  test::TempRoot root;
  // The file holds the scrambled form, so the plain text below can come back only if
  // privateKeyAtPath reverses encryptedString.
  root.writeFile("/var/lib/tarsel/alice/key", MervoExtension::encryptedString("my secret key"));
  EXPECT_EQ(M::privateKeyAtPath(root.at("/var/lib/tarsel/alice/key")), "my secret key");
  EXPECT_EQ(M::privateKeyAtPath(root.at("/var/lib/tarsel/alice/none")), "");
  // A user name that climbs out of its folder gives an empty key, the same answer as a missing
  // file.
  EXPECT_EQ(M::privateKeyEncodedStringForUser("../../etc"), "");
  EXPECT_EQ(M::kPrivateKeyFileName.size(), 16u);
}

TEST(MVUtilityAccountsTest, LoginDetailFlagsAndRetentionSwitches) {
  test::TempRoot root;
  const std::string details = root.at("/login.plist");
  EXPECT_TRUE(M::shouldFollowPollingFlowAtPath(details));  // no login details
  EXPECT_FALSE(M::isRealDedupUserAtPath(details));
  // "yes" for the websocket server switches the polling flow off; "no" or a missing file leaves it
  // on. The dedup flag is given once as a boolean and below as the text "0", and both forms must
  // be understood.
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary({{"remote_manage_websock_server", "yes"},
                                                             {"dedup_enabled", true}})));
  EXPECT_FALSE(M::shouldFollowPollingFlowAtPath(details));
  EXPECT_TRUE(M::isRealDedupUserAtPath(details));
  ASSERT_TRUE(writePlistFile(details, Value::makeDictionary({{"remote_manage_websock_server", "no"},
                                                             {"dedup_enabled", "0"}})));
  EXPECT_TRUE(M::shouldFollowPollingFlowAtPath(details));
  EXPECT_FALSE(M::isRealDedupUserAtPath(details));

  const std::string retain = root.at("/retain.plist");
  // Without the file the switch is off.
  EXPECT_FALSE(M::retainSwitchAtPath(retain, "ShouldRetainCoreOperationFiles"));
  ASSERT_TRUE(writePlistFile(retain, Value::makeDictionary({{"ShouldRetainLogs", "0"},
                                                            {"ShouldRetainCoreOperationFiles", "1"}})));
  EXPECT_TRUE(M::retainSwitchAtPath(retain, "ShouldRetainCoreOperationFiles"));
  EXPECT_FALSE(M::retainSwitchAtPath(retain, "ShouldRetainLogs"));
  ASSERT_TRUE(writePlistFile(retain, Value::makeDictionary({{"ShouldRetainCoreOperationFiles", 1}})));
  EXPECT_FALSE(M::retainSwitchAtPath(retain, "ShouldRetainCoreOperationFiles"));  // only the text "1"
}

TEST(MVUtilityAccountsTest, RemovedComputersList) {
  test::TempRoot root;
  const std::string list = root.at("/removed.plist");
  // A missing list means that no computer was removed.
  EXPECT_FALSE(M::isMachineDeletedAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  auto entry = [](const char* c, const char* p, const char* m) {
    return Value::makeDictionary({{"cname", c}, {"pname", p}, {"mid", m}});
  };
  // The first entry differs in mid alone, and the other two are duplicates, so the test can tell a
  // removal by full match from one that takes too much.
  ASSERT_TRUE(writePlistFile(list, Value::makeArray({entry("bob@x.com", "bob", "OTHER"), entry("bob@x.com", "bob", "SERIAL1"),
                                                     entry("bob@x.com", "bob", "SERIAL1")})));
  EXPECT_TRUE(M::isMachineDeletedAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  EXPECT_FALSE(M::isMachineDeletedAtPath(list, "bob@x.com", "alice", "SERIAL1"));
  // Three entries become two here and one after the next removal. The third attempt finds no match
  // and returns false, leaving the "OTHER" entry untouched.
  EXPECT_TRUE(M::removeMachineDeleteEntryAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  EXPECT_EQ(readPlistFile(list)->size(), 2u);  // only the first such entry goes
  EXPECT_TRUE(M::removeMachineDeleteEntryAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  EXPECT_FALSE(M::isMachineDeletedAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  EXPECT_FALSE(M::removeMachineDeleteEntryAtPath(list, "bob@x.com", "bob", "SERIAL1"));
  EXPECT_EQ(*readPlistFile(list), Value::makeArray({entry("bob@x.com", "bob", "OTHER")}));
}

TEST(MVUtilityAccountsTest, SmallAccountHelpers) {
  EXPECT_EQ(M::modifyMervoUserName("Alice@Example.COM"), "alice@example.com");
  // Lowercasing goes beyond ASCII: the UTF-8 bytes C3 84 (Ä) become C3 A4 (ä).
  EXPECT_EQ(M::modifyMervoUserName("\xC3\x84RGER"), "\xC3\xA4rger");
  EXPECT_FALSE(M::getServername1("www.example.org"));
  EXPECT_TRUE(M::getServername1("evs1.caldreth.com"));
  M::setUserTypeWithDedupServerState(true);
  EXPECT_TRUE(M::isDedupServer());
  // The dedup state is set through the class and outlives the call, so the test ends with it
  // switched off.
  M::setUserTypeWithDedupServerState(false);
  EXPECT_FALSE(M::isDedupServer());
}

TEST(MVUtilityAccountsTest, MultipleComputerFolderName) {
  test::TempRoot root;
  FakeMachineIdentity machine;
  machine.prettyName = "Studio Mac";
  const std::string state = root.at("/var/lib/tarsel/mpc.plist");
  // With no state file the name comes from the machine: "Studio Mac" loses its blank and gains a
  // leading slash.
  EXPECT_EQ(M::mpcNameAtPath(state, "a@x.com", machine), "/StudioMac");
  ASSERT_TRUE(writePlistFile(state, Value::makeDictionary(
                                        {{"a@x.com", Value::makeDictionary({{"MultipleMacFolderName", "Office"}})}})));
  EXPECT_EQ(M::mpcNameAtPath(state, "a@x.com", machine), "/Office");
  EXPECT_EQ(M::mpcNameAtPath(state, "b@x.com", machine), "/StudioMac");
}

// Runs the system's unzip on an archive: {exit status, standard output}.
std::pair<int, std::string> runUnzip(const std::vector<std::string>& args) {
  // posix_spawn wants a null-terminated array of char pointers. These point into args, which has
  // to stay unchanged until the spawn.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child the pipe's write end becomes standard output and the read end is closed; error
  // messages go to /dev/null and so stay out of the captured text.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // An empty environment keeps the caller's variables from changing how unzip behaves.
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, "/usr/bin/unzip", &fa, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise the read loop would never see the
  // end of the output. Reading comes before waitpid because a child facing a full pipe would block
  // and not exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The spawn failed, so there is no child to wait for.
  if (rc != 0) return {-1, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(MVUtilityAccountsTest, TrustInfoArchiveOpensWithItsPasswordInAStandardReader) {
  test::TempRoot root;
  const std::string archive = root.at("/var/lib/tarsel/alice_sec");
  // The account name goes into the password, the second name becomes the entry's file name, and
  // the number is stored as the encoded content.
  ASSERT_TRUE(M::writeTrustInfoArchive(archive, "alice@example.com", "C02XK1AB", 0));
  const std::string password = M::trustInfoPassword("alice@example.com");
  EXPECT_EQ(password, urlEncode::encodePerRequirement("alice@example.com") + "T7R4S");
  // A standard zip reader lists the entry, refuses a wrong password and opens
  // it with the right one.
  const auto listing = runUnzip({"unzip", "-Z1", archive});
  ASSERT_EQ(listing.first, 0) << "is the unzip package installed?";
  EXPECT_EQ(listing.second, urlEncode::encodePerRequirement("C02XK1AB") + ".txt\n");
  // -P supplies the password on the command line, so unzip does not stop to ask for one; -p writes
  // the entry to standard output, where runUnzip collects it.
  EXPECT_NE(runUnzip({"unzip", "-P", "wrong password", "-p", archive}).first, 0);
  const auto opened = runUnzip({"unzip", "-P", password, "-p", archive});
  EXPECT_EQ(opened.first, 0);
  EXPECT_EQ(urlEncode::decodePerRequirement(opened.second), "0");
  // Nothing is left beside the archive.
  std::size_t files = 0;
  // Each regular file adds one, so a leftover temporary file would make the count 2.
  for (const auto& e : fs::directory_iterator(root.at("/var/lib/tarsel"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_FALSE(M::writeTrustInfoArchive(root.at("/no/such/folder/x_sec"), "a", "b", 0));
}

TEST(MVUtilityAccountsTest, SecretSettingsOverrideDefaultsOnlyFromAProtectedFile) {
  test::TempRoot root;
  const std::string path = SecretSettings::settingsFilePath();
  EXPECT_EQ(path, root.at("/etc/tarsel/secret-settings.plist"));
  // No file exists yet, so the second argument comes back as the fallback.
  EXPECT_EQ(SecretSettings::value("TrustInfoPasswordSuffix", "T7R4S"), "T7R4S");
  fs::create_directories(root.at("/etc/tarsel"));
  ASSERT_TRUE(writePlistFile(path, Value::makeDictionary({{"TrustInfoPasswordSuffix", "Z9Z9Z"}}), PlistFormat::Xml,
                             0600));
  // The file is consulted again after it changes: the same name gave the fallback a few lines
  // above and gives the stored value now.
  EXPECT_EQ(SecretSettings::value("TrustInfoPasswordSuffix", "T7R4S"), "Z9Z9Z");
  EXPECT_EQ(M::trustInfoPassword("u"), urlEncode::encodePerRequirement("u") + "Z9Z9Z");
  EXPECT_EQ(SecretSettings::value("Other", "dflt"), "dflt");
  ::chmod(path.c_str(), 0666);  // anyone could have changed it: ignored
  EXPECT_EQ(SecretSettings::value("TrustInfoPasswordSuffix", "T7R4S"), "T7R4S");
  ::chmod(path.c_str(), 0600);
  // Content that does not parse as a plist leads to the fallback as well, not to an error.
  root.writeFile("/etc/tarsel/secret-settings.plist", "not a plist");
  EXPECT_EQ(SecretSettings::value("TrustInfoPasswordSuffix", "T7R4S"), "T7R4S");
}

}  // namespace
}  // namespace tarsel
