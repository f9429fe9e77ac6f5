// The auxiliary engine upload: its three command lines as a table, and real
// runs of the stand-in engine (a server upload, a local-drive upload whose
// records reach the local database, an rsync-protocol upload whose password
// reaches the engine's environment alone), with the temporary key file gone
// after every run.

#include "daemon/operations/Backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "daemon/database/EngineSettingsService.h"
#include "daemon/operations/LocalBackupDatabaseService.h"
#include "daemon/operations/TarselCoreOperationManagerServices.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/values/Value.h"
#include "tests/support/Kovra.h"
#include "tests/support/PreferenceFixtures.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Baseline for the tables: a log upload to the storage server with a private key. Mixed case and
// doubled slashes show what is normalised: Alice becomes alice in the remote address and
// /t//error.rtf becomes /t/error.rtf, while the source folder /t// is passed on unchanged.
BackupCommandFacts storageFacts() {
  BackupCommandFacts f;
  f.userName = "Alice";
  f.serverIP = "backup.example";
  f.serverPath = "/STUDIO";
  f.callServerPath = "/STUDIO";
  f.password = "PW";
  f.privateKeyPath = "/k";
  f.errorFile = "/t//error.rtf";
  f.listPath = "/t/source.txt";
  f.backupSetPath = "/t//";
  f.port = "--port=443";
  f.proxyArgument = "--proxy=";
  // A bare number, unlike `port`, which is already a whole option; the rsync form turns it into
  // --port=65368.
  f.nonSSLPort = "65368";
  return f;
}

TEST(BackupCommandLine, StorageServerUploadsFollowTheFixedOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*adjust)(BackupCommandFacts&);
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"log upload with the ENCL key file",
       [](BackupCommandFacts& f) { f.enclKeyFileExists = true; },
       {"--backup-log", "--relative", "--timeout=90", "--encode", "--password-file=PW", "--pvt-key=/k",
        "--errlog-from=/t/error.rtf", "--proxy=", "--temp=/t", "--files-from=/t/source.txt", "/t//", "--port=443",
        "alice@backup.example::home/STUDIO"}},
      {"no ENCL key file: neither encode nor password file",
       [](BackupCommandFacts&) {},
       {"--backup-log", "--relative", "--timeout=90", "--pvt-key=/k", "--errlog-from=/t/error.rtf", "--proxy=",
        "--temp=/t", "--files-from=/t/source.txt", "/t//", "--port=443", "alice@backup.example::home/STUDIO"}},
      {"thumbnail upload of a de-duplicating default-key account",
       [](BackupCommandFacts& f) {
         // The default key leaves out --pvt-key, and the nick name brings in both --nick-name and
         // --device-id. The server path "/" ends the address as home/ without a second slash.
         f.uploadLog = false;
         f.thumbnail = true;
         f.isDefaultKey = true;
         f.nickName = "STUDIO";
         f.deviceID = "D1";
         f.serverPath = "/";
       },
       {"--relative", "--timeout=90", "--errlog-from=/t/error.rtf", "--thumbnail", "--proxy=", "--temp=/t",
        "--files-from=/t/source.txt", "/t//", "--nick-name=STUDIO", "--device-id=D1", "--port=443",
        "alice@backup.example::home/"}},
      {"attribute-list upload: empty nick name gives no nick name nor device id",
       [](BackupCommandFacts& f) {
         f.uploadLog = false;
         f.deviceID = "D1";
       },
       {"--relative", "--timeout=90", "--pvt-key=/k", "--errlog-from=/t/error.rtf", "--proxy=", "--temp=/t",
        "--files-from=/t/source.txt", "/t//", "--port=443", "alice@backup.example::home/STUDIO"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adjusts a fresh copy, so no change carries over into the next one.
    BackupCommandFacts f = storageFacts();
    c.adjust(f);
    const BackupCommand cmd = backupEngineCommand(f);
    EXPECT_TRUE(cmd.runnable);
    // The whole list is compared, so a moved, repeated or additional option fails as well as a
    // missing one.
    EXPECT_EQ(cmd.arguments, c.expected);
    EXPECT_TRUE(cmd.engineEnvironment.empty());
  }
}

