/*
 * Answers account lookups from one of two sources, chosen anew at each call by isSandboxRoot. The
 * sandbox path reads and parses the passwd file each time and then searches the result; the system
 * path uses the reentrant libc calls with a buffer of its own. Both end in AccountEntry values
 * that own their strings.
 */
#include "platform/RealAccounts.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <mutex>

#include "foundation/files/AtomicFile.h"
#include "foundation/paths/SystemRoot.h"

namespace tarsel {

namespace {

std::mutex gPwentMu;  // getpwent_r walks one process-wide cursor

// Copies the strings out of the caller's buffer, which the next lookup overwrites; null fields
// become empty strings.
AccountEntry fromPasswd(const struct passwd& pw) {
  AccountEntry e;
  e.name = pw.pw_name ? pw.pw_name : "";
  e.uid = pw.pw_uid;
  e.gid = pw.pw_gid;
  e.gecos = pw.pw_gecos ? pw.pw_gecos : "";
  e.home = pw.pw_dir ? pw.pw_dir : "";
  e.shell = pw.pw_shell ? pw.pw_shell : "";
  return e;
}

// sysconf returns -1 when it has no limit to give, so the size never falls below 16384.
std::vector<char> pwBuffer() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 16384 ? static_cast<std::size_t>(size) : 16384);
}

// The whole text must be a decimal number that fits: "1000" passes, while "", "-1", "12x" and
// "4294967296" fail.
bool parseId(std::string_view text, unsigned& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

std::vector<AccountEntry> sandboxAccounts() {
  auto text = readWholeFile(systemRootPrefix() + "/etc/passwd", 16u << 20);
  if (!text) return {};
  std::vector<AccountEntry> entries = parsePasswdText(*text);
  // An empty home stays empty, since prefixing it would turn "no home" into the root folder.
  for (auto& e : entries)
    if (!e.home.empty()) e.home = underRoot(e.home);
  return entries;
}

}  // namespace

// Cuts off one line at a time and splits it at the colons. "ann:x:1000:1000::/home/ann:/bin/sh"
// gives seven fields with an empty gecos; a line with six is skipped, and text after a seventh
// colon is ignored. The last line needs no newline.
std::vector<AccountEntry> parsePasswdText(std::string_view text) {
  std::vector<AccountEntry> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string_view fields[7];
    std::size_t count = 0;
    while (count < 7) {
      std::size_t colon = line.find(':');
      fields[count++] = line.substr(0, colon);
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (count != 7 || fields[0].empty()) continue;
    unsigned uid = 0, gid = 0;
    if (!parseId(fields[2], uid) || !parseId(fields[3], gid)) continue;
    AccountEntry e;
    e.name = std::string(fields[0]);
    e.uid = static_cast<uid_t>(uid);
    e.gid = static_cast<gid_t>(gid);
    e.gecos = std::string(fields[4]);
    e.home = std::string(fields[5]);
    e.shell = std::string(fields[6]);
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<AccountEntry> RealAccounts::byName(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  if (isSandboxRoot()) {
    for (auto& e : sandboxAccounts())
      if (e.name == name) return e;
    return std::nullopt;
  }
  std::vector<char> buf = pwBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A string_view need not end in a null byte, which getpwnam_r requires.
  std::string key(name);
  if (getpwnam_r(key.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return fromPasswd(pw);
}

std::optional<AccountEntry> RealAccounts::byUid(uid_t uid) const {
  if (isSandboxRoot()) {
    for (auto& e : sandboxAccounts())
      if (e.uid == uid) return e;
    return std::nullopt;
  }
  std::vector<char> buf = pwBuffer();
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return fromPasswd(pw);
}

std::vector<AccountEntry> RealAccounts::all() const {
  if (isSandboxRoot()) return sandboxAccounts();
  std::vector<AccountEntry> out;
  std::vector<char> buf = pwBuffer();
  // Held from setpwent to endpwent, so another all() cannot rewind or close the shared cursor
  // halfway through.
  std::lock_guard<std::mutex> g(gPwentMu);
  setpwent();
  for (;;) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    int rc = getpwent_r(&pw, buf.data(), buf.size(), &found);
    // The entry did not fit: double the buffer and ask again. The larger buffer is kept for the
    // entries that follow.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) break;
    out.push_back(fromPasswd(pw));
  }
  endpwent();
  return out;
}

}  // namespace tarsel
