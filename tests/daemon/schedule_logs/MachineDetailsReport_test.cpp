/*
 * Runs the machine details report against a temporary root and checks the XML it writes into an
 * account's session folder and hands to the log upload. Details wires the real session log
 * controller to a fake upload that records each request and copies the listed file into a "server"
 * folder, so the tests can compare what was written with what was sent. The folder sizes come from
 * a stub that also records which folder was measured.
 */
#include "daemon/schedule_logs/reports/MachineDetailsReport.h"

#include <gtest/gtest.h>

#include "daemon/schedule_logs/logs/OnlineLogController.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/daemon/schedule_logs/LogsWorld.h"
#include "tests/daemon/schedule_logs/SessionUploadWorld.h"

namespace tarsel {
namespace {

// 2048 KB for every folder; the folders asked for are recorded.
class RecordedFolderSizes final : public LocalFolderSizeService {
 public:
  // The vector belongs to the caller and must outlive this object. Being held by reference, it can
  // also grow inside the const folderSizeKB.
  explicit RecordedFolderSizes(std::vector<std::string>& roots) : roots_(roots) {}
  double folderSizeKB(const std::string& root, const std::string&) const override {
    roots_.push_back(root);
    return 2048.0;
  }

 private:
  std::vector<std::string>& roots_;
};

// The upload callback captures this object's address, so a Details has to stay where it was built,
// and it must outlive the reports from make(), which hold a plain pointer to the shared log
// controller.
struct Details {
  explicit Details(test::LogsWorld& w) : world(w) {
    SessionLogController::Services s;
    s.clock = world.clock.get();
    s.upload = std::make_shared<test::FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) {
      requests.push_back(r);
      // The request names the list file by its full path while readFile takes one relative to the
      // root, so the root's prefix is cut off first.
      const std::string list = world.root.readFile(r.listFile.substr(world.root.path().size()));
      // Both leading slashes must go: joining a std::filesystem::path with an absolute path drops
      // the left side, and the copy would land outside the test's root.
      const auto to = std::filesystem::path(world.root.at("server")) / r.serverPath.substr(1) / list.substr(1);
      std::filesystem::create_directories(to.parent_path());
      std::filesystem::copy_file(r.sourceFolder + list.substr(1), to);
      return AuxiliaryUploadResult{};
    });
    shared = OnlineLogController::make(s);
    // The password is stored encrypted, and the upload test expects plain "secret" in the request,
    // so decryption is covered too.
    world.root.writeFile("var/lib/tarsel/users/acct/LDB/LDBDetails.plist",
                         "<plist version=\"1.0\"><dict><key>Password</key><string>" +
                             MervoExtension::encryptedString("secret") +
                             "</string><key>Server IP</key><string>10.0.0.9</string></dict></plist>");
  }
  MachineDetailsReport make() {
    MachineDetailsReport::Services m;
    m.accounts = world.accounts;
    auto computer = std::make_shared<test::FakeComputerFacts>();
    computer->console = "alice";
    computer->currentName = "Alice's Studio";
    m.computer = computer;
    m.folderSizes = std::make_shared<RecordedFolderSizes>(sizeRoots);
    m.sessionLogs = shared.get();
    return MachineDetailsReport(m);
  }
  test::LogsWorld& world;
  std::shared_ptr<OnlineLogController> shared;
  std::vector<AuxiliaryUploadRequest> requests;
  std::vector<std::string> sizeRoots;
};

TEST(MachineDetailsReport, TheDocumentHoldsTheCountsThatTheCountFileHas) {
  EXPECT_EQ(MachineDetailsReport::machineDetailsDocument(
                "2024-03-05 21:08:08",
                Value::makeDictionary({{"FileCount", Value("12")}, {"SuccessCount", Value("10")}}), "2.1 MB"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> <QuotaSize>2.1 MB</QuotaSize> "
            "<LastBackup>2024-03-05 21:08:08</LastBackup> <FileCount>12</FileCount><SuccessCount>10</SuccessCount>"
            "</machinedetails>");
  // A totalSize in the dictionary wins over the size argument "x" and is XML-escaped, and counts
  // that are absent leave no empty elements.
  EXPECT_EQ(MachineDetailsReport::machineDetailsDocument("t", Value::makeDictionary({{"totalSize", Value("1 <GB>")}}), "x"),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> <QuotaSize>1 &lt;GB&gt;</QuotaSize> "
            "<LastBackup>t</LastBackup> </machinedetails>");
}

TEST(MachineDetailsReport, AMultipleComputerFolderIsUploadedUnderItsName) {
  test::LogsWorld world;
  Details d(world);
  world.root.writeFile("var/lib/tarsel/MultiplePCState.plist",
                       "<plist version=\"1.0\"><dict><key>acct</key><dict><key>EnableMultipleMacBackupKey</key>"
                       "<string>1</string><key>MultipleMacFolderName</key><string>Office_MAC</string></dict></dict></plist>");
  // The session folder is "Office" although the configured name is "Office_MAC"; the full name
  // appears only in the folder measured.
  const std::string session = "var/lib/tarsel/users/acct/SessionUpload/Office/";
  world.root.writeFile(session + "BackupTime.txt", "2024-03-05 21:08:08");
  world.root.writeFile(session + "FileCountInfo.plist",
                       "<plist version=\"1.0\"><dict><key>FileCount</key><string>3</string>"
                       "<key>SuccessCount</key><string>3</string></dict></plist>");
  d.make().SystemInfoUpdate("acct");
  EXPECT_EQ(d.sizeRoots, (std::vector<std::string>{"/Office_MAC"}));
  // The stub's 2048 KB become 2048 * 1024 = 2097152 bytes before formatting.
  const std::string expected = MachineDetailsReport::machineDetailsDocument(
      "2024-03-05 21:08:08", Value::makeDictionary({{"FileCount", Value("3")}, {"SuccessCount", Value("3")}}),
      MVUtility::formatedFileSizeAsString(2048 * 1024));
  EXPECT_EQ(world.root.readFile(session + "Office.xml"), expected);
  EXPECT_EQ(world.root.readFile(session + "SystemInfoUpdate.txt"), "/Office.xml");
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0].serverPath, "/backup_restore_logs_do_not_delete/Office");
  EXPECT_EQ(d.requests[0].password, "secret");
  EXPECT_EQ(d.requests[0].serverIP, "10.0.0.9");
  EXPECT_EQ(world.root.readFile("server/backup_restore_logs_do_not_delete/Office/Office.xml"), expected);
  // The session folder keeps its files; only the engine's error file goes.
  EXPECT_TRUE(world.root.exists(session + "BackupTime.txt"));
  EXPECT_FALSE(world.root.exists(session + "error.rtf"));
}

TEST(MachineDetailsReport, WithoutABackupTimeNothingIsWrittenOrSent) {
  test::LogsWorld world;
  Details d(world);
  d.make().SystemInfoUpdate("acct");
  EXPECT_TRUE(d.requests.empty());
  // With no multiple-computer file the whole account root is measured, even though nothing is sent
  // afterwards.
  EXPECT_EQ(d.sizeRoots, (std::vector<std::string>{"/"}));
  EXPECT_FALSE(world.root.exists("var/lib/tarsel/users/acct/SessionUpload/AlicesStudio/AlicesStudio.xml"));
  d.make().SystemInfoUpdate("../acct");
  // The one entry is left from the first call, so the refused name never got as far as a size
  // request.
  EXPECT_EQ(d.sizeRoots.size(), 1u) << "a name that is not one path component is refused at once";
}

}  // namespace
}  // namespace tarsel