TEST(BackupCommandLine, LocalDriveUploadsUseThePortableFormWhateverTheKeyFile) {
  struct Case {
    const char* name;
    bool defaultKey;
    std::string nickName;
    // Used as the destination with the private key, while the de-duplicating case takes
    // `callServerPath`. The one not used holds /ignored or /unused, which must not turn up in the
    // arguments.
    std::string serverPath;
    std::string callServerPath;
    std::vector<std::string> expected;
    // The part of the destination after the user's folder: /media/Disk/Alice/Mac/a/b leaves
    // /Mac/a/b, and /media/Disk/Alice leaves nothing.
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"private key",
       false,
       "",
       "/media/Disk/Alice/Mac/a/b",
       "/ignored",
       {"--encode", "--no-versions", "--def-local=0", "--password-file=PW", "--portable-dest=/media/Disk/Alice/Mac",
        "--portable", "--no-relative", "--xml-output", "--enc-opt", "--add-progress", "--timeout=120", "--pvt-key=/k",
        "--temp=/t", "--files-from=/t/source.txt", "/t//", "--port=443",
        "alice@backup.example::home/media/Disk/Alice/Mac/a/b"},
       "/Mac/a/b"},
      {"default key, de-duplicating: the call's server path, the user's folder last",
       true,
       "Mac",
       "/unused",
       "/media/Disk/Alice",
       {"--encode", "--no-versions", "--def-local=1", "--password-file=PW", "--portable-dest=/media/Disk/Alice/Alice",
        "--portable", "--no-relative", "--xml-output", "--enc-opt", "--add-progress", "--timeout=120", "--temp=/t",
        "--files-from=/t/source.txt", "/t//", "--port=443", "alice@backup.example::home/media/Disk/Alice"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline has no ENCL key file, yet --encode and --password-file are expected in both
    // cases, because the local form does not depend on that file.
    BackupCommandFacts f = storageFacts();
    f.isLocalBackup = true;
    f.uploadLog = false;
    f.isDefaultKey = c.defaultKey;
    f.nickName = c.nickName;
    f.serverPath = c.serverPath;
    f.callServerPath = c.callServerPath;
    const BackupCommand cmd = backupEngineCommand(f);
    ASSERT_TRUE(cmd.runnable);
    // The user's folder keeps its case in --portable-dest, since it names a real folder on the
    // drive, while the account in front of the @ is lowered to alice.
    EXPECT_EQ(cmd.arguments, c.expected);
    EXPECT_EQ(cmd.originPath, c.origin);
  }
}

TEST(BackupCommandLine, ALocalDestinationWithoutTheUsersFolderIsRefused) {
  BackupCommandFacts f = storageFacts();
  f.isLocalBackup = true;
  // In /media/Alicex/Mac the user's name is only the beginning of a folder's name, so the match
  // must cover the whole path part.
  for (const std::string path : {"/media/Disk/Mac", "/", "", "/media/Alicex/Mac"}) {
    SCOPED_TRACE(path);
    f.serverPath = path;
    const BackupCommand cmd = backupEngineCommand(f);
    EXPECT_FALSE(cmd.runnable);
    // A refused command carries no arguments either, so nothing is left that could be started by
    // mistake.
    EXPECT_TRUE(cmd.arguments.empty());
  }
}

TEST(BackupCommandLine, RsyncUploadsCarryThePasswordInTheEnginesEnvironmentOnly) {
  BackupCommandFacts f = storageFacts();
  f.isVexloUser = false;
  // Both facts are set to show that the rsync form disregards them: neither --encode nor
  // --thumbnail appears in the expected list.
  f.enclKeyFileExists = true;
  f.thumbnail = true;
  const BackupCommand cmd = backupEngineCommand(f);
  EXPECT_EQ(cmd.arguments,
            (std::vector<std::string>{"--relative", "-z", "--compress", "-v", "-t", "--inplace", "--bwlimit=32765",
                                      "--timeout=900", "--progress", "--block-size=30720",
                                      "--files-from=/t/source.txt", "/t//", "--port=65368",
                                      "alice@backup.example::mervo/STUDIO"}));
  // rsync reads RSYNC_PASSWORD itself. An argument could be seen in the process list, so the
  // password must not be among the arguments.
  EXPECT_EQ(cmd.engineEnvironment, (std::map<std::string, std::string>{{"RSYNC_PASSWORD", "PW"}}));
}

TEST(BackupCommandLine, PathPiecesAroundTheUsersFolder) {
  struct Case {
    std::string path, user;
    std::optional<std::string> portable;
    std::string origin;
  };
  // The portable destination keeps one folder after the user's, and repeats the user's folder when
  // nothing follows: /V/D/alice gives /V/D/alice/alice. When the name occurs twice, as in
  // /V/alice/x/alice/y, the portable form is the whole path and the origin is the text between the
  // two, /x/. Without the name there is no portable destination and the origin is empty.
  for (const Case& c : {Case{"/V/D/alice/Mac/a/b", "alice", "/V/D/alice/Mac", "/Mac/a/b"},
                        Case{"/V/D/alice", "alice", "/V/D/alice/alice", ""},
                        Case{"/V/alice/x/alice/y", "alice", "/V/alice/x/alice/y", "/x/"},
                        Case{"/V/D/Mac", "alice", std::nullopt, ""}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(portableDestinationFor(c.path, c.user), c.portable);
    EXPECT_EQ(originPathFor(c.path, c.user), c.origin);
  }
}

// ---------------------------------------------------------------------------
// Real runs of the stand-in engine.

class RecordingLocalDB : public TarselDBManaging {
 public:
  // Keeps the changes in order, so a test can see the flag go on for the run and off again after
  // it.
  void setMIsLocalBackupRunning(bool running) override {
    std::lock_guard<std::mutex> g(mu);
    runningChanges.push_back(running);
  }
  void addBackedUpFileDetails(const Value& record) override {
    std::lock_guard<std::mutex> g(mu);
    records.push_back(record);
  }
  void stopDBOperation() override { ++stops; }
  std::mutex mu;
  std::vector<bool> runningChanges;
  std::vector<Value> records;
  int stops = 0;
};

// The one local backup database of every account.
class OneLocalDatabase final : public LocalBackupDatabaseService {
 public:
  // Shares the recorder with the test, which reads from the same object what the run filed.
  explicit OneLocalDatabase(std::shared_ptr<TarselDBManaging> db) : db_(std::move(db)) {}
  std::shared_ptr<TarselDBManaging> localDbManager(const std::string&) const override { return db_; }

 private:
  std::shared_ptr<TarselDBManaging> db_;
};

// No proxy.
class NoProxySettings final : public EngineSettingsService {
 public:
  // An option with no value stands for no proxy. Having this service also keeps a run from
  // consulting the proxy settings file.
  std::string proxyArgument() const override { return "--proxy="; }
  int failureType(const std::string&) const override { return 0; }
};

class BackupRuns : public ::testing::Test {
 protected:
  BackupRuns() : kovra(root.at("world")) {
    fs::create_directories(root.at("world"));
    kovra.exportToProcess();
    folder = root.at("batch");
    fs::create_directories(folder + "/pics");
    // The two pictures are 7 and 8 bytes long; the local-drive test relies on their sum of 15.
    std::ofstream(folder + "/pics/a.jpg") << "image-a";
    std::ofstream(folder + "/pics/b.jpg") << "image-bb";
    // Listed names begin with a slash but are relative to the batch folder. The last one has no
    // newline after it.
    std::ofstream(folder + "/source.txt") << "/pics/a.jpg\n/pics/b.jpg";
    std::ofstream(folder + "/error.rtf") << "";
    keyFolder = root.at("var/lib/tarsel/alice");
    fs::create_directories(keyFolder);
  }

  // Writes the key in encrypted form, and Backup puts the decrypted text into its temporary file.
  // The ENCL name is the variant that makes the storage form add --encode and --password-file.
  void storeKey(bool encl) {
    const std::string name = std::string(MVUtility::kPrivateKeyFileName) + (encl ? "ENCL" : "");
    std::ofstream(keyFolder + "/" + name) << MervoExtension::encryptedString("the-private-key");
  }

  // Describes a server upload for alice. No key is named, so the stored one is used; tests change
  // the returned copy before building a Backup.
  Backup::Settings settings() const {
    Backup::Settings s;
    s.executablePath = test::kovraPath();
    s.userName = "alice";
    s.password = "EncodedPasswordSecret";
    s.port = "--port=443";
    s.serverIP = "backup.example";
    s.errorFile = folder + "/error.rtf";
    s.backupSetPath = folder + "//";
    s.serverPath = "/STUDIO";
    return s;
  }

  // The clock and the spawner are plain pointers to shared test objects, while the database is the
  // fixture's own `db`, so what a run files can be read there.
  Backup::Services services() {
    Backup::Services s;
    s.clock = &tarsel::test::realClock();
    s.spawner = &tarsel::test::realSpawner();
    s.localDatabases = std::make_shared<OneLocalDatabase>(db);
    s.engineSettings = std::make_shared<NoProxySettings>();
    return s;
  }

  std::vector<std::string> sessionKeyFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a missing folder yields an empty walk and no exception, so "no folder"
    // counts as "no key left behind".
    for (const auto& e : fs::directory_iterator(Backup::sessionKeyFolderForUser("alice"), ec))
      out.push_back(e.path().string());
    return out;
  }

  // Declared first because `kovra` is constructed from a path inside it, which also means it is
  // removed after the rest.
  test::TempRoot root;
  test::KovraWorld kovra;
  std::string folder;
  std::string keyFolder;
  std::shared_ptr<RecordingLocalDB> db = std::make_shared<RecordingLocalDB>();
};

TEST_F(BackupRuns, AThumbnailUploadReachesTheServerAndTheTemporaryKeyFileGoes) {
  storeKey(true);
  Backup b(settings(), services());
  b.setUploadLogFlag(false);
  b.setThumbnailUploadFlag(true);
  // The stored key went into a private file of the daemon's own.
  const std::string key = b.temporaryKeyFile();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(b.privateKeyPath(), key);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // Modes 0600 on the file and 0700 on its folder keep the decrypted key from other users while it
  // exists.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(key).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(contentOf(key), "the-private-key");

  // The call returns after the engine has finished, so the server's files can be compared at once.
  EXPECT_EQ(b.BackupData(folder + "/source.txt", "/STUDIO"), 0);
  EXPECT_EQ(contentOf(kovra.serverFile("alice", "STUDIO/pics/a.jpg")), "image-a");
  EXPECT_EQ(contentOf(kovra.serverFile("alice", "STUDIO/pics/b.jpg")), "image-bb");
  EXPECT_TRUE(b.temporaryKeyFile().empty());
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(sessionKeyFiles().empty());
  // The key and the password never stood on the engine's command line.
  const auto runs = kovra.invocations();
  ASSERT_EQ(runs.size(), 1u);
  const std::string argv = runs[0]["argv"].dump();
  EXPECT_EQ(argv.find("EncodedPasswordSecret"), std::string::npos);
  EXPECT_EQ(argv.find(key), std::string::npos);
  // The raw argv does not carry the key's path, so the options the engine worked with are read
  // back through optionsOf.
  const auto options = test::optionsOf(runs[0]);
  EXPECT_NE(std::find(options.begin(), options.end(), "--thumbnail"), options.end());
  EXPECT_NE(std::find(options.begin(), options.end(), "--encode"), options.end());
  EXPECT_EQ(std::find(options.begin(), options.end(), "--backup-log"), options.end());
}

TEST_F(BackupRuns, WithoutSettingsServiceTheProxyComesFromTheProxySettingsFile) {
  storeKey(true);
  root.writeFile("var/lib/tarsel/shared/Proxy-setting.plist", test::kPaneProxySettings);
  // The option has the form user:password@host:port, and the & in it is expected as it stands,
  // without any escaping.
  const std::string proxy = "--proxy=proxyuser:s3cr&t@proxy.example.net:3128";
  // Collects each matching option instead of stopping at the first, so a proxy given twice would
  // fail the comparison.
  auto proxyOptions = [](const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& a : arguments)
      if (a.rfind("--proxy=", 0) == 0) out.push_back(a);
    return out;
  };
  // engineSettings is left unset, and that is what sends Backup to the proxy settings file.
  Backup::Services fromFile;
  fromFile.clock = &tarsel::test::realClock();
  fromFile.spawner = &tarsel::test::realSpawner();
  fromFile.localDatabases = std::make_shared<OneLocalDatabase>(db);
  Backup b(settings(), fromFile);
  (void)b.BackupData(folder + "/source.txt", "/STUDIO");
  // The arguments are asked of the Backup itself, so the run's result does not matter here.
  EXPECT_EQ(proxyOptions(b.lastArguments()), std::vector<std::string>{proxy});
  // A given settings service answers instead of the file.
  Backup given(settings(), services());
  (void)given.BackupData(folder + "/source.txt", "/STUDIO");
  EXPECT_EQ(proxyOptions(given.lastArguments()), std::vector<std::string>{"--proxy="});
}

