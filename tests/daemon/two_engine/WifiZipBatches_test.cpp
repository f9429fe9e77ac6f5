/*
 * Drives the zip batcher over real folders: small files are packed into zips in the work folder,
 * copied to the destination, unpacked there and reported through hooks. The work goes on in the
 * background, so the tests poll pending() and the recorded hook calls instead of expecting results
 * on return. A mutex guards the recorded lists, and a gate in the per-file hook can hold an unpack
 * still while a test changes something. Files have to be prepared before they are added, and a
 * last call without a file closes the batch that isn't full.
 */
#include "daemon/two_engine/dual_engine/VexloWifiZipBatches.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/keys/MVLocalizedString.h"
#include "foundation/runtime/Clock.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

// A gate the unpack's per-file hook waits at once closed.
struct Gate {
  // Guards both flags, which the test and the unpacking thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  // Set just before the wait, so a test that sees it knows the unpack has reached the closed gate.
  bool waiting = false;
  void close() {
    std::lock_guard<std::mutex> g(mu);
    closed = true;
  }
  void open() {
    {
      std::lock_guard<std::mutex> g(mu);
      closed = false;
    }
    // Notified after the lock is released, so the woken thread doesn't run straight into a held
    // mutex.
    cv.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> g(mu);
    if (!closed) return;
    waiting = true;
    // The condition is checked again on each wake-up, so a spurious one doesn't let the unpack
    // through.
    cv.wait(g, [&] { return !closed; });
    waiting = false;
  }
  bool someoneWaits() {
    std::lock_guard<std::mutex> g(mu);
    return waiting;
  }
};

// The engines' temporary folder with small files as the engine leaves them
// (<folder id>/<encoded name> and its "_.chk"), the daemon's work folder and
// the destination on the device; the hooks recorded.
class WifiZipBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(MVLocalizedString("ArchiveHelperLogFilePath")).parent_path());
    fs::create_directories(temp);
    fs::create_directories(work);
    fs::create_directories(destination);
  }

  // A small batchFiles gives several batches from a handful of files. begin() is called here, so
  // the tests can add files right away.
  std::unique_ptr<VexloWifiZipBatches> make(std::size_t batchFiles) {
    VexloWifiZipBatches::Setup setup;
    setup.temporaryFolder = temp;
    // Ends in a slash, as the manager's own workFolder() does; the other two folders are given
    // without one.
    setup.workFolder = work + "/";
    setup.destination = destination;
    setup.batchFiles = batchFiles;
    setup.clock = &clock;
    VexloWifiZipBatches::Hooks hooks;
    hooks.fileUnpacked = [this](const std::string& line) {
      // Waits before taking the mutex. The other way round, a held unpack would block
      // unpackedCount() and finishedBatches() in the test. A file held here is also not recorded
      // yet.
      gate.pass();
      std::lock_guard<std::mutex> g(mu);
      unpacked.push_back(line);
    };
    hooks.failedFiles = [this](std::int64_t n) { failed += n; };
    hooks.reduceSuccessCount = [this](std::int64_t n) { reduced += n; };
    hooks.batchFinished = [this](const std::string& index) {
      std::lock_guard<std::mutex> g(mu);
      finished.insert(index);
    };
    auto b = std::make_unique<VexloWifiZipBatches>(std::move(setup), std::move(hooks));
    b->begin();
    return b;
  }

  // File i: "F<i/10>/E<i>" with its content and checksum file; its engine line.
  std::string fileOf(int i) const { return temp + "/F" + std::to_string(i / 10) + "/E" + std::to_string(i); }
  // Names the same place as fileOf: for i = 12 the folder_id is F1 and the enc_name E12. The
  // source name differs for each i, so no two lines are equal.
  std::string lineOf(int i) const {
    return "<item offset=\"0\" size=\"9\" per=\"100\" rate_trf=\"1.00 MB/s\" trf_type=\"[Transferred]\" fname=\"/src/f" +
           std::to_string(i) + "\" file_ver=\"1\" enc_name=\"E" + std::to_string(i) + "\" folder_id=\"F" +
           std::to_string(i / 10) + "\"/>";
  }
  void prepare(int count) {
    for (int i = 0; i < count; ++i) {
      fs::create_directories(fs::path(fileOf(i)).parent_path());
      std::ofstream(fileOf(i)) << "content " << i;
      std::ofstream(fileOf(i) + "_.chk") << "sum " << i << "\n";
    }
  }
  // The closing call sends off what is left: five files in batches of two make a last batch of
  // one.
  void addAll(VexloWifiZipBatches& b, int count) {
    for (int i = 0; i < count; ++i) b.archiveFileWithName(fileOf(i), lineOf(i), false);
    b.archiveFileWithName(std::nullopt, "", true);
  }
  // The same last two components as fileOf, below the destination instead of the temporary folder.
  std::string onDevice(int i) const {
    return destination + "/F" + std::to_string(i / 10) + "/E" + std::to_string(i);
  }
  static std::string text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t unpackedCount() {
    std::lock_guard<std::mutex> g(mu);
    return unpacked.size();
  }
  std::set<std::string> finishedBatches() {
    std::lock_guard<std::mutex> g(mu);
    return finished;
  }

  // The batcher holds a pointer to this clock and its hooks capture the fixture. Each test keeps
  // its batcher in a local variable, so it is gone before these members are.
  RealClock clock;
  test::TempRoot root;
  std::string temp = root.at("var/lib/tarsel/users/anna/TempWifvOrodovLocation/Mac1");
  std::string work = root.at("var/lib/tarsel/users/anna/Operation/Interactive/Backup");
  std::string destination = root.at("media/disk/TarselLocal/anna/Mac1");
  Gate gate;
  std::mutex mu;
  std::vector<std::string> unpacked;
  std::set<std::string> finished;
  std::atomic<std::int64_t> failed{0}, reduced{0};
};

