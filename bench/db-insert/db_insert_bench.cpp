// db-insert: 200,000 enumerated file records in 2,000 folders go into a fresh
// backup database through DataBaseController (one call, as an enumeration
// hands them over), and the very same folder and file rows go into a fresh
// database of the same schema through the SQLite shell (one prepared insert
// per table inside one transaction: ".import").
//
// One untimed warm-up round of each, then ROUNDS timed rounds (5 by default),
// each with fresh databases and the two runs one after the other, so a change
// of the machine's load falls on both. The ratio is the median of the rounds'
// ratios (our time / the shell's; lower is better); the last line is
// "db-insert ratio R". The peak memory is this program's (set-up and every
// round; the shell's own is not in it).
//
// Usage: db_insert_bench [--files N] [--folders N] [--rounds N] [--keep]

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/ShellReference.h"
#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/database/sqlite/SqliteLibrary.h"
#include "foundation/keys/MVLocalizedString.h"

namespace {

using namespace tarsel;
using bench::exportTable;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

class BenchAccounts final : public Accounts {
 public:
  explicit BenchAccounts(std::string home) : home_(std::move(home)) {}
  std::optional<AccountEntry> byName(std::string_view name) const override {
    if (name != "bench") return std::nullopt;
    return AccountEntry{"bench", ::getuid(), ::getgid(), "", home_, "/bin/sh"};
  }
  std::optional<AccountEntry> byUid(uid_t) const override { return byName("bench"); }
  std::vector<AccountEntry> all() const override { return {*byName("bench")}; }

