// The backup option table: the 41 templates, the dictionary of each kind of
// backup (compared as key -> option, order carries no meaning), and the
// bandwidth limit of rsync-protocol engines.

#include "daemon/operations/engine/TarselEngineOptionTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <ostream>
#include <set>

#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/users/TarselUserData.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

using Dict = std::map<std::string, std::string>;

// Treats the table as a two-way map: a template's place in rows() equals the number of its option,
// and no key or text occurs twice, so a lookup from either side has one answer. A row inserted in
// the middle shifts the options after it, and their numbering has to follow.
TEST(EngineOptionTable, FortyOneTemplatesEachWithItsKey) {
  const auto& rows = TarselEngineOptionTable::rows();
  // Stops the test on a wrong size, since front() and back() on an empty table would be undefined
  // behaviour.
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows.front().key, "MFileFromArgument");
  EXPECT_EQ(rows.back().key, "MAppIDArgument");
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(static_cast<std::size_t>(rows[i].option), i) << rows[i].key;
  std::set<std::string_view> keys, texts;
  for (const auto& r : rows) {
    keys.insert(r.key);
    texts.insert(r.text);
  }
  EXPECT_EQ(keys.size(), 41u);
  EXPECT_EQ(texts.size(), 41u);
  // Spellings such as MXmlOutputrgument are the keys themselves and are compared letter for
  // letter, so tidying a name on one side breaks the lookup. The texts still carry their
  // placeholders, such as %.0f for the number.
  const std::vector<std::pair<std::string_view, std::string_view>> lookups = {
      {"--port=", "MPortArgument"},          {"--xml-output", "MXmlOutputrgument"},
      {"--bwlimit=%.0f", "Mbwlimit"},        {"--portable-dest=%@/", "MPortableDestinationArgument"},
      {"cluPath", "MCluPath"},               {"userAtServer", "MUserAtServer"},
      {"/", "MRootArgument"},                {"-t", "MT"},
      {"--block-size=30720", "MBlockSize"},  {"--app-id=MAC", "MAppIDArgument"},
  };
  for (const auto& [text, key] : lookups) {
    EXPECT_EQ(TarselEngineOptionTable::keyForTemplate(text), key) << text;
    EXPECT_EQ(TarselEngineOptionTable::templateForKey(key), text) << key;
  }
  // Lookups take the template, not a finished option: --port= is known, but --port=443 already has
  // its value and matches no row. An unknown key gives an empty result as well.
  EXPECT_FALSE(TarselEngineOptionTable::keyForTemplate("--port=443"));
  EXPECT_FALSE(TarselEngineOptionTable::templateForKey("MNoSuchArgument"));
}

// One backup to build and the options it must yield. The cases fill it by position, so moving a
// field among others of its type would swap values without a compile error. The word THROTTLE in
// expected stands for the --bw-file option, whose path is known only at run time.
struct BackupCase {
  std::string name;
  std::int32_t operationType;
  // In the cases, 0 goes with the plain executable, 1 with the de-duplicating one, and 3 with the
  // rsync option set, which also runs the de-duplicating executable.
  std::int32_t serverType;
  // Works together with accountType: in a de-duplicating online backup, start type 2 with account
  // type 2 leaves --seekid out, while 2 with 1, and 0 or 1 with 2, keep it.
  std::int32_t startType;
  std::int32_t accountType;
  bool defaultKey;
  // For an rsync backup, true puts localhost in place of the server name and keeps the capitals of
  // the user name.
  bool ssl;
  // A whole option; the bare --proxy= means no proxy and yields no entry in the dictionary.
  std::string proxy;
  // Text to write to the throttle file; when it is empty, no file is made.
  std::string throttle;
  Dict expected;
};

// Cases show by name in test listings instead of as raw bytes.
void PrintTo(const BackupCase& c, std::ostream* out) { *out << c.name; }

class BackupDictionary : public ::testing::TestWithParam<BackupCase> {};

// Ends in a slash because intCancel is joined straight onto it. The expected --temp option names
// the folder one level up, without a closing slash.
constexpr const char* kFolder = "/var/lib/tarsel/users/Anna/Operation/Backup/";

