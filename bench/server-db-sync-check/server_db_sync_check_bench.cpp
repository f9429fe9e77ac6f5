// server-db-sync-check: an account's server database of N files (1,000,000 by
// run.sh) in M folders is opened as a backup opens it, and the sync check
// asks it for every key of a backup of the same N files (nine in ten on the
// server), in the batches the enumeration hands it. The reference is the
// database shell's look-up of the same keys through the same indexes (the
// keys imported into a table and joined). Both are timed in one run; the last
// line is "server-db-sync-check ratio R" (our time / the shell's).
//
// Usage: server_db_sync_check_bench [--files N] [--folders N] [--keep]

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bench/support/ShellReference.h"
#include "daemon/database/AccountDatabaseMatcher.h"
#include "daemon/database/server/TSServerDatabaseController.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"

namespace {

using namespace tarsel;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t kBatch = 4000;  // the records of one database page

std::string hashOf(int i) {
  char out[40];
  std::snprintf(out, sizeof out, "%08x%08x%08x%08x", i * 2654435761u, i ^ 0x5bd1e995, i * 40503u, i + 7);
  return out;
}
std::string seekOf(int i) { return "p" + std::to_string(i * 7919L % 1000000007L); }

// CPU time (user + system) of this process, or of its ended children.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::RunSize size = bench::parseRunSize(argc, argv);
  const int files = size.files;
  const int folders = size.folders;
  std::string tmpl = (fs::temp_directory_path() / "tarsel-server-db-sync-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string work = tmpl;
  // Every path of the run lies under the temporary root.
  setenv("TARSEL_ROOT", work.c_str(), 1);

  auto clock = std::make_shared<VirtualClock>();
  test::BackgroundClockDriver driver(*clock);

  // The account's database as the server hands it over: rows, no look-up indexes.
  std::string path;
  {
    TSServerDatabaseController made("bench", "anna", *clock);
    if (!made.initializeAccountServerDatabase()) {
      std::cerr << "server-db-sync-check: the database could not be made\n";
      return 1;
    }
    path = made.accountDBPath();
    made.close();
  }
  {
    DatabaseHandle db(path, tarsel::bench::machineClock());
    if (!db.openWithOutKey() || !db.executeStatements("DROP INDEX IF EXISTS mvfile_hash_indx; "
                                                      "DROP INDEX IF EXISTS mvfile_seek_indx; BEGIN")) {
      std::cerr << "server-db-sync-check: " << db.lastErrorMessage() << "\n";
      return 1;
    }
    for (int f = 0; f < folders; ++f)
      db.executeUpdate("INSERT INTO mvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO) VALUES (?, '', '1024', '0')",
                       {SqlValue("'/Mac/Users/bench/folder" + std::to_string(f) + "/'")});
    for (int i = 0; i < files; ++i)
      db.executeUpdate("INSERT INTO mvfile (DIRID, NAME, FILE_LMD, FILE_SIZE, BKSET_NAME, HASH_VALUE, SEEK_ID, "
                       "FULLPATHSEEK_ID, VERSION) VALUES (?, ?, '01-02-2024 03:04:05', ?, 'Default Backupset', ?, ?, ?, 1)",
                       {SqlValue(static_cast<long long>(2 + i % folders)),
                        SqlValue("'file-" + std::to_string(i) + ".txt'"), SqlValue(static_cast<long long>(1000 + i)),
                        SqlValue(hashOf(i)), SqlValue("f" + std::to_string(i)), SqlValue(seekOf(i))});
    if (!db.executeStatements("COMMIT")) {
      std::cerr << "server-db-sync-check: " << db.lastErrorMessage() << "\n";
      return 1;
    }
  }

  // The backup's keys: the N files, one in ten changed since it went up.
  auto keyOf = [](int i) { return i % 10 == 9 ? hashOf(i + 1) + "x" : hashOf(i); };
  const std::string keysCsv = work + "/keys.csv";
  {
    std::ofstream out(keysCsv);
    for (int i = 0; i < files; ++i) out << keyOf(i) << ',' << seekOf(i) << '\n';
  }

  // Ours: the open that a backup does (indexes added), then the sync check.
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = cpuSeconds(RUSAGE_SELF);
  std::size_t matched = 0;
  double openWall = 0;
  double openCpu = 0;
  double callsWall = 0;  // inside the sync check's calls only
  double callsCpu = 0;
  {
    TSServerDatabaseController account("bench", "anna", *clock);
    if (!account.initializeAccountServerDatabase()) return 1;
    openWall = Seconds(std::chrono::steady_clock::now() - start).count();
    openCpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
    std::map<std::string, ChecksumRecord> batch;
    for (int i = 0; i < files; ++i) {
      ChecksumRecord r;
      r.fileName = "/Mac/Users/bench/folder" + std::to_string(i % folders) + "/file-" + std::to_string(i) + ".txt";
      r.checksum = keyOf(i);
      r.fullPathSeekId = seekOf(i);
      batch.emplace(syncCheckKey(r), std::move(r));
      if (batch.size() == kBatch || i + 1 == files) {
        const auto callStart = std::chrono::steady_clock::now();
        const double callCpu = cpuSeconds(RUSAGE_THREAD);
        matched += account.fetchMatchedFilesFromDBWith("anna", batch, "Online").size();
        callsWall += Seconds(std::chrono::steady_clock::now() - callStart).count();
        callsCpu += cpuSeconds(RUSAGE_THREAD) - callCpu;
        batch.clear();
      }
    }
    account.close();
  }
  const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
  const double oursCpu = cpuSeconds(RUSAGE_SELF) - cpuStart;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;  // the set-up and ours
  const std::size_t expected = static_cast<std::size_t>(files - files / 10);
  if (matched != expected) {
    std::cerr << "server-db-sync-check: " << matched << " of " << expected << " keys matched\n";
    return 1;
  }

  // The reference: the shell builds the same indexes and joins the same keys.
  const std::string refDb = work + "/reference.mv";
  fs::copy_file(path, refDb);
  {
    DatabaseHandle db(refDb, tarsel::bench::machineClock());
    if (!db.openWithOutKey() || !db.executeStatements("DROP INDEX IF EXISTS mvfile_hash_indx; "
                                                      "DROP INDEX IF EXISTS mvfile_seek_indx")) return 1;
  }
  const std::string script = work + "/lookup.sql";
  {
    std::ofstream s(script);
    s << ".bail on\nCREATE INDEX mvfile_hash_indx ON mvfile (HASH_VALUE);\n"
      << "CREATE INDEX mvfile_seek_indx ON mvfile (FULLPATHSEEK_ID);\n"
      << "CREATE TEMP TABLE k (h TEXT, s TEXT);\n.mode csv\n.import " << keysCsv << " k\n"
      << ".output " << work << "/reference.out\n"
      << "SELECT count(*) FROM k JOIN mvfile m ON m.HASH_VALUE = k.h AND m.FULLPATHSEEK_ID = k.s;\n";
  }
  const double refCpuStart = cpuSeconds(RUSAGE_CHILDREN);
  const double reference = bench::runShell("server-db-sync-check", "sqlite3", refDb, script);
  std::ifstream refOut(work + "/reference.out");
  std::size_t refMatched = 0;
  refOut >> refMatched;
  if (refMatched != matched) {
    std::cerr << "server-db-sync-check: the shell matched " << refMatched << "; the comparison is void\n";
    return 1;
  }

  std::printf("server-db-sync-check: %d files in %d folders, %zu keys on the server\n", files, folders, matched);
  const double referenceCpu = cpuSeconds(RUSAGE_CHILDREN) - refCpuStart;
  std::printf("server-db-sync-check: open and sync check %.3f s, sqlite3 indexes and join %.3f s\n", ours, reference);
  std::printf("server-db-sync-check: open (indexes) %.3f s, check %.3f s\n", openWall, ours - openWall);
  std::printf("server-db-sync-check: peak memory %.0f MB (set-up, open and check)\n", peakMegabytes);
  std::printf("server-db-sync-check: the check's calls alone %.3f s, CPU %.3f s\n", callsWall, callsCpu);
  std::printf("server-db-sync-check: CPU ours %.3f s (open %.3f, check %.3f), sqlite3 %.3f s, CPU ratio %.2f\n",
              oursCpu, openCpu, oursCpu - openCpu, referenceCpu, oursCpu / std::max(referenceCpu, 0.0001));
  if (!size.keep) fs::remove_all(work);
  std::printf("server-db-sync-check ratio %.2f\n", ours / reference);
  return 0;
}