 private:
  std::string home_;
};

class BenchAccountInfo final : public DatabaseAccountInfo {
 public:
  int typeOfUser(const std::string&) override { return 2; }
  std::string currentMPCNameForUser(const std::string&) override { return "bench"; }
};

// The key table's folder templates; the shipped values when the table is loaded.
std::string keyLookup(std::string_view key) {
  std::string v = MVLocalizedString(key);
  if (v != key) return v;
  if (key == "LDB_NEW_Folder") return "%@/.local/share/tarsel/Databases/Dedup/%@";
  if (key == "LDB_PROD_Folder") return "%@/.local/share/tarsel/Databases/Storage/%@";
  return v;
}

std::string findShell() {
  for (const char* name : {"sqlcipher", "sqlite3"}) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) return name;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite set up as the daemon's main sets it up.
  (void)tarsel::sqlitelibrary::configure();
  const bench::RunSize size = bench::parseRunSize(argc, argv);
  const int files = size.files;
  const int folders = size.folders;
  const bool keep = size.keep;
  const std::string shell = findShell();
  if (shell.empty()) {
    std::cerr << "db-insert: neither sqlcipher nor sqlite3 is installed\n";
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "tarsel-db-insert-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string work = tmpl;
  const std::string home = work + "/home/bench";
  fs::create_directories(home);

  // The enumerated data: `folders` folders in groups of 100, real on disk.
  std::vector<std::string> folderPaths;
  for (int f = 0; f < folders; ++f) {
    std::string p = work + "/data/g" + std::to_string(f / 100) + "/folder" + std::to_string(f);
    fs::create_directories(p);
    folderPaths.push_back(std::move(p));
  }
  static const char* kExt[] = {".txt", ".jpg", ".pdf", ".docx", ".png", ".mp4", ".c", ".h"};
  std::vector<EnumeratedRecord> records;
  records.reserve(static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    const std::string& folder = folderPaths[static_cast<std::size_t>(i % folders)];
    char lmd[32];
    std::snprintf(lmd, sizeof lmd, "%02d-%02d-2023 %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59);
    records.push_back(EnumeratedRecord{folder + "/file-" + std::to_string(i) + kExt[i % 8], lmd,
                                       static_cast<std::int64_t>(1000 + (i * 7919) % 5000000), i % 50 == 0 ? 1 : 0});
  }
  // Files of one folder come together, as a folder walk gives them.
  std::stable_sort(records.begin(), records.end(), [](const EnumeratedRecord& a, const EnumeratedRecord& b) {
    return a.filePath.substr(0, a.filePath.rfind('/')) < b.filePath.substr(0, b.filePath.rfind('/'));
  });

  // The shell's input: the rows our first round stored, written out once.
  const std::string foldersCsv = work + "/folders.csv";
  const std::string filesCsv = work + "/files.csv";
  const std::string script = work + "/import.sql";
  std::int64_t ourFolders = 0;

  // One round: our insert into a fresh database, then the shell's import of
  // the same rows into another; the two times.
  // Processor seconds (user and system) of this program or of its finished children.
  auto cpuSeconds = [](int who) {
    struct rusage u {};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  struct Times {
    double ours, reference, oursCpu, referenceCpu;
  };
  auto round = [&](int n) -> std::optional<Times> {
    const std::string roundHome = home + "/round" + std::to_string(n);
    fs::create_directories(roundHome);
    BenchAccounts accounts(roundHome);
    BenchAccountInfo info;
    DataBaseController controller("benchuser", "bench",
                                  DataBaseControllerServices(info, accounts, tarsel::bench::machineClock(), &keyLookup));
    if (!controller.initializeMainDataBase(true)) {
      std::cerr << "db-insert: the controller could not start\n";
      return std::nullopt;
    }
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = controller.addFilestoDBWithFilePathDetails(records, "bench", "Online");
    const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
    const double oursCpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    const std::string mainPath = controller.dbPath();
    const std::int64_t ourFiles = bench::countRows(mainPath, "mvfile", false);
    ourFolders = bench::countRows(mainPath, "mvfolder", false);
    if (!ok || ourFiles != files) {
      std::cerr << "db-insert: the controller stored " << ourFiles << " of " << files << " files\n";
      return std::nullopt;
    }
    if (n == 0) {
      DatabaseHandle src(mainPath, tarsel::bench::machineClock());
      src.openWithOutKey();
      exportTable(src, "mvfolder", foldersCsv);
      exportTable(src, "mvfile", filesCsv);
      std::ofstream s(script);
      s << ".bail on\n.mode csv\nBEGIN;\n.import " << foldersCsv << " mvfolder\n.import " << filesCsv
        << " mvfile\nCOMMIT;\n";
    }
    // The reference: the same rows, same schema, by the shell.
    const std::string refDb = work + "/reference" + std::to_string(n) + ".mv";
    {
      DatabaseHandle ref(refDb, tarsel::bench::machineClock());
      ref.openWithOutKey();
      BackupDatabase schema(ref);
      schema.createFolderTable(true);
      schema.createFolderIndex();
      schema.createFileTable();
      schema.createFileIndex();
    }
    const double childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    const double reference = bench::runShell("db-insert", shell, refDb, script);
    const double referenceCpu = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    const std::int64_t refFiles = bench::countRows(refDb, "mvfile", false);
    if (refFiles != ourFiles || bench::countRows(refDb, "mvfolder", false) != ourFolders) {
      std::cerr << "db-insert: the shell stored " << refFiles << " files; the comparison is void\n";
      return std::nullopt;
    }
    if (!keep) {
      std::error_code ignored;
      fs::remove_all(roundHome, ignored);
      fs::remove(refDb, ignored);
    }
    return Times{ours, reference, oursCpu, referenceCpu};
  };

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
  };
  if (!round(0)) return 1;  // the warm-up: page cache, allocator, the shell's own start
  std::vector<double> oursTimes, refTimes, oursCpu, refCpu, ratios;
  for (int n = 1; n <= size.rounds; ++n) {
    const auto times = round(n);
    if (!times) return 1;
    oursTimes.push_back(times->ours);
    refTimes.push_back(times->reference);
    oursCpu.push_back(times->oursCpu);
    refCpu.push_back(times->referenceCpu);
    ratios.push_back(times->ours / times->reference);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);

  std::printf("db-insert: %d files in %lld folder rows, %d rounds after a warm-up\n", files,
              static_cast<long long>(ourFolders), size.rounds);
  std::printf("db-insert: controller %.3f s, %s .import %.3f s (medians; rounds' ratios %.2f to %.2f)\n",
              median(oursTimes), shell.c_str(), median(refTimes), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
  std::printf("db-insert: processor time controller %.3f s, %s .import %.3f s (medians)\n", median(oursCpu),
              shell.c_str(), median(refCpu));
  std::printf("db-insert: peak memory %.0f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  if (!keep) fs::remove_all(work);
  std::printf("db-insert ratio %.2f\n", median(ratios));
  return 0;
}
