/*
 * Turns paths, sizes, server replies and error texts into the small decisions that backup and
 * restore lists rest on. The functions keep no state and work only on their arguments. Both name
 * checks share one walk over the path's components and one test for control characters, and differ
 * in what they ask of each component. Texts are matched exactly, with upper and lower case kept
 * apart.
 */
#include "daemon/two_engine/direct_runner/rules/DirectRunnerListRules.h"

#include <algorithm>

#include "foundation/http/FormEncoding.h"

namespace tarsel::direct_runner_lists {

namespace {

bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Calls `each` with every "/"-separated component (empty ones included).
template <typename F>
bool allComponents(std::string_view path, F each) {
  // The piece after the last slash is handed over too, so "a/" gives "a" and "", and an empty path
  // gives one empty component.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    if (!each(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool holdsControl(std::string_view text) {
  // NUL needs its own search: the literal given to find_first_of ends at its terminator and cannot
  // carry one.
  return text.find('\0') != std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

bool isListLine(std::string_view path) { return path.find_first_of("\r\n") == std::string_view::npos; }

std::int64_t CheckArray(const std::vector<std::string>& entries, std::string_view path) {
  return std::find(entries.begin(), entries.end(), path) != entries.end() ? -1 : 0;
}

FileRoute routeFile(std::uint64_t size, bool localBackup, bool wifiDevice, bool fatDestination) {
  // The FAT test comes first and, like the small-file test, holds for a local backup only. On a
  // Wi-Fi device 3145727 bytes still go to Small, while 3145728 go to Main.
  if (localBackup && fatDestination && size >= kFatFileLimit) return FileRoute::SkippedOnFat;
  if (localBackup && wifiDevice && size <= kSmallFileLimit) return FileRoute::Small;
  return FileRoute::Main;
}

bool isPlainRelativePath(std::string_view name) {
  if (name.empty() || name.front() == '/' || holdsControl(name)) return false;
  return allComponents(name, [](std::string_view c) { return !c.empty() && c != "." && c != ".."; });
}

bool isSafeRestoreName(std::string_view name) {
  if (name.empty() || holdsControl(name)) return false;
  // Only a component that is exactly ".." is refused, so "a..b", "./a" and a leading "/" pass
  // here, though isPlainRelativePath refuses the last two.
  return allComponents(name, [](std::string_view c) { return c != ".."; });
}

std::string listingRequestUrl(std::string_view host, std::string_view user, std::string_view password,
                              std::string_view path) {
  std::string sent;
  // The mark has to replace "+" before the escaping below: "a+b" is escaped as
  // "aplus_encode_macb".
  for (char c : path) sent += c == '+' ? std::string("plus_encode_mac") : std::string(1, c);
  return "https://" + std::string(host) + "/cgi-bin/list_files_mac_new.cgi?user=" + percentEscapeFormValue(user) +
         "&passwd=" + percentEscapeFormValue(password) + "&path=" + percentEscapeFormValue(sent);
}

bool isEmptyListingReply(std::string_view reply) {
  std::string_view text = reply;
  if (endsWith(text, "\n") && text.size() > 1) text.remove_suffix(1);
  // The length is that of the reply before trimming, so 20 characters and a line feed make 21 and
  // count as a listing.
  return text == "\n" || text == "Invalid path." || text == "Invalid account." || reply.size() < 21;
}

bool rootNeedsOwnFolder(const std::vector<std::string>& rootNames) {
  return rootNames.empty() ||
         std::any_of(rootNames.begin(), rootNames.end(), [](const std::string& n) { return endsWith(n, "_MAC"); });
}

std::string relativeRestoreEntry(std::string_view path, std::string_view folder) {
  // For path "/a/docs/x.txt" and folder "/a/docs/" the cut leaves "x.txt", the name becomes "docs"
  // and the entry "docs/x.txt". A folder that does not occur in the path leaves the whole path
  // behind the name.
  std::string rest(path);
  if (!folder.empty())
    if (const auto at = rest.find(folder); at != std::string::npos) rest.erase(at, folder.size());
  std::string_view name = folder;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name) + "/" + rest;
}

std::optional<SearchAccountEnd> searchAccountEnd(std::string_view text) {
  auto has = [&](std::string_view key) { return text.find(key) != std::string_view::npos; };
  // The first three rows need "ERROR:" beside their phrase, the encryption row does not. When a
  // text holds several phrases, the earliest row here is returned.
  const bool error = has("ERROR:");
  if (error && has("password mismatch"))
    return SearchAccountEnd{1, "Unable to perform restore: Password mismatch.",
                            "Unable to perform restore operation:  Password mismatch.",
                            "Unable to perform the restore operation. Reason: Password mismatch."};
  if (error && has("account has been cancelled"))
    return SearchAccountEnd{2, "Unable to perform restore: account has been cancelled.",
                            "Unable to perform restore :  Account has been cancelled.",
                            "Unable to connect to the server.\nReason: Account '%@' has been canceled."};
  if (error && has("account is under maintenance"))
    return SearchAccountEnd{3, "Unable to perform restore: account is under maintenance",
                            "Unable to perform restore :  account is under maintenance",
                            "Unable to perform the restore operation. Reason: account is under maintenance."};
  if (has("encryption verification failed"))
    return SearchAccountEnd{4, "Unable to perform restore: encryption verification failed.",
                            "Unable to perform restore operation:  encryption verification failed.",
                            "Unable to perform the restore operation. Reason: Encryption verification failed."};
  return std::nullopt;
}

}  // namespace tarsel::direct_runner_lists
