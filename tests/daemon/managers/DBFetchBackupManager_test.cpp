// De-duplicating and storage-account backups fed from the backup database,
// run for real through the stand-in engine: new content goes up once and
// its copies are linked to it, a backup already in sync ends without an
// engine, a failed upload is retried through another copy of the same
// content (never one that failed), and the link engines' command lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "daemon/managers/DedupListLines.h"
#include "daemon/managers/TarselLinkOperationHandler.h"
#include "daemon/operations/OperationTypes.h"
#include "tests/daemon/managers/DBFetchWorld.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using test::DBFetchWorld;

// The path of an upload or link line (before the link separator, up to the last ":").
std::string pathOfLine(const std::string& line) {
  const std::string upload = line.substr(0, line.find(dedup_lines::kLinkSeparator));
  return upload.substr(0, upload.rfind(':'));
}
// "target$version$repoNumber$fromRepo" after the link separator.
std::string tailOfLine(const std::string& line) {
  const auto sep = line.find(dedup_lines::kLinkSeparator);
  return sep == std::string::npos ? std::string() : line.substr(sep + dedup_lines::kLinkSeparator.size());
}
std::string targetOfLine(const std::string& line) {
  const std::string tail = tailOfLine(line);
  return tail.substr(0, tail.find('$'));
}

TEST(DBFetchBackupManager, UploadsNewContentOnceAndLinksItsCopies) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/docs/one.txt", "same content"},
                                 {"/docs/two.txt", "same content"},
                                 {"/other/three.txt", "other content"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.counting.completions, 1);

  // Uploads: one copy of each content, as de-duplicating lines.
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '$'), 5) << line;
    uploaded.push_back(pathOfLine(line));
  }
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{paths[0], paths[2]}));
  // Links: the second copy, to the uploaded one.
  const auto links = w.listedLines(true);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(pathOfLine(links[0]), paths[1]);
  // The uploaded copy is known from this backup: its first version, no repository.
  EXPECT_EQ(tailOfLine(links[0]), paths[0] + "$1$NA$0");
  for (const auto& p : paths) EXPECT_EQ(w.stored(p), DBFetchWorld::contentOf(p)) << p;
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), 3u);
}

TEST(DBFetchBackupManager, EndsAtOnceWithoutAnEngineWhenEverythingIsInSync) {
  DBFetchWorld w(1);
  w.addFiles({{"/a.txt", "a"}, {"/b.txt", "b"}, {"/c.txt", "c"}}, /*inSync=*/true);
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(w.kovra.invocationCount(), 0u);
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), 3u);
  EXPECT_EQ(w.counting.stats.fileCountSyncForEngine(), 3u);
}

TEST(DBFetchBackupManager, AFailedUploadIsRetriedThroughAnotherCopyNeverTheFailedOne) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/x/1.txt", "shared bytes"}, {"/x/2.txt", "shared bytes"},
                                 {"/x/3.txt", "shared bytes"}, {"/y/solo.txt", "alone"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "fail-upload=1.txt"));
  EXPECT_EQ(w.counting.completions, 1);
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) uploaded.push_back(pathOfLine(line));
  // The failed file is listed once; exactly one other copy goes up in its place.
  EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), paths[0]), 1);
  const auto replacements = std::count(uploaded.begin(), uploaded.end(), paths[1]) +
                            std::count(uploaded.begin(), uploaded.end(), paths[2]);
  EXPECT_EQ(replacements, 1);
  // The remaining copy is linked to the replacement, never to the failed file.
  for (const auto& line : w.listedLines(true)) EXPECT_NE(targetOfLine(line), paths[0]) << line;
  EXPECT_TRUE(w.stored(paths[0]).empty());
  EXPECT_EQ(w.stored(paths[1]), "shared bytes");
  EXPECT_EQ(w.stored(paths[2]), "shared bytes");
  EXPECT_EQ(w.stored(paths[3]), "alone");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

using test::DBFetchWorld;

class RecordingLinkController final : public TarselLinkEngineOperationControllerProtocol {
 public:
  void didCompleteLinkEngineTaskWithEngineNumber(std::int64_t engineNumber, std::int64_t) override {
    ended.push_back(engineNumber);
  }
  void linkEngineDidReceiveRetryWithEngineNumber(std::int64_t, bool) override {}
  std::vector<std::int64_t> ended;
};