// Runs backupArguments() on a fixed account, varying just what the case sets. The dictionary test
// and the command-line test both come through here, so a changed constant has to be carried into
// both sets of expected values.
EngineOptions build(const BackupCase& c, const std::string& throttlePath) {
  TarselUserData user;
  user.setUserName("Anna.Smith");
  user.setLoggedUserName("Anna.Smith");
  user.setVexloServerIP("store.example");
  user.setPort("--port=443");
  user.setEncodedPwd("PWD");
  user.setEncodedPrivKey("KEY");
  user.setIsDefaultKeyAccount(c.defaultKey);
  user.setDeviceID("DEV");
  user.setMpcName("annasmac");
  user.setIsSSL(c.ssl);
  TarselOperationDataModel op;
  op.setOperationType(OperationType(c.operationType));
  op.setServerType(ServerType(c.serverType));
  op.setOperationStartType(OperationStartType(c.startType));
  // The local destination brings its own leading slash and gives ::home/media/anna/drive.
  // Macintosh has none, so a slash is put between and the storage service gets ::home/Macintosh.
  // The de-duplicating online backup leaves the destination out and ends in ::home.
  op.setDestinationForEngine(c.operationType == 1 ? "/media/anna/drive" : "Macintosh");
  TarselEngineOptionTable::BackupInputs in;
  in.operationFolder = kFolder;
  in.throttleFilePath = throttlePath;
  in.proxyArgument = c.proxy;
  in.accountType = c.accountType;
  in.executablePath = "/opt/tarsel/bin/kovra";
  in.dedupExecutablePath = "/opt/tarsel/bin/kovra-dedup";
  return TarselEngineOptionTable::backupArguments(user, op, in);
}

// Comparing whole maps makes an extra option fail just as a missing one does, which catches an
// option leaking from one kind of backup into another.
TEST_P(BackupDictionary, HoldsExactlyTheOptionsOfItsKind) {
  const BackupCase& c = GetParam();
  test::TempRoot root;
  const std::string throttle = root.at("MVThrottle");
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // build() runs. The rsync cases need this, as their --bwlimit comes from the file's content.
  if (!c.throttle.empty()) std::ofstream(throttle) << c.throttle;
  Dict expected = c.expected;
  for (auto& [key, value] : expected)
    if (value == "THROTTLE") value = "--bw-file=" + throttle;
  EXPECT_EQ(build(c, throttle).byKey(), expected);
}

// The options every storage-service or de-duplicating online backup has.
Dict onlineCommon(const std::string& exe, const std::string& destination) {
  // Values are finished options, apart from THROTTLE, which the test fills in later. The rsync set
  // is not built on this one because it has no --encode, private key, password file, --temp or
  // --bw-file.
  return {{"MRelativeArgument", "--relative"},
          {"MAddProgressArgument", "--add-progress"},
          {"MXmlOutputrgument", "--xml-output"},
          {"MEncodeArgument", "--encode"},
          {"MTimeoutArgument", "--timeout=900"},
          {"MBandWidthArgument", "THROTTLE"},
          {"MPrivateKeyArgument", "--pvt-key=KEY"},
          {"MPasswordFileArgument", "--password-file=PWD"},
          {"MtempPathArgument", "--temp=/var/lib/tarsel/users/Anna/Operation"},
          {"MRootArgument", "/"},
          {"MChkCancelArgument", std::string("--chk-cancel=") + kFolder + "intCancel"},
          {"MPortArgument", "--port=443"},
          {"MCluPath", exe},
          {"MUserAtServer", destination}};
}

// Takes the dictionary by value, so the shared base sets stay as they are. Removal comes first, so
// a key in both lists ends with its new value. Assigning through d[k] replaces an existing entry,
// which insert() would leave alone; LocalDefaultKey relies on this to turn --def-local=0 into
// --def-local=1.
Dict with(Dict d, const Dict& more, const std::vector<std::string>& drop = {}) {
  for (const auto& k : drop) d.erase(k);
  for (const auto& [k, v] : more) d[k] = v;
  return d;
}

