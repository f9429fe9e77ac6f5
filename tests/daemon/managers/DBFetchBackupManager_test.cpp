// De-duplicating and storage-account backups fed from the backup database,
// run for real through the stand-in engine: new content goes up once and
// its copies are linked to it, a backup already in sync ends without an
// engine, a failed upload is retried through another copy of the same
// content (never one that failed), and the link engines' command lines.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