TEST_F(WifiZipBatches, AThousandAndOneFilesGoInTwoZipsAndLandWhereTheEngineWouldHavePutThem) {
  prepare(1001);
  auto b = make(VexloWifiZipBatches::kBatchFiles);
  for (int i = 0; i < 999; ++i) b->archiveFileWithName(fileOf(i), lineOf(i), false);
  EXPECT_EQ(b->batchesClosed(), 0);  // the 999th file does not close the batch
  b->archiveFileWithName(fileOf(999), lineOf(999), false);
  EXPECT_EQ(b->batchesClosed(), 1);  // the 1000th does
  b->archiveFileWithName(fileOf(1000), lineOf(1000), false);
  b->archiveFileWithName(std::nullopt, "", true);
  EXPECT_EQ(b->batchesClosed(), 2);
  b->archiveFileWithName(std::nullopt, "", true);  // an empty final close sends nothing
  EXPECT_EQ(b->batchesClosed(), 2);
  ASSERT_TRUE(test::eventually([&] { return b->pending() == 0 && finishedBatches().size() == 2; }));
  EXPECT_EQ(finishedBatches(), (std::set<std::string>{"0", "1"}));
  // Both ends of the first zip (0 and 999), one file inside it, and the only file of the second
  // (1000).
  for (int i : {0, 1, 999, 1000}) {
    EXPECT_EQ(text(onDevice(i)), "content " + std::to_string(i)) << i;
    EXPECT_EQ(text(onDevice(i) + "_.chk"), "sum " + std::to_string(i) + "\n") << i;
  }
  // One progress line per unpacked file (the checksum files report nothing).
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(mu);
    lines = unpacked;
  }
  ASSERT_EQ(lines.size(), 1001u);
  // With 1001 lines, as many different ones mean that each file was reported exactly once.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), 1001u);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(reduced.load(), 0);
  // Nothing of the batches is left: zips and records in the work folder, zips on the device.
  for (const auto& e : fs::directory_iterator(work)) ADD_FAILURE() << "left: " << e.path();
  EXPECT_FALSE(fs::exists(destination + "/zipFile_0.zip"));
  EXPECT_FALSE(fs::exists(destination + "/zipFile_1.zip"));
}

