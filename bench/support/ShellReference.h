#pragma once
// What the database benchmarks share for their reference run: a table written
// out as CSV for the shell's ".import", and the shell run on a script, timed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/Clock.h"

extern char** environ;

namespace tarsel::bench {

// The machine's clock for the benchmarks' own database reads.
inline Clock& machineClock() {
  static RealClock clock;
  return clock;
}

// The process's peak resident memory so far, in MB (the kernel keeps it in
// kilobytes on Linux).
inline double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The size of a run: [--files N] [--folders N] [--rounds N] (timed rounds, for
// the benchmarks that repeat) [--keep] (keep the work folder).
struct RunSize {
  int files = 200000;
  int folders = 2000;
  int rounds = 5;
  bool keep = false;
};

inline RunSize parseRunSize(int argc, char** argv) {
  RunSize size;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) size.files = std::atoi(argv[++i]);
    else if (a == "--folders" && i + 1 < argc) size.folders = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc) size.rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--keep") size.keep = true;
  }
  return size;
}

// Rows of a table; -1 when the database cannot be opened (keyed or plain).
inline std::int64_t countRows(const std::string& db, const std::string& table, bool keyed) {
  DatabaseHandle h(db, machineClock());
  if (!(keyed ? h.open() : h.openWithOutKey())) return -1;
  ResultSet rs = h.executeQuery("SELECT count(*) FROM " + table);
  return rs.next() ? rs.int64(0) : -1;
}

inline std::string csvField(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Writes every row of `table` as CSV (NULL as an empty field); the row count.
inline std::size_t exportTable(DatabaseHandle& db, const std::string& table, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  ResultSet rs = db.executeQuery("SELECT * FROM " + table + " ORDER BY rowid");
  std::size_t n = 0;
  while (rs.next()) {
    for (int i = 0; i < rs.columnCount(); ++i) {
      if (i) out << ',';
      if (!rs.isNull(i)) out << csvField(rs.text(i));
    }
    out << '\n';
    ++n;
  }
  return n;
}

// Runs `shell db` with the script on its standard input; the wall time of the
// run. Exits the benchmark (naming itself by `label`) when the shell fails.
inline double runShell(const std::string& label, const std::string& shell, const std::string& db,
                       const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>(db.c_str()), nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::cerr << label << ": cannot start " << shell << "\n";
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << label << ": " << shell << " failed\n";
    std::exit(1);
  }
  return elapsed;
}

}  // namespace tarsel::bench
