// ldb-merge: N pending INSERT records (200,000 by default, a million by
// run.sh) in M folders are merged into a fresh keyed master database by the
// merge a drive backup ends with (its pauses run on a virtual clock, so only
// the work is timed; its slices are committed as they are in use), and the
// very same folder and file rows go into a fresh keyed database of the same schema
// through the database shell in one transaction (".import"). Both are timed in
// one run; the last line is "ldb-merge ratio R" (our time / the shell's).
//
// Usage: ldb_merge_bench [--files N] [--folders N] [--keep]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/database/DatabaseKeySetting.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "bench/support/ShellReference.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/database/sqlite/SqliteLibrary.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"

namespace {

using namespace tarsel;
using bench::exportTable;

// The key table of the run: the product's name, every other key itself.
class BenchKeys final : public KeyTableService {
 public:
  std::string text(std::string_view key) const override {
    return key == "ApplicationName" ? std::string("Tarsel") : std::string(key);
  }
};
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

bool onPath(const char* name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  for (std::size_t start = 0; start <= p.size();) {
    const std::size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // SQLite set up as the daemon's main sets it up.
  (void)tarsel::sqlitelibrary::configure();
  const bench::RunSize size = bench::parseRunSize(argc, argv);
  const int files = size.files;
  const int folders = size.folders;
  const bool keep = size.keep;
  if (!onPath("sqlcipher")) {
    std::cerr << "ldb-merge: the sqlcipher shell is not installed\n";
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "tarsel-ldb-merge-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string work = tmpl;
  const std::string ldb = work + "/drive/TarselLocal/bench/LDBNEW/1/";

  // Pauses and the opening waits run on a virtual clock that a driver moves
  // from one pause's end to the next: only the work counts.
  auto clock = std::make_shared<VirtualClock>();
  test::BackgroundClockDriver driver(*clock);
  LocalFileDatabaseServices env;
  env.clock = clock.get();
  env.keys = std::make_shared<BenchKeys>();

  {
    LocalTSDatabaseWrapper master(env);
    if (!master.initializeDatabaseAtPath(ldb, "bench", 1)) {
      std::cerr << "ldb-merge: the master could not be made\n";
      return 1;
    }
  }
  std::string pendingPath;
  {
    LocalTSDatabaseWrapper writer(env);
    if (!writer.initializeDatabaseAtPath(ldb, "bench", 0)) return 1;
    static const char* kExt[] = {".txt", ".jpg", ".pdf", ".docx", ".png", ".mp4", ".c", ".h"};
    for (int i = 0; i < files; ++i) {
      const int f = i % folders;
      const std::string path = "/Mac/Users/bench/g" + std::to_string(f / 100) + "/folder" + std::to_string(f) +
                               "/file-" + std::to_string(i) + kExt[i % 8];
      char lmd[32];
      std::snprintf(lmd, sizeof lmd, "%02d-%02d-2023 %02d:%02d:%02d", 1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59);
      if (!writer.insertRecord({path, lmd, static_cast<long long>(1000 + (i * 7919) % 5000000), "", "", false, "NA", "NA",
                                1 + i % 3, "FID" + std::to_string(f), "Mac", "enc-" + std::to_string(i)},
                               false, 0)) {
        std::cerr << "ldb-merge: a pending record was refused\n";
        return 1;
      }
    }
    writer.commitTransaction();
    pendingPath = writer.tempFilePath();
    writer.unInitializeDatabase();
    pendingPath = pendingPath.substr(0, pendingPath.size() - std::string(".progress").size());
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  bool merged = false;
  {
    LocalTSDatabaseWrapper merger(env);
    merged = merger.openDatabaseAtPath(ldb, fs::path(pendingPath).filename().string()) &&
             merger.updateMasterDatabase(ldb, "bench");
  }
  const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double mergeCpu = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime) - secondsOf(before.ru_utime) -
                          secondsOf(before.ru_stime);
  const double peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the set-up and the merge
  const std::string masterPath = ldb + "bench.mvenc";
  const std::int64_t ourFiles = bench::countRows(masterPath, "mvfile", true);
  const std::int64_t ourFolders = bench::countRows(masterPath, "mvfolder", true);
  if (!merged || ourFiles != files) {
    std::cerr << "ldb-merge: the merge stored " << ourFiles << " of " << files << " files\n";
    return 1;
  }

  // The reference: the same rows into the same schema, keyed, by the shell.
  const std::string refDb = work + "/reference.mvenc";
  const std::string foldersCsv = work + "/folders.csv";
  const std::string filesCsv = work + "/files.csv";
  std::string schema;
  {
    DatabaseHandle src(masterPath, tarsel::bench::machineClock());
    src.open();
    exportTable(src, "mvfolder", foldersCsv);
    exportTable(src, "mvfile", filesCsv);
    ResultSet rs = src.executeQuery("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite%' "
                                    "ORDER BY rowid");
    while (rs.next()) schema += rs.text(0) + ";\n";
  }
  const std::string script = work + "/import.sql";
  {
    std::ofstream s(script);
    s << ".bail on\nPRAGMA key = '" << DatabaseKeySetting::databaseKey() << "';\nPRAGMA journal_mode = WAL;\n"
      << schema << ".mode csv\nBEGIN;\n.import " << foldersCsv << " mvfolder\n.import " << filesCsv
      << " mvfile\nCOMMIT;\n";
  }
  const double reference = bench::runShell("ldb-merge", "sqlcipher", refDb, script);
  const std::int64_t refFiles = bench::countRows(refDb, "mvfile", true);
  if (refFiles != ourFiles || bench::countRows(refDb, "mvfolder", true) != ourFolders) {
    std::cerr << "ldb-merge: the shell stored " << refFiles << " files; the comparison is void\n";
    return 1;
  }

  std::printf("ldb-merge: %d pending records, %lld folder rows\n", files, static_cast<long long>(ourFolders));
  std::printf("ldb-merge: merge %.3f s, sqlcipher .import %.3f s\n", ours, reference);
  std::printf("ldb-merge: peak memory %.0f MB (set-up and merge)\n", peakMegabytes);
  std::printf("ldb-merge: merge processor time %.3f s\n", mergeCpu);
  if (!keep) fs::remove_all(work);
  std::printf("ldb-merge ratio %.2f\n", ours / reference);
  return 0;
}