TEST_F(BackupRuns, AFailedRunReturnsMinusOneTellsTheDelegateAndStillRemovesTheKeyFile) {
  struct Delegate : StateUpdater {
    void errorOccuredDuringOperation(const std::string& text) override { errors.push_back(text); }
    std::vector<std::string> errors;
  };
  // One fault is a critical failure and the other an error line about a missing file. Both must
  // end in -1 and in exactly one message to the delegate.
  for (const std::string faults : {"critical", "error=SFERROR [x], : No such file or directory"}) {
    SCOPED_TRACE(faults);
    storeKey(false);
    kovra.exportToProcess(faults);
    Delegate d;
    Backup b(settings(), services());
    // Backup is given a plain pointer; the delegate is declared before it and so outlives it.
    b.SetDelegate(&d);
    const std::string key = b.temporaryKeyFile();
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(b.BackupData(folder + "/source.txt", "/STUDIO"), -1);
    EXPECT_FALSE(fs::exists(key));
    EXPECT_TRUE(sessionKeyFiles().empty());
    ASSERT_EQ(d.errors.size(), 1u);
    EXPECT_FALSE(d.errors[0].empty());
  }
  // The faults were set for the whole process, so they are taken out again once the loop is done.
  kovra.exportToProcess();
}

TEST_F(BackupRuns, AKeyTheCallerNamedIsNeverRemoved) {
  const std::string given = root.at("keys/caller.key");
  fs::create_directories(root.at("keys"));
  std::ofstream(given) << "caller's key";
  Backup::Settings s = settings();
  // A named key is used where it lies. No temporary copy is made, so the clean-up after the run
  // has nothing of its own to delete.
  s.privateKey = given;
  Backup b(s, services());
  EXPECT_TRUE(b.temporaryKeyFile().empty());
  EXPECT_EQ(b.BackupData(folder + "/source.txt", "/STUDIO"), 0);
  EXPECT_TRUE(fs::exists(given));
}