const Dict kDevice = {{"MNickNameArgument", "--nick-name=annasmac"}, {"MDeviceIdArgument", "--device-id=DEV"}};

// Feeds both the dictionary test and the command-line test. The name is also the key into the
// golden lines, so a new case needs an entry there. GoogleTest builds the test name from it too,
// so it must be unique and made of letters, digits or underscores.
std::vector<BackupCase> cases() {
  const std::string dedup = "/opt/tarsel/bin/kovra-dedup", plain = "/opt/tarsel/bin/kovra";
  const Dict dedupOnline = with(onlineCommon(dedup, "anna.smith@store.example::home"), kDevice);
  // Compared with an online de-duplicating backup, --timeout, --chk-cancel and the device options
  // are gone. The drive path occurs twice: in --portable-dest, where the template adds the closing
  // slash, and after ::home in the destination.
  const Dict local = {{"MRelativeArgument", "--relative"},
                      {"MAddProgressArgument", "--add-progress"},
                      {"MXmlOutputrgument", "--xml-output"},
                      {"MEncodeArgument", "--encode"},
                      {"MBandWidthArgument", "THROTTLE"},
                      {"MPrivateKeyArgument", "--pvt-key=KEY"},
                      {"MPasswordFileArgument", "--password-file=PWD"},
                      {"MtempPathArgument", "--temp=/var/lib/tarsel/users/Anna/Operation"},
                      {"MRootArgument", "/"},
                      {"MNoVersionArgument", "--no-versions"},
                      {"MNoAuthArgument", "--def-local=0"},
                      {"MEncryptedFileOptionArgument", "--enc-opt"},
                      {"MPortableArgument", "--portable"},
                      {"MPortableDestinationArgument", "--portable-dest=/media/anna/drive/"},
                      {"MPortArgument", "--port=443"},
                      {"MCluPath", dedup},
                      {"MUserAtServer", "anna.smith@store.example::home/media/anna/drive"}};
  // The limit is a number worked out from the throttle file, where the other kinds pass on the
  // path of that file. 16383 belongs to the text 50, so a case with another throttle must override
  // Mbwlimit, as RsyncPaused does.
  const Dict rsync = {{"MRelativeArgument", "--relative"},
                      {"MXmlOutputrgument", "--xml-output"},
                      {"MTimeoutArgument", "--timeout=900"},
                      {"MRootArgument", "/"},
                      {"MChkCancelArgument", std::string("--chk-cancel=") + kFolder + "intCancel"},
                      {"MNickNameArgument", "--nick-name=annasmac"},
                      {"MDeviceIdArgument", "--device-id=DEV"},
                      {"MSeekIdArgument", "--seekid"},
                      {"MProgressForRsyncArgument", "--progress"},
                      {"MV", "-v"},
                      {"MT", "-t"},
                      {"MCompress", "--compress"},
                      {"MInplace", "--inplace"},
                      {"Mbwlimit", "--bwlimit=16383"},
                      {"MPortArgument", "--port=443"},
                      {"MCluPath", dedup},
                      {"MUserAtServer", "anna.smith@store.example::mervo/Macintosh"}};
  // The numbers after the name are operation, server, start and account type, then come the
  // default-key and SSL flags. The two DedupContinuous cases have the same inputs except for the
  // account type, which ties the missing --seekid to that value.
  return {
      {"DedupInteractive", 0, 1, 0, 2, false, false, "--proxy=", "100",
       with(dedupOnline, {{"MSeekIdArgument", "--seekid"}})},
      {"DedupWithProxy", 0, 1, 1, 2, false, false, "--proxy=proxy.example:3128", "100",
       with(dedupOnline, {{"MSeekIdArgument", "--seekid"}, {"MProxy", "--proxy=proxy.example:3128"}})},
      {"DedupContinuousOfTypeTwo", 0, 1, 2, 2, false, false, "--proxy=", "100", dedupOnline},
      {"DedupContinuousOfTypeOne", 0, 1, 2, 1, false, false, "--proxy=", "100",
       with(dedupOnline, {{"MSeekIdArgument", "--seekid"}})},
      {"StorageService", 0, 0, 0, 0, false, false, "--proxy=", "100",
       onlineCommon(plain, "anna.smith@store.example::home/Macintosh")},
      {"Local", 1, 1, 0, 2, false, false, "--proxy=", "100", local},
      {"LocalDefaultKey", 1, 1, 0, 2, true, false, "--proxy=", "100", with(local, {{"MNoAuthArgument", "--def-local=1"}})},
      {"RsyncAtHalfBandwidth", 0, 3, 0, 3, false, false, "--proxy=", "50", rsync},
      {"RsyncThroughTheTunnelKeepsTheNameAsEntered", 0, 3, 0, 3, false, true, "--proxy=", "50",
       with(rsync, {{"MUserAtServer", "Anna.Smith@localhost::mervo/Macintosh"}})},
      {"RsyncPaused", 0, 3, 0, 3, false, false, "--proxy=", "-1",
       with(rsync, {{"Mbwlimit", "--bwlimit=-327"}})},
  };
}