TEST_F(WifiZipBatches, ADamagedZipCountsItsFilesAsFailedAndTakesThemOffTheCount) {
  prepare(5);
  // Batch 0 holds files 0 and 1, batch 1 files 2 and 3, batch 2 file 4.
  auto b = make(2);  // batches of 2, 2 and 1 files
  gate.close();      // batch 0's unpack waits at its first file
  addAll(*b, 5);
  ASSERT_TRUE(test::eventually([&] { return gate.someoneWaits(); }));
  // Batch 1's copy is on the device (its local zip goes once it is): damaged there.
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(work + "/zipFile_1.zip"); }));
  // Overwritten while batch 0 is held at the gate, so batch 1's unpack hasn't begun. The text
  // keeps a zip's first four bytes, but what follows can't be unpacked.
  std::ofstream(destination + "/zipFile_1.zip", std::ios::trunc) << "PK\x03\x04 not a zip any more";
  gate.open();
  // Two and not three: the damaged batch never reports itself finished, though it does leave
  // pending().
  ASSERT_TRUE(test::eventually([&] { return b->pending() == 0 && finishedBatches().size() == 2; }));
  EXPECT_EQ(finishedBatches(), (std::set<std::string>{"0", "2"}));
  EXPECT_EQ(failed.load(), 2);
  EXPECT_EQ(reduced.load(), 2);
  // Two files of batch 0 and one of batch 2; batch 1 adds none.
  EXPECT_EQ(unpackedCount(), 3u);
  EXPECT_FALSE(fs::exists(onDevice(2)));
  EXPECT_TRUE(fs::exists(onDevice(4)));
  EXPECT_FALSE(fs::exists(destination + "/zipFile_1.zip"));
  EXPECT_FALSE(fs::exists(work + "/wifiOutput_1"));
}

TEST_F(WifiZipBatches, ACancelDuringAnUnpackWithTwoQueuedCancelsThemAndCountsNothingAsFailed) {
  prepare(6);
  auto b = make(2);  // batches 0, 1 and 2
  gate.close();
  addAll(*b, 6);
  ASSERT_TRUE(test::eventually([&] { return gate.someoneWaits(); }));
  // A local zip goes once its copy is on the device, so both later batches are now waiting for
  // their unpack.
  ASSERT_TRUE(test::eventually(
      [&] { return !fs::exists(work + "/zipFile_1.zip") && !fs::exists(work + "/zipFile_2.zip"); }));
  // Both calls come before the gate opens; otherwise batch 0 could run to its end and the next one
  // start.
  b->cancel();
  b->stopUnarchivingForWifvOrodov();
  gate.open();
  ASSERT_TRUE(test::eventually([&] { return b->pending() == 0; }));
  EXPECT_EQ(failed.load(), 0);
  // Only batch 0's two files come off; the four in the batches that never started are not
  // subtracted.
  EXPECT_EQ(reduced.load(), 2);  // the stopped batch leaves the count
  EXPECT_TRUE(finishedBatches().empty());
  // Starts at file 2, because batch 0 was already being unpacked when the cancel came.
  for (int i : {2, 3, 4, 5}) EXPECT_FALSE(fs::exists(onDevice(i))) << i;
  for (int n : {0, 1, 2}) EXPECT_FALSE(fs::exists(destination + "/zipFile_" + std::to_string(n) + ".zip")) << n;
}

TEST(WifvOrodovUnarchiverOperationNames, BatchNumbersAndLastTwoComponents) {
  struct Case {
    const char* zip;
    std::optional<std::string> number;
  } cases[] = {{"/w/zipFile_12.zip", "12"}, {"zipFile_0.zip", "0"}, {"/w/zipFile_.zip", std::nullopt},
               {"/w/zipFile_1a.zip", std::nullopt}, {"/w/other_3.zip", std::nullopt}};
  // Only digits between "zipFile_" and ".zip" make a number; no digits, a trailing letter or
  // another prefix give none.
  for (const auto& c : cases) EXPECT_EQ(WifvOrodovUnarchiverOperation::batchNumberOf(c.zip), c.number) << c.zip;
  // The result keeps its leading slash, so it can be appended directly to a folder path.
  EXPECT_EQ(WifvOrodovUnarchiverOperation::lastTwoComponents("/Volumes/Disk/Backup/F12/abc"), "/F12/abc");
}

}  // namespace
}  // namespace tarsel