TEST_F(BackupRuns, ALocalDriveUploadFilesEveryReportedRecordInTheLocalDatabase) {
  const std::string drive = root.at("media/Disk/alice/Mac");
  fs::create_directories(drive);
  Backup::Settings s = settings();
  s.isLocalBackup = true;
  s.isDefaultKey = true;
  // The user's folder is followed by Mac and Backups.backupdb: the portable destination stops at
  // Mac, where the files land, and the rest shows up only in the records.
  s.serverPath = root.at("media/Disk/alice/Mac/Backups.backupdb");
  s.privateKey = "pvtkey";
  Backup b(s, services());
  b.setUploadLogFlag(false);
  EXPECT_EQ(b.BackupData(folder + "/source.txt", s.serverPath), 0);
  EXPECT_EQ(contentOf(drive + "/a.jpg"), "image-a");  // portable, no relative paths
  std::lock_guard<std::mutex> g(db->mu);
  ASSERT_EQ(db->records.size(), 2u);
  // The flag must go up once and come down once; left raised, it would still announce a running
  // local backup.
  EXPECT_EQ(db->runningChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(db->stops, 1);
  const Value& first = db->records[0];
  // The engine names the computer folder ("mpc", the last folder it writes
  // into): it is taken out of the origin.
  EXPECT_EQ(first.stringFor("mpcName"), "Mac");
  // The origin is /Mac/Backups.backupdb. Taking out the computer folder Mac leaves
  // /Backups.backupdb, and the file's name is added to that.
  EXPECT_EQ(first.stringFor("filename"), "/Backups.backupdb/a.jpg");
  EXPECT_EQ(first.stringFor("fileTransferedStatus"), "Done");
  EXPECT_EQ(first.stringFor("totalFileCount"), "2");
  EXPECT_EQ(first.stringFor("VersionNumber"), "1");
  EXPECT_FALSE(first.stringFor("encFilename").empty());
  // The second record's total covers both pictures: 7 bytes for image-a and 8 for image-bb make
  // 15.
  EXPECT_EQ(db->records[1].stringFor("totalsize"), MVUtility::formatedFileSizeAsString(15));
}

TEST_F(BackupRuns, ALocalDriveUploadWithoutTheUsersFolderRunsNoEngine) {
  Backup::Settings s = settings();
  s.isLocalBackup = true;
  // No part of this destination is named alice, so the command is not runnable and BackupData
  // returns -1 before an engine is started.
  s.serverPath = root.at("media/Disk/Mac");
  Backup b(s, services());
  const std::string key = b.temporaryKeyFile();
  EXPECT_EQ(b.BackupData(folder + "/source.txt", s.serverPath), -1);
  EXPECT_EQ(kovra.invocationCount(), 0u);
  // No key was stored in this test, so there may be no temporary file at all; if there is one, the
  // refusal must remove it too.
  if (!key.empty()) {
    EXPECT_FALSE(fs::exists(key));
  }
}

TEST_F(BackupRuns, ARsyncUploadGivesThePasswordToTheEngineAndLeavesTheDaemonsEnvironmentAlone) {
  ::unsetenv("RSYNC_PASSWORD");
  Backup::Settings s = settings();
  s.isVexloUser = false;
  s.password = "AccountPassword!";
  Backup b(s, services());
  // An rsync upload signs in with a password, so no private key is prepared for it.
  EXPECT_TRUE(b.privateKeyPath().empty());
  EXPECT_EQ(b.BackupData(folder + "/source.txt", "/STUDIO"), 0);
  const auto runs = kovra.invocations();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["env"]["RSYNC_PASSWORD"], "AccountPassword!");
  // The variable is given to the child alone. Set in the daemon's own environment, it would pass
  // to other children as well.
  EXPECT_EQ(std::getenv("RSYNC_PASSWORD"), nullptr);
  // The rsync form addresses the module mervo where the storage form uses home, which is why that
  // folder appears in the path.
  EXPECT_EQ(contentOf(kovra.serverRoot() + "/alice/mervo/STUDIO/pics/a.jpg"), "image-a");
}

