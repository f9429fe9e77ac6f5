// The whole command line of each kind of restore, byte for byte: engines get
// their options in one fixed order, and however the options are held on the
// way, what reaches the engine stays as it was.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/managers/restore/TarselRestoreManager.h"
#include "daemon/operations/engine/EngineCommandLine.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "foundation/protocol/OperationTypes.h"
#include "foundation/users/TarselUserData.h"

namespace tarsel {
namespace {

using Args = std::vector<std::string>;

// One row holds the inputs that choose an engine and its options, and the exact argument vector
// they must produce. The three type numbers go through both halves of the build, the general
// options and the engine-specific arguments, so a row describes a single restore from end to end.
struct RestoreCase {
  std::string name;
  std::int32_t operationType;
  std::int32_t detailedType;
  std::int32_t serverType;
  // This is the complete option, not just the address. A bare "--proxy=" stands for no proxy, and
  // the expected lines of such rows have no proxy option at all.
  std::string proxy;
  // In most rows the first entry is the source folder and the rest are names below it: "/Docs"
  // ends up as "home//Docs/" in the source argument. The root marker adds no folder, so that
  // source stops at "home//". The Rsync row takes its source from the last entry instead,
  // "/Projects".
  Args list;
  // Element 0 is the engine's own path. The last two elements are the source and the destination,
  // in that order.
  Args line;
};

TEST(RestoreEngineOptions, TheCommandLineOfEachRestoreIsByteForByte) {
  // Server type 0 expects the plain kovra engine and the bare restore folder. Types 1 and 3 expect
  // kovra-dedup, a --device-id option and the computer's name as a subfolder,
  // "/home/anna/Restored/annasmac/". Position matters as much as presence: in the proxy row the
  // proxy option sits between --pvt-key and --relative.
  const std::vector<RestoreCase> table = {
      {"StorageServiceOnline",
       OnlineRestore,
       OnlineRestoreOp,
       0,
       "--proxy=",
       {"/Users/anna/Documents", "a.txt"},
       {"/opt/tarsel/bin/kovra", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--add-progress", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Restore/intCancel", "--encode",
        "--password-file=PWD", "--pvt-key=KEY", "--relative", "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443",
        "anna.smith@store.example::home//Users/anna/Documents/", "/home/anna/Restored"}},
      {"DedupOnlineWithProxy",
       OnlineRestore,
       OnlineRestoreOp,
       1,
       "--proxy=proxy.example:3128",
       {"/Users/anna/Documents", "a.txt"},
       {"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--add-progress", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Restore/intCancel", "--device-id=DEV",
        "--encode", "--password-file=PWD", "--pvt-key=KEY", "--proxy=proxy.example:3128", "--relative", "--type",
        "--xml-output", "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443",
        "anna.smith@store.example::home//Users/anna/Documents/", "/home/anna/Restored/annasmac/"}},
      {"DedupTrash",
       OnlineRestore,
       OnlineRestoreTrashOp,
       1,
       "--proxy=",
       {"/Docs", "a.txt"},
       {"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--trash", "--add-progress", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Restore/intCancel",
        "--device-id=DEV", "--encode", "--password-file=PWD", "--pvt-key=KEY", "--relative", "--type", "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443", "anna.smith@store.example::home//Docs/",
        "/home/anna/Restored/annasmac/"}},
      {"DedupFromTheRoot",
       OnlineRestore,
       OnlineRestoreOp,
       1,
       "--proxy=",
       {std::string(engine_command_line::kRootMarker), "/a/x.txt"},
       {"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--add-progress", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Restore/intCancel", "--device-id=DEV",
        "--encode", "--no-relative", "--password-file=PWD", "--pvt-key=KEY", "--type", "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation", "--port=443", "anna.smith@store.example::home//",
        "/home/anna/Restored/annasmac/"}},
      {"DedupLocal",
       LocalRestore,
       LocalRestoreOp,
       1,
       "--proxy=",
       {"/Docs", "a.txt"},
       {"/opt/tarsel/bin/kovra-dedup",
        "--files-from=/op/File_0",
        "--o=/op/OutData_0.txt",
        "--e=/op/ErrorData_0.txt",
        "--add-progress",
        "--device-id=DEV",
        "--encode",
        "--enc-opt",
        "--mask-name",
        "--def-local=0",
        "--no-versions",
        "--password-file=PWD",
        "--portable",
        "--portable-dest=/media/anna/drive/",
        "--pvt-key=KEY",
        "--relative",
        "--xml-output",
        "--temp=/var/lib/tarsel/users/Anna/Operation",
        "--port=443",
        "anna.smith@store.example::home/media/anna/drive//Docs/",
        "/home/anna/Restored/annasmac/"}},
      {"Rsync",
       OnlineRestore,
       OnlineRestoreOp,
       3,
       "--proxy=",
       {"/Users/anna", "a.txt", "/Projects"},
       {"/opt/tarsel/bin/kovra-dedup", "--files-from=/op/File_0", "--o=/op/OutData_0.txt", "--e=/op/ErrorData_0.txt",
        "--block-size=30720", "--chk-cancel=/var/lib/tarsel/users/Anna/Operation/Restore/intCancel", "--compress",
        "--device-id=DEV", "--progress", "-t", "--type", "-v", "--xml-output", "--port=443",
        "Anna.Smith@store.example::mervo/Projects/Macintosh", "/home/anna/Restored/annasmac/"}},
  };
  // The user and the operation are built anew for each row, so no setting can carry over from the
  // row before.
  for (const RestoreCase& c : table) {
    TarselUserData user;
    // The capitals are deliberate test data: the Rsync source keeps "Anna.Smith", while the other
    // rows start theirs with the lower-case userAtServerArgument given below, so the result shows
    // which of the two was used.
    user.setUserName("Anna.Smith");
    user.setLoggedUserName("Anna.Smith");
    user.setVexloServerIP("store.example");
    user.setPort("--port=443");
    user.setEncodedPwd("PWD");
    user.setEncodedPrivKey("KEY");
    user.setDeviceID("DEV");
    user.setMpcName("annasmac");
    TarselOperationDataModel op;
    op.setOperationType(OperationType(c.operationType));
    op.setOperationDetailedType(OperationDetailedType(c.detailedType));
    op.setServerType(ServerType(c.serverType));
    // A local restore puts the drive's path into --portable-dest, with a slash added, and into the
    // source. For the online rows "/Macintosh" shows only in the Rsync source, after "/Projects".
    op.setDestinationForEngine(c.operationType == LocalRestore ? "/media/anna/drive" : "/Macintosh");
    op.setRestoreDestinationPath("/home/anna/Restored");
    // The operation folder is passed with its final slash. The expected --chk-cancel path is that
    // folder plus "intCancel", and --temp names its parent, without "Restore/".
    const auto options = TarselRestoreManager::restoreArguments(
        user, op, "/var/lib/tarsel/users/Anna/Operation/Restore/", c.proxy, "/opt/tarsel/bin/kovra",
        "/opt/tarsel/bin/kovra-dedup");
    // These facts must agree with the user and operation filled in above; a mismatch would build
    // the two halves of the line for different restores.
    engine_command_line::EngineSpecificFacts f;
    f.operationType = c.operationType;
    f.operationDetailedType = c.detailedType;
    f.serverType = c.serverType;
    f.userName = user.userName();
    f.loggedUserName = user.loggedUserName();
    f.vexloServerIP = user.vexloServerIP();
    f.destinationForEngine = op.destinationForEngine();
    f.userAtServerArgument = "anna.smith@store.example::home";
    // The three /op paths become --files-from, --o and --e, straight after the engine path in each
    // expected line.
    const Args line = engine_command_line::fullCommandLine(
        options, "/op/File_0", "/op/OutData_0.txt", "/op/ErrorData_0.txt",
        engine_command_line::engineSpecificArguments(options, f, c.list).arguments);
    std::string shown;
    // Quotes and commas give the actual line the same form as the table, so a failure can be
    // compared with its row element by element.
    for (const auto& a : line) shown += "\"" + a + "\", ";
    // Comparing whole vectors checks order and count too, so a moved, missing or extra option
    // fails. EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(line, c.line) << c.name << ": " << shown;
  }
}

}  // namespace
}  // namespace tarsel
