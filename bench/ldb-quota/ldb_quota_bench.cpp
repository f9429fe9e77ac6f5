// ldb-quota: the used-space recomputation of an account's plain local
// database (N rows, a million by run.sh, in M folders) with a pending-change
// database of N/100 records waiting: the pending records are folded in inside
// a transaction on the database itself that is rolled back, and FILE_SIZE is
// summed, as the daemon does after a backup. The database is made in a child
// process, so this process's peak resident memory is the recomputation's
// alone: printed as "ldb-quota peak-memory N MB" beside the database's size.
// The reference is the database shell summing the same column of the same
// file. The last line is "ldb-quota ratio R" (our time / the shell's).
//
// Usage: ldb_quota_bench [--files N] [--folders N] [--keep]

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/support/ShellReference.h"
#include "daemon/database/local/TSDatabaseWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/database/sqlite/SqliteLibrary.h"

namespace {

using namespace tarsel;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

std::string storedPath(int i, int folders) {
  const int f = i % folders;
  return "\\\\STUDIO\\Users\\bench\\g" + std::to_string(f / 100) + "\\folder" + std::to_string(f) + "\\file-" +
         std::to_string(i) + ".dat";
}

// The master of `files` rows and a pending database of files / 100 new ones.
bool makeDatabases(const std::string& ldb, int files, int folders) {
  Clock& clock = bench::machineClock();
  {
    TSDatabaseWrapper master(clock);
    std::string error;
    if (!master.initializeDatabaseAtPath(ldb, "bench", 1, &error)) {
      std::cerr << "ldb-quota: the master could not be made: " << error << "\n";
      return false;
    }
    master.unInitializeDatabase();
  }
  {
    DatabaseHandle db(ldb + "bench.mv", clock);
    if (!db.openWithOutKey() || !db.beginExclusiveTransaction()) return false;
    for (int i = 0; i < files; ++i) {
      if (!db.executeUpdate("INSERT INTO FILE_TABLE (FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, "
                            "FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE) VALUES (?, '01-02-2023 10:11:12', ?, 'NA', 'NA', "
                            "0, 'NA', 'NA')",
                            SqlArguments{SqlValue(storedPath(i, folders)),
                                         SqlValue(1000 + (static_cast<std::int64_t>(i) * 7919) % 5000000)}))
        return false;
    }
    if (!db.commit()) return false;
  }
  TSDatabaseWrapper pending(clock);
  if (!pending.initializeDatabaseAtPath(ldb, "bench", 0)) return false;
  for (int i = files; i < files + files / 100; ++i)
    if (!pending.insertRecord({SqlValue(storedPath(i, folders)), SqlValue("01-02-2023 10:11:12"),
                               SqlValue(std::int64_t{4096}), SqlValue("NA"), SqlValue("NA"), SqlValue(std::int64_t{0}),
                               SqlValue("NA"), SqlValue("NA")},
                              false, 0))
      return false;
  pending.commitTransaction();
  pending.unInitializeDatabase();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  (void)tarsel::sqlitelibrary::configure();
  const bench::RunSize size = bench::parseRunSize(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "tarsel-ldb-quota-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string work = tmpl;
  const std::string ldb = work + "/LDB/";

  // Made in a child: its memory is not this process's peak.
  const pid_t child = fork();
  if (child == 0) _exit(makeDatabases(ldb, size.files, size.folders) ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "ldb-quota: the databases could not be made\n";
    return 1;
  }
  const double databaseMegabytes = static_cast<double>(fs::file_size(ldb + "bench.mv")) / 1048576.0;

  const double before = bench::peakMegabytes();
  const auto start = std::chrono::steady_clock::now();
  TSDatabaseWrapper wrapper(bench::machineClock());
  std::string error;
  const auto used = wrapper.usedQuotaWithPendingMerged(ldb, "bench", std::nullopt, &error);
  const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
  const double peak = bench::peakMegabytes();
  if (!used) {
    std::cerr << "ldb-quota: no sum: " << error << "\n";
    return 1;
  }
  if (bench::countRows(ldb + "bench.mv", "FILE_TABLE", false) != size.files) {
    std::cerr << "ldb-quota: the master changed: the fold-in was not rolled back\n";
    return 1;
  }

  const std::string script = work + "/sum.sql";
  std::ofstream(script) << ".bail on\nSELECT SUM(FILE_SIZE) FROM FILE_TABLE;\n";
  const double reference = bench::runShell("ldb-quota", "sqlite3", ldb + "bench.mv", script);

  std::printf("ldb-quota: %d rows (%.0f MB database), %d pending records, used %.0f bytes\n", size.files,
              databaseMegabytes, size.files / 100, *used);
  std::printf("ldb-quota: recomputation %.3f s, sqlite3 sum %.3f s\n", ours, reference);
  std::printf("ldb-quota: peak before the recomputation %.0f MB\n", before);
  std::printf("ldb-quota peak-memory %.0f MB\n", peak);
  if (!size.keep) fs::remove_all(work);
  std::printf("ldb-quota ratio %.2f\n", ours / reference);
  return 0;
}