// An upload for an account's user: the engine runs as that user on copies of
// the daemon's root-only files lent to her for the run, so what it writes
// (server folder or local drive) is hers; names that are links or leave the
// folder are not copied, and the lent folder goes after the run.
TEST_F(BackupRuns, AnUploadForAUserRunsAsHerOnCopiesLentToHerForTheRunOnly) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 4242;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  kovra.openTo(kUser, kUser);
  // The staged files stay in a folder only root can enter, with a link to a
  // root-only file and a name leaving the folder among the listed ones.
  const std::string secret = root.at("var/lib/secret");
  fs::create_directories(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  std::ofstream(secret + "/root.txt") << "ROOT-ONLY-BYTES";
  // The link sits among the staged pictures, so following it while copying would hand root's bytes
  // to the user's engine.
  fs::create_symlink(secret + "/root.txt", folder + "/pics/link.jpg");
  // With the staging folder closed to her, the engine can succeed only by reading the copies.
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  const std::string drive = root.at("media/Disk/alice/Mac");
  fs::create_directories(drive);
  // The engine writes to the drive as the user, so the computer folder must belong to her
  // beforehand.
  ASSERT_EQ(::chown(drive.c_str(), kUser, kUser), 0);
  struct Case {
    const char* name;
    bool localDrive;
    std::string list;
    std::optional<int> result;  // none: either (the engine decides about missing files)
    std::string written;  // one file the run must have written as the user
  };
  // In the third case /../var/lib/secret/root.txt, taken from the batch folder, does lead to the
  // secret file, so only refusing the name keeps it out. The proper picture in the same list must
  // still arrive.
  const Case cases[] = {
      {"server", false, "/pics/a.jpg\n/pics/b.jpg", 0, kovra.serverFile("alice", "STUDIO/pics/a.jpg")},
      {"local drive", true, "/pics/a.jpg\n/pics/b.jpg", 0, drive + "/a.jpg"},
      {"a link and a way out", false, "/pics/a.jpg\n/pics/link.jpg\n/../var/lib/secret/root.txt", std::nullopt,
       kovra.serverFile("alice", "STUDIO/pics/a.jpg")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by an earlier case would satisfy the checks below even if this run wrote nothing.
    fs::remove_all(kovra.serverRoot() + "/alice");
    std::ofstream(folder + "/source.txt", std::ios::trunc) << c.list;
    storeKey(true);
    Backup::Settings s = settings();
    if (c.localDrive) {
      s.isLocalBackup = true;
      s.serverPath = drive + "/Backups.backupdb";
    }
    Backup b(s, services());
    b.setUploadLogFlag(false);
    b.setRunAs(ChildCredentials{kUser, kUser, {}});
    // The engine's log grows from case to case, so the run is recognised as one more entry than
    // before, and it is the last.
    const std::size_t before = kovra.invocationCount();
    const int result = b.BackupData(folder + "/source.txt", s.serverPath);
    if (c.result) {
      EXPECT_EQ(result, *c.result);
    }
    const auto runs = kovra.invocations();
    ASSERT_EQ(runs.size(), before + 1);
    EXPECT_EQ(runs.back()["uid"], kUser);
    struct stat st {};
    // lstat looks at the entry itself, so a link's target cannot pass for the file the user's
    // engine wrote.
    ASSERT_EQ(::lstat(c.written.c_str(), &st), 0) << c.written;
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(contentOf(c.written), "image-a");
    // The engine read the key and its files from the lent folder, now gone.
    const auto options = test::optionsOf(runs.back());
    const std::string lent = Backup::lentFoldersParent();
    bool keyLent = false;
    // Only the beginning is compared, up to the slash after the parent, because the name of the
    // run's own folder is not known here.
    for (const auto& o : options) keyLent = keyLent || o.rfind("--pvt-key=" + lent + "/", 0) == 0;
    EXPECT_TRUE(keyLent);
    ASSERT_EQ(::lstat(lent.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0711u);
    // The parent folder stays, owned by root and passable but not listable for others; the folder
    // lent for this run must be gone from it.
    EXPECT_TRUE(fs::is_empty(lent));
    EXPECT_TRUE(sessionKeyFiles().empty());
    // No byte of root's reached the server.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kovra.serverRoot(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) {
        // Searches the content of each regular file, whatever its name, for the beginning of the
        // secret's text.
        EXPECT_EQ(contentOf(it->path().string()).find("ROOT-ONLY"), std::string::npos) << it->path();
      }
  }
}

TEST(BackupLocalRecords, OnlyFinishedLinesBecomeRecords) {
  test::TempRoot root;
  auto db = std::make_shared<RecordingLocalDB>();
  Backup::Services services;
  services.localDatabases = std::make_shared<OneLocalDatabase>(db);
  services.clock = &tarsel::test::realClock();
  services.spawner = &tarsel::test::realSpawner();
  Backup::Settings s;
  s.userName = "alice";
  s.isLocalBackup = true;
  s.privateKey = "k";
  Backup b(s, services);
  const std::string line = R"(<item size="5" fname="x.txt" rate_trf="1.00 MB/s" file_ver="3" mpc="Mac"/>)";
  struct Case {
    std::string output;
    std::size_t records;
  };
  // A line counts once its newline has arrived. In the third case the header is no item, the
  // middle line is complete and the last one is not, which makes one record. Broken items and
  // empty output make none, and parsing still returns true.
  for (const Case& c : {Case{line, 0}, Case{line + "\n", 1}, Case{"header\n" + line + "\n" + line, 1},
                        Case{"", 0}, Case{"<item broken\n", 0}}) {
    SCOPED_TRACE(c.output);
    // The recorder is shared by the cases, so the records of the previous one would spoil the
    // count.
    db->records.clear();
    EXPECT_TRUE(b.parseServerOutputAndUpdateDB(c.output));
    ASSERT_EQ(db->records.size(), c.records);
    if (c.records) {
      EXPECT_EQ(db->records[0].stringFor("VersionNumber"), "3");
      EXPECT_EQ(db->records[0].stringFor("speed"), "1.00 MB/s/s");
      EXPECT_EQ(db->records[0].stringFor("filename"), "/x.txt");
    }
  }
}

}  // namespace
}  // namespace tarsel