TEST(TarselLinkOperationHandler, CommandLineIsThirteenItemsOrNoEngineAtAll) {
  DBFetchWorld w(1);
  w.user->setDeviceID("dev-9");
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  const std::map<std::string, std::string> table{
      {"MEncodeArgument", "--encode"},          {"MPasswordFileArgument", "--password-file=secret"},
      {"MPrivateKeyArgument", "--pvt-key=key"}, {"MTimeoutArgument", "--timeout=900"},
      {"MPortArgument", "--port=443"},          {"MUserAtServer", "alice@backup.example::home"},
      {"MCluPath", "/not/the/engine"}};
  TarselLinkOperationHandler h("/var/work/Link", w.data, *w.clock);
  h.setDelegate(&m);
  h.setEngineArguments(table);
  const auto argv = h.getLinkProcessArguments(4);
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{
                       MVLocalizedString("ExecuterPathDedupVexlo"), "--encode", "--password-file=secret",
                       "--pvt-key=key", "--xml-output", "--device-id=dev-9", "--files-from=/var/work/Link/File_4",
                       "--create-link", "--o=/var/work/Link/OutData_4.txt", "--e=/var/work/Link/ErrorData_4.txt",
                       "--timeout=900", "--port=443", "alice@backup.example::home"}));

  // Any of the six looked-up values missing: no command line, and a list
  // started anyway ends at once instead of running an engine.
  for (const char* key : {"MEncodeArgument", "MPasswordFileArgument", "MPrivateKeyArgument", "MTimeoutArgument",
                          "MPortArgument", "MUserAtServer"}) {
    SCOPED_TRACE(key);
    auto partial = table;
    partial.erase(key);
    TarselLinkOperationHandler incomplete("/var/work/Link", w.data, *w.clock);
    RecordingLinkController controller;
    incomplete.setDelegate(&m);
    incomplete.setLinkEngineDelegate(&controller);
    incomplete.setEngineArguments(partial);
    EXPECT_FALSE(incomplete.getLinkProcessArguments(0));
    incomplete.startLinkProcessForInputFile(0);
    EXPECT_EQ(controller.ended, std::vector<std::int64_t>{1});
    EXPECT_EQ(incomplete.linkOperationsCount(), 0u);
    EXPECT_EQ(w.kovra.invocationCount(), 0u);
  }
}

TEST(DBFetchBackupManager, AFileWhoseLinkIsRefusedIsUploadedInstead) {
  DBFetchWorld w(1);
  const auto paths = w.addFiles({{"/p/first.txt", "twin bytes"}, {"/p/second.txt", "twin bytes"}});
  TarselDBFetchBackupManager m(w.dbServices(), w.options());
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request(), "fail-link=second.txt"));
  EXPECT_EQ(w.counting.completions, 1);
  std::vector<std::string> uploaded;
  for (const auto& line : w.listedLines(false)) uploaded.push_back(pathOfLine(line));
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{paths[0], paths[1]}));
  EXPECT_EQ(w.listedLines(true).size(), 1u);
  EXPECT_EQ(w.stored(paths[1]), "twin bytes");
}

}  // namespace
}  // namespace tarsel

namespace tarsel {
namespace {

using test::DBFetchWorld;

TEST(DBFetchBackupManager, AStorageAccountBackupStartsFromAnEmptiedDatabaseAndANewEnumeration) {
  DBFetchWorld w(0);
  w.data->setDestinationForEngine("annasmac");
  std::vector<std::string> files;
  for (int i = 0; i < 5; ++i)
    files.push_back(w.kovra.sourceRoot() + w.kovra.addSourceFile("/set/f" + std::to_string(i) + ".txt",
                                                                std::string(20 + i, 'a' + i)));
  // A row of an earlier backup whose file is no longer in the set.
  ASSERT_TRUE(w.db->addFilestoDBWithFilePathDetails({EnumeratedRecord{"/gone/stale.txt", "03-01-2024 09:15:00", 10, 0}}, "anna", "Online"));
  const std::string support = w.home() + "/.local/share/tarsel/alice";
  ASSERT_TRUE(writePlistFile(support + "/DedupBackupsetOrder.plist",
                             Value::makeDictionary({{"0", Value(w.kovra.sourceRoot() + "/set")}})).isOk());
  w.writeBackupSet({w.kovra.sourceRoot() + "/set"});
  for (const auto& e : fs::recursive_directory_iterator(w.home())) (void)::lchown(e.path().c_str(), 1000, 1000);

  auto options = w.options();
  std::vector<std::shared_ptr<DedupFileEnumeration>> made;
  options.createEnumeration = [&](const std::string& user, const std::string& profile) {
    DedupFileEnumeration::Seams s;
    s.accounts = std::shared_ptr<const Accounts>(&w.accounts, [](const Accounts*) {});
    s.mounts = std::shared_ptr<const MountTable>(&w.mounts, [](const MountTable*) {});
    s.clock = w.clock.get();
    s.database = [d = w.db](const std::string&, const std::string&) { return d; };
    s.settings = EnumerationSettings{0, 0, 50, true};
    auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
    e->setUserName(user);
    e->setProfileName(profile);
    e->setBackupType("Online");
    made.push_back(e);
    return std::static_pointer_cast<RegistryEnumeration>(e);
  };
  options.runEnumeration = [](const std::shared_ptr<RegistryEnumeration>& e) {
    std::static_pointer_cast<DedupFileEnumeration>(e)->startEnumeration();
  };
  options.stopEnumeration = [](const std::shared_ptr<RegistryEnumeration>& e) {
    std::static_pointer_cast<DedupFileEnumeration>(e)->stopEnumeration();
  };
  TarselDBFetchBackupManager m(w.dbServices(), options);
  w.hookUp(m);
  ASSERT_TRUE(w.run(m, test::request()));
  EXPECT_EQ(*w.counting.status, 0);
  EXPECT_EQ(made.size(), 1u);
  std::vector<std::string> listed = w.listedLines(false);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, files);
  for (const auto& f : files) EXPECT_EQ(w.stored("/annasmac" + f), DBFetchWorld::contentOf(f)) << f;
  EXPECT_EQ(w.counting.stats.fileCountConsideredForEngine(), files.size());
}

}  // namespace
}  // namespace tarsel