INSTANTIATE_TEST_SUITE_P(Backups, BackupDictionary, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The whole command line of each kind of backup, byte for byte: engines get
// their options in one fixed order, and however the options are held on the
// way, what reaches the engine stays as it was.
TEST(EngineOptionTable, TheCommandLineOfEachBackupIsByteForByte) {
  using Args = std::vector<std::string>;
  // After the executable and the three file options, the expected order is the byte order of the
  // option keys, not of the texts. So / (MRootArgument) stands between --relative and --seekid,
  // and --bwlimit (Mbwlimit) and --temp (MtempPathArgument) follow --xml-output, as lower-case
  // letters sort after capitals. Port and destination are kept out of that order and come last.
  // Renaming a key can therefore move its option.
  const std::map<std::string, Args> golden = {
      {"DedupInteractive",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--bw-file=THROTTLE",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--device-id=DEV",
        "--encode",
        "--nick-name=annasmac",
        "--password-file=PWD",
        "--pvt-key=KEY",
        "--relative",
        "/",
        "--seekid",
        "--timeout=900",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home"}},
      {"DedupWithProxy",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--bw-file=THROTTLE",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--device-id=DEV",
        "--encode",
        "--nick-name=annasmac",
        "--password-file=PWD",
        "--pvt-key=KEY",
        "--proxy=proxy.example:3128",
        "--relative",
        "/",
        "--seekid",
        "--timeout=900",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home"}},
      {"DedupContinuousOfTypeTwo",
       {"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--add-progress", "--bw-file=THROTTLE", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--device-id=DEV", "--encode", "--nick-name=annasmac", "--password-file=PWD", "--pvt-key=KEY", "--relative",
        "/", "--timeout=900", "--xml-output", "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443",
        "anna.smith@store.example::home"}},
      {"DedupContinuousOfTypeOne",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--bw-file=THROTTLE",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--device-id=DEV",
        "--encode",
        "--nick-name=annasmac",
        "--password-file=PWD",
        "--pvt-key=KEY",
        "--relative",
        "/",
        "--seekid",
        "--timeout=900",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home"}},
      {"StorageService",
       {"/opt/tarsel/bin/kovra", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--add-progress", "--bw-file=THROTTLE", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--encode", "--password-file=PWD", "--pvt-key=KEY", "--relative", "/", "--timeout=900", "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443", "anna.smith@store.example::home/Macintosh"}},
      {"Local",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--bw-file=THROTTLE",
        "--encode",
        "--enc-opt",
        "--def-local=0",
        "--no-versions",
        "--password-file=PWD",
        "--portable",
        "--portable-dest=/media/anna/drive/",
        "--pvt-key=KEY",
        "--relative",
        "/",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home/media/anna/drive"}},
      {"LocalDefaultKey",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--bw-file=THROTTLE",
        "--encode",
        "--enc-opt",
        "--def-local=1",
        "--no-versions",
        "--password-file=PWD",
        "--portable",
        "--portable-dest=/media/anna/drive/",
        "--pvt-key=KEY",
        "--relative",
        "/",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home/media/anna/drive"}},
      {"RsyncAtHalfBandwidth",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--compress",
        "--device-id=DEV",
        "--inplace",
        "--nick-name=annasmac",
        "--progress",
        "--relative",
        "/",
        "--seekid",
        "-t",
        "--timeout=900",
        "-v",
        "--xml-output",
        "--bwlimit=16383",
        "--port=443",
        "anna.smith@store.example::mervo/Macintosh"}},
      {"RsyncThroughTheTunnelKeepsTheNameAsEntered",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--compress",
        "--device-id=DEV",
        "--inplace",
        "--nick-name=annasmac",
        "--progress",
        "--relative",
        "/",
        "--seekid",
        "-t",
        "--timeout=900",
        "-v",
        "--xml-output",
        "--bwlimit=16383",
        "--port=443",
        "Anna.Smith@localhost::mervo/Macintosh"}},
      {"RsyncPaused",
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Backup/intCancel",
        "--compress",
        "--device-id=DEV",
        "--inplace",
        "--nick-name=annasmac",
        "--progress",
        "--relative",
        "/",
        "--seekid",
        "-t",
        "--timeout=900",
        "-v",
        "--xml-output",
        "--bwlimit=-327",
        "--port=443",
        "anna.smith@store.example::mervo/Macintosh"}},
  };
  for (const BackupCase& c : cases()) {
    test::TempRoot root;
    const std::string throttle = root.at("MVThrottle");
    if (!c.throttle.empty()) std::ofstream(throttle) << c.throttle;
    // These facts must describe the same backup that build() gives the option table, or the line
    // would mix two kinds.
    engine_command_line::EngineSpecificFacts f;
    f.operationType = c.operationType;
    f.operationDetailedType = c.operationType == LocalBackup ? LocalBackupOp : OnlineBackupOp;
    f.serverType = c.serverType;
    const auto options = build(c, throttle);
    Args line = engine_command_line::fullCommandLine(
        options, "/op/File_0", "/op/OutData_0.txt", "/op/ErrorData_0.txt",
        engine_command_line::engineSpecificArguments(options, f, {}).arguments);
    // Goes the opposite way from the dictionary test: there the expected value takes the real
    // path, here the real path is turned back into the placeholder so that the golden lines can
    // stay constant.
    for (auto& a : line)
      if (a == "--bw-file=" + throttle) a = "--bw-file=THROTTLE";
    std::string shown;
    for (const auto& a : line) shown += "\"" + a + "\", ";
    // A case without a golden entry ends the test here, before at() would throw, and the message
    // shows the actual line in the quoted form the table uses.
    ASSERT_TRUE(golden.count(c.name)) << c.name << ": " << shown;
    EXPECT_EQ(line, golden.at(c.name)) << c.name << ": " << shown;
  }
}

TEST(EngineOptionTable, BandwidthLimitOfTheThrottleFile) {
  test::TempRoot root;
  const std::string path = root.at("MVThrottle");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"100", "--bwlimit=32765"}, {"50", "--bwlimit=16383"}, {"1", "--bwlimit=328"},
      {"-1", "--bwlimit=-327"},   {"75\n", "--bwlimit=24574"}, {"fast", "--bwlimit=0"},
  };
  // Truncation matters because the path is reused: 50 written over 100 without it would leave 500.
  for (const auto& [text, option] : table) {
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(TarselEngineOptionTable::bandwidthLimitOption(path), option) << text;
  }
  // Order matters from here: the next two checks need the file gone, the last one needs it written
  // anew. A missing file gives the same 0 as text without a number and does not count as paused,
  // while -1 does.
  std::filesystem::remove(path);
  EXPECT_EQ(TarselEngineOptionTable::bandwidthLimitOption(path), "--bwlimit=0");
  EXPECT_FALSE(TarselEngineOptionTable::isThrottlePaused(path));
  std::ofstream(path, std::ios::trunc) << "-1";
  EXPECT_TRUE(TarselEngineOptionTable::isThrottlePaused(path));
}

}  // namespace
}  // namespace tarsel
