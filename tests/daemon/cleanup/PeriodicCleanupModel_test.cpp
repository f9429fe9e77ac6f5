// The periodic cleanup against a model: random deletions, restorations,
// unplugging and plugging of a USB disk over many virtual days. Whatever
// happens, nothing that exists on the computer, and nothing under a root that
// cannot be judged, reaches the engine's delete list; a file missing for the
// configured days is deleted on the server and leaves the cleanup table, and
// the day gets an operation-10 record.
#include <map>
#include <optional>
#include <random>
#include <set>

#include "tests/daemon/cleanup/CleanupWorld.h"

namespace tarsel::test {
namespace {

namespace fs = std::filesystem;
constexpr int kDays = 3;

struct ModelFile {
  std::string path;
  bool onUsb = false;
  bool local = true;
  bool recorded = true;
  std::optional<int> missingSince;  // the day a pass first saw it missing
};

class PeriodicCleanupModelTest : public CleanupWorld {
 protected:
  std::string usbMount() const { return root_.at("/media/usb"); }
  std::string usbAside() const { return root_.at("/unplugged/usb"); }
  void plug(bool in) {
    if (in) {
      fs::rename(usbAside(), usbMount());
      mounts_->add(usbMount(), "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
    } else {
      fs::create_directories(fs::path(usbAside()).parent_path());
      fs::rename(usbMount(), usbAside());
      fs::create_directories(usbMount());  // the empty mount point stays
      auto& e = mounts_->entries;
      e.erase(std::remove_if(e.begin(), e.end(), [&](const MountEntry& m) { return m.mountPoint == usbMount(); }),
              e.end());
    }
  }
};

TEST_F(PeriodicCleanupModelTest, RandomDaysNeverDeleteWhatExistsOrCannotBeSeen) {
  startDatabase(2);
  signIn();
  settings(true, kDays, 100);
  const std::string docs = home_ + "/docs";
  const std::string usbData = usbMount() + "/data";
  fs::create_directories(usbData);
  mounts_->add(usbMount(), "vfat", "/dev/sdb1", MountEntry::Kind::Removable);
  backupSet({{docs, true}, {usbData, true}});
  std::vector<ModelFile> files;
  for (int i = 0; i < 12; ++i) {
    ModelFile f;
    f.onUsb = i >= 6;
    f.path = (f.onUsb ? usbData + "/u" : docs + "/f") + std::to_string(i % 6) + ".txt";
    files.push_back(f);
  }
  std::vector<std::string> paths;
  for (const auto& f : files) {
    touch(f.path);
    touch(serverCopy(f.path));
    paths.push_back(f.path);
  }
  db_->updateCleanupTableWithFilePaths(paths, "anna", "Online");

  std::mt19937 rng(20261214);
  bool usbIn = true;
  std::size_t runsBefore = 0;
  std::size_t recordsBefore = 0;
  int deletedInAll = 0;
  for (int day = 0; day < 40; ++day) {
    SCOPED_TRACE("day " + std::to_string(day));
    const int events = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < events; ++e) {
      const unsigned kind = rng() % 10;
      ModelFile& f = files[rng() % files.size()];
      const bool reachable = !f.onUsb || usbIn;
      if (kind < 5 && reachable && f.local) {  // the user deletes a file
        fs::remove(f.path);
        f.local = false;
      } else if (kind < 7 && reachable && !f.local) {  // it comes back (and is backed up again when it had gone)
        touch(f.path);
        f.local = true;
        if (!f.recorded) {
          touch(serverCopy(f.path));
          db_->updateCleanupTableWithFilePaths({f.path}, "anna", "Online");
          f.recorded = true;
        }
        f.missingSince.reset();
      } else if (kind == 8) {  // the USB disk is unplugged or plugged in
        plug(!usbIn);
        usbIn = !usbIn;
      }
    }
    // What the pass must do.
    std::set<std::string> expected;
    for (auto& f : files) {
      if (!f.recorded || (f.onUsb && !usbIn)) continue;
      if (f.local) {
        f.missingSince.reset();
      } else if (!f.missingSince) {
        f.missingSince = day;
      } else if (day - *f.missingSince >= kDays) {
        expected.insert(f.path);
      }
    }
    periodic()->performPeriodicCleanupOperation();
    drain();

    const auto runs = deleteRuns();
    std::set<std::string> listed;
    for (std::size_t r = runsBefore; r < runs.size(); ++r) listed.insert(runs[r].begin(), runs[r].end());
    runsBefore = runs.size();
    for (const auto& p : listed) {
      EXPECT_FALSE(fs::exists(p)) << "exists locally yet listed: " << p;
      if (p.rfind(usbMount(), 0) == 0) {
        EXPECT_TRUE(usbIn) << "listed while its disk is unplugged: " << p;
      }
    }
    EXPECT_EQ(listed, expected);

    const auto rows = cleanupRows();
    for (auto& f : files) {
      if (!expected.count(f.path)) continue;
      EXPECT_FALSE(fs::exists(serverCopy(f.path))) << f.path;
      for (const auto& row : rows) {
        EXPECT_EQ(row.find(fs::path(f.path).filename().string() + "'"), std::string::npos) << "still recorded: " << f.path;
      }
      f.recorded = false;
      f.missingSince.reset();
      ++deletedInAll;
    }
    const std::string dayFile = dayFileText();
    std::size_t records = 0;
    for (std::size_t at = dayFile.find("<optype>10</optype>"); at != std::string::npos;
         at = dayFile.find("<optype>10</optype>", at + 1))
      ++records;
    EXPECT_EQ(records, recordsBefore + (expected.empty() ? 0 : 1));
    recordsBefore = records;
    clock_.advance(std::chrono::hours(24));
  }
  EXPECT_GT(deletedInAll, 3) << "the model should have exercised deletions";
}

}  // namespace
}  // namespace tarsel::test
