/*
 * Finds the console user by trying sources in order. A sandbox root uses its own file alone;
 * otherwise logind's active session is asked, and the utmp records are the fallback when that
 * gives no named account.
 */
#include "platform/RealConsoleUser.h"

#include <systemd/sd-login.h>
#include <utmpx.h>

#include <cstdlib>
#include <cstring>

#include "foundation/files/AtomicFile.h"
#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {

// utmp fields fill their arrays without a closing null byte when the text is long enough, so the
// length is bounded by the array.
std::string fixedField(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

bool isConsoleLine(const struct utmpx& u) {
  std::string line = fixedField(u.ut_line, sizeof u.ut_line);
  std::string host = fixedField(u.ut_host, sizeof u.ut_host);
  if (!line.empty() && line.front() == ':') return true;
  if (!host.empty() && host.front() == ':') return true;
  return line == "console" || line == "tty7";
}

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> consoleUserFromUtmp(const std::string& utmpPath) {
  // Read the records straight from the file: the utmpx cursor functions keep
  // process-wide state and are not safe to use from several threads.
  auto bytes = readWholeFile(utmpPath, 64u << 20);
  if (!bytes) return std::nullopt;
  std::optional<std::string> best;
  long long bestTime = -1;
  // Whole records only; a partly written one at the end is left out.
  for (std::size_t off = 0; off + sizeof(struct utmpx) <= bytes->size(); off += sizeof(struct utmpx)) {
    struct utmpx u;
    // Copied out because the bytes in the file buffer need not be aligned for the struct.
    std::memcpy(&u, bytes->data() + off, sizeof u);
    if (u.ut_type != USER_PROCESS || !isConsoleLine(u)) continue;
    std::string user = fixedField(u.ut_user, sizeof u.ut_user);
    if (user.empty()) continue;
    // In microseconds, so logins within one second still compare: 5 s and 250000 us give 5250000.
    long long t = static_cast<long long>(u.ut_tv.tv_sec) * 1000000 + u.ut_tv.tv_usec;
    // On equal times the later record in the file wins.
    if (t >= bestTime) {
      bestTime = t;
      best = user;
    }
  }
  return best;
}

std::optional<std::string> consoleUserFromSandboxFile() {
  auto text = readWholeFile(systemRootPrefix() + "/run/tarsel/console-user", 4096);
  if (!text) return std::nullopt;
  std::string_view first(*text);
  // Without a newline, find returns npos and the whole text is the first line.
  first = first.substr(0, first.find('\n'));
  std::string name = trim(first);
  if (name.empty()) return std::nullopt;
  return name;
}

RealConsoleUser::RealConsoleUser(const Accounts& accounts, std::string utmpPath)
    : accounts_(accounts), utmpPath_(std::move(utmpPath)) {}

std::optional<std::string> RealConsoleUser::currentConsoleUser() const {
  if (isSandboxRoot()) return consoleUserFromSandboxFile();
  char* session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &session, &uid) >= 0) {
    // The session name is allocated by the library for the caller; only the uid is used.
    std::free(session);
    // A uid without a named account falls through to utmp.
    if (auto account = accounts_.byUid(uid); account && !account->name.empty()) return account->name;
  }
  return consoleUserFromUtmp(utmpPath_);
}

}  // namespace tarsel
