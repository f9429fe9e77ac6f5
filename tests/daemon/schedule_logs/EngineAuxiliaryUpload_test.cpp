// The session logs' upload through the stand-in engine: the listed files
// reach the account's server folder, and a failed run comes back as -1 with
// the engine's error text.

#include "daemon/schedule_logs/reports/EngineAuxiliaryUpload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "daemon/database/EngineSettingsService.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "tests/support/Kovra.h"
#include "tests/support/RealTestSpawner.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// A file that can't be opened gives an empty string, so a missing upload shows up as a failed
// comparison.
std::string contentOf(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds what one engine run needs before each test: the engine's world, a staging folder with two
// logs and their list, an error file, and alice's key file, whose text is stored encrypted. A test
// then passes request() to an upload made from services().
class EngineAuxiliaryUploadTest : public ::testing::Test {
 protected:
  EngineAuxiliaryUploadTest() : kovra(root.at("world")) {
    fs::create_directories(root.at("world"));
    kovra.exportToProcess();
    staging = root.at("staging") + "/";
    fs::create_directories(staging + "LOGXML");
    std::ofstream(staging + "LOGXML/03-09-2024.xml") << "<records></records>";
    std::ofstream(staging + "Backup_Success.txt") << "session text";
    // The listed names start with a slash and are relative to the staging folder. On the server
    // they follow serverPath, so the first one arrives as LOGS/mac/LOGXML/03-09-2024.xml.
    std::ofstream(staging + "list.txt") << "/LOGXML/03-09-2024.xml\n/Backup_Success.txt";
    std::ofstream(staging + "error.rtf") << "";
    const std::string keys = root.at("var/lib/tarsel/alice");
    fs::create_directories(keys);
    std::ofstream(keys + "/" + std::string(MVUtility::kPrivateKeyFileName)) << MervoExtension::encryptedString("the-key");
  }

  AuxiliaryUploadRequest request() const {
    AuxiliaryUploadRequest r;
    r.executerPath = test::kovraPath();
    r.userName = "alice";
    r.password = "EncodedPasswordSecret";
    r.portOption = "--port=443";
    r.serverIP = "backup.example";
    r.errorFile = staging + "error.rtf";
    r.sourceFolder = staging;
    r.serverPath = "/LOGS/mac";
    r.listFile = staging + "list.txt";
    r.isVexloUser = true;
    return r;
  }

  // No proxy.
  class NoProxySettings final : public EngineSettingsService {
   public:
    std::string proxyArgument() const override { return "--proxy="; }
    int failureType(const std::string&) const override { return 0; }
  };

  static Backup::Services services() {
    Backup::Services s;
    s.clock = &tarsel::test::realClock();
    s.spawner = &tarsel::test::realSpawner();
    s.engineSettings = std::make_shared<NoProxySettings>();
    return s;
  }

  // root must stay declared before kovra, because members are built in this order and kovra's
  // initializer takes a path from root.
  test::TempRoot root;
  test::KovraWorld kovra;
  std::string staging;
};

TEST_F(EngineAuxiliaryUploadTest, TheListedLogsReachTheServerWithTheSecretsOffTheCommandLine) {
  const auto result = engineAuxiliaryUpload(services())->upload(request());
  EXPECT_EQ(result.code, 0) << result.errorText;
  EXPECT_EQ(contentOf(kovra.serverFile("alice", "LOGS/mac/LOGXML/03-09-2024.xml")), "<records></records>");
  EXPECT_EQ(contentOf(kovra.serverFile("alice", "LOGS/mac/Backup_Success.txt")), "session text");
  const auto runs = kovra.invocations();
  ASSERT_EQ(runs.size(), 1u);
  // The whole argument list is searched as one JSON text, so the password would be found in any
  // argument, even as part of a longer one. The options are looked up separately through
  // optionsOf.
  EXPECT_EQ(runs[0]["argv"].dump().find("EncodedPasswordSecret"), std::string::npos);
  const auto options = test::optionsOf(runs[0]);
  EXPECT_NE(std::find(options.begin(), options.end(), "--backup-log"), options.end());
}

TEST_F(EngineAuxiliaryUploadTest, AFailedRunIsMinusOneWithTheEnginesText) {
  // Exporting "critical" makes the engine's run fail. The setting outlives the upload, so the
  // plain export at the end puts the normal one back; the checks between are EXPECTs, which don't
  // leave the test early and skip it.
  kovra.exportToProcess("critical");
  const auto result = engineAuxiliaryUpload(services())->upload(request());
  EXPECT_EQ(result.code, -1);
  EXPECT_FALSE(result.errorText.empty());
  kovra.exportToProcess();
}

}  // namespace
}  // namespace tarsel
