// log_prune: generates a details log and a list of names whose success lines
// are taken back, or removes those lines the way the operation logs do.
//
//   log_prune generate LOG NAMES PATTERNS LINES COUNT
//   log_prune prune LOG NAMES OUT
//
// PATTERNS holds "File: <name> File size:" per name, for `grep -vF -f`.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/schedule_logs/logs/DetailsLogFile.h"

namespace {

std::string nameOf(long i) {
  return "/home/alice/Documents/Project " + std::to_string(i % 97) + "/report (" + std::to_string(i) + ").txt";
}

int generate(const char* log, const char* names, const char* patterns, long lines, long count) {
  std::ofstream l(log, std::ios::binary), n(names, std::ios::binary), p(patterns, std::ios::binary);
  if (!l || !n || !p) return 1;
  l << "Tarsel version: 1.0.0 (Release date: 12-13-2026)\nUsername: acct\n\nStart time: 03-05-2024 21:07:03\n";
  for (long i = 0; i < lines; ++i)
    l << " [Full Backup] [03-05-2024 21:07:03] File: " << nameOf(i) << " File size: " << (1000 + i % 5000)
      << " bytes\n";
  const long step = count > 0 ? lines / count : 1;
  for (long k = 0; k < count; ++k) {
    const std::string name = nameOf(k * step);
    n << name << "\n";
    p << "File: " << name << " File size:\n";
  }
  return 0;
}

int prune(const char* log, const char* names, const char* out) {
  std::ifstream n(names, std::ios::binary);
  if (!n) return 1;
  std::vector<std::string> list;
  for (std::string line; std::getline(n, line);) list.push_back(line);
  const int from = ::open(log, O_RDONLY | O_CLOEXEC);
  const int to = ::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (from < 0 || to < 0) return 1;
  const auto removed = tarsel::DetailsLogFile::copyWithoutSuccessLines(from, to, list);
  ::close(from);
  return ::close(to) == 0 && removed.isOk() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 7)
    return generate(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]));
  if (mode == "prune" && argc == 5) return prune(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: log_prune generate LOG NAMES PATTERNS LINES COUNT | prune LOG NAMES OUT\n");
  return 2;
}
