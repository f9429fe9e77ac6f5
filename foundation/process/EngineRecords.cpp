/*
 * Keeps an empty file per engine process, named by its process id, so engines left running can be
 * found later. endLeftovers() goes through these names, kills the processes that still run one of
 * the given programs and clears the records.
 */
#include "foundation/process/EngineRecords.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "foundation/paths/SystemRoot.h"
#include "foundation/process/EngineArguments.h"

namespace tarsel {

namespace {

std::string recordPath(pid_t pid) { return EngineRecords::folder() + "/" + std::to_string(pid); }

std::string realPath(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string executableOf(pid_t pid) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink() adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::string EngineRecords::folder() { return underRoot("/run/tarsel/engines"); }

void EngineRecords::add(pid_t pid) {
  if (pid <= 0 || ::geteuid() != 0 || !ensurePrivateRunFolder(folder())) return;
  // O_NOFOLLOW makes the open fail on a link; a failed open just leaves the engine without a
  // record.
  const int fd = ::open(recordPath(pid).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void EngineRecords::remove(pid_t pid) {
  if (pid > 0) ::unlink(recordPath(pid).c_str());
}

int EngineRecords::endLeftovers(const std::vector<std::string>& executables) {
  std::set<std::string> programs;
  // Links are resolved because /proc names the real executable. Paths that do not resolve are left
  // out, so the empty name of a vanished process matches nothing.
  for (const auto& e : executables)
    if (const std::string real = realPath(e); !real.empty()) programs.insert(real);
  int ended = 0;
  std::error_code ec;
  std::vector<std::filesystem::path> records;
  // The paths are gathered first, as the loop below deletes entries from this same folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder(), ec)) records.push_back(entry.path());
  for (const auto& record : records) {
    const std::string name = record.filename().string();
    char* end = nullptr;
    const long pid = std::strtol(name.c_str(), &end, 10);
    // The whole name must be a number, so "12x" is passed over. Values of 0 and below would
    // address process groups in kill(). The program check spares an unrelated process that has
    // since received the id.
    if (end && *end == '\0' && pid > 1 && programs.count(executableOf(static_cast<pid_t>(pid))) &&
        ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
      ++ended;
    std::filesystem::remove(record, ec);
  }
  return ended;
}

}  // namespace tarsel
