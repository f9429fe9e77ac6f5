/*
 * Reads processes from the numbered folders under proc_ and keeps no results between calls.
 * processes() walks the folder and calls info() for each number; info() combines the status file,
 * the exe link and, if that gives no path, the command line. A process can end at any moment, so
 * an unreadable status file means no result, and failures of the later reads fall back to the
 * short name.
 */
#include "platform/processes/RealProcessTable.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

namespace tarsel {

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The whole text must be a positive number, which leaves out entries such as "self" and "..".
std::optional<pid_t> parsePid(std::string_view s) {
  pid_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ProcessInfo> RealProcessTable::info(pid_t pid) const {
  if (pid <= 0) return std::nullopt;
  const std::string dir = proc_ + "/" + std::to_string(pid);
  // The status file gives the short name, the parent and the owner in one read.
  const std::string status = readAll(dir + "/status");
  if (status.empty()) return std::nullopt;
  ProcessInfo p;
  p.pid = pid;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("Name:", 0) == 0) {
      auto v = line.substr(5);
      v.erase(0, v.find_first_not_of(" \t"));
      p.commandName = v;
    } else if (line.rfind("PPid:", 0) == 0) {
      p.parentPid = static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    } else if (line.rfind("Uid:", 0) == 0) {
      // The line lists the real, effective, saved and file system ids; strtoul stops after the
      // first, the real one.
      p.uid = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
  }
  char buf[4096];
  // readlink adds no terminator, so the length comes from n. It fails for kernel threads and for
  // processes the caller may not inspect.
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    p.executablePath.assign(buf, static_cast<std::size_t>(n));
    // Linux appends this when the program's file was removed while it runs: "/usr/bin/foo
    // (deleted)" becomes "/usr/bin/foo".
    constexpr std::string_view kDeleted = " (deleted)";
    if (p.executablePath.size() > kDeleted.size() &&
        p.executablePath.compare(p.executablePath.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      p.executablePath.resize(p.executablePath.size() - kDeleted.size());
  }
  if (!p.executablePath.empty()) {
    p.name = baseName(p.executablePath);
  } else {
    const std::string cmdline = readAll(dir + "/cmdline");
    // Arguments are separated by NUL bytes; a kernel thread has none, so its short name is used.
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    p.name = argv0.empty() ? p.commandName : baseName(argv0);
  }
  return p;
}

std::vector<ProcessInfo> RealProcessTable::processes() const {
  std::vector<ProcessInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(proc_.c_str()), ::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    auto pid = parsePid(e->d_name);
    if (!pid) continue;
    if (auto p = info(*pid)) out.push_back(std::move(*p));  // gone meanwhile: skipped
  }
  return out;
}

}  // namespace tarsel
