/*
 * Turns one record of a restore search into the line an engine's list takes, and maps the text of
 * a failed search to the message the restore ends with. entryFor first works out the version
 * suffix, then builds a server or a drive path, and checks each text part taken from the record
 * before joining it. Nothing is kept between calls: the record and the Context decide the result,
 * and an empty optional tells the caller there is no entry or no known message.
 */
#include "daemon/two_engine/controllers/RestoreSearchEntries.h"

#include "foundation/paths/PathComponent.h"
#include "foundation/utils/TextCase.h"

namespace tarsel::restore_search_entries {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// "_MVVER00d" below ten, "_MVVER0dd" from ten: the version d steps back from
// the chosen one, for d from 1 to 29; none otherwise.
std::optional<std::string> versionSuffix(const Value& record, const Context& c) {
  // A chosen version of zero or less means none was picked, so the entry stays without a suffix.
  if (!c.folderVersionRestore || c.folderVersion <= 0) return std::nullopt;
  // With version 5 chosen, a record at 17 gives d = 12 and "_MVVER012", and one at 8 gives
  // "_MVVER003". A record at 5 or older gets no suffix, nor does one 30 or more ahead.
  const std::int64_t d = record.integerFor("VersionInfo", 0) - c.folderVersion;
  if (d < 1 || d > 29) return std::nullopt;
  return std::string(d < 10 ? "_MVVER00" : "_MVVER0") + std::to_string(d);
}

}  // namespace

bool isFolderRecord(const Value& record) {
  const std::string name = record.stringFor("FileName");
  return !name.empty() && name.back() == '/';
}

bool isSafeEntryPart(std::string_view text) {
  // The explicit length 3 matters: built from the bare literal, the view would end at the leading
  // NUL and the search would match nothing.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  std::size_t start = 0;
  // Whole components are compared, so "a/../b" is refused while "a..b" passes. An empty text
  // passes too, which is why callers test for emptiness themselves.
  while (start <= text.size()) {
    const std::size_t end = text.find('/', start);
    const std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> chosenEntry(std::string_view name) {
  if (name.empty() || !isSafeEntryPart(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> entryFor(const Value& record, const Context& c) {
  const std::optional<std::string> suffix = versionSuffix(record, c);
  if (!c.localRestore) {
    const std::string name = record.stringFor("FileName");
    if (name.empty() || !isSafeEntryPart(name)) return std::nullopt;
    return suffix ? name + *suffix : name;
  }
  const std::string folderId = record.stringFor("folderID");
  const std::string encoded = record.stringFor("encFilename");
  if (folderId.empty() || encoded.empty() || !isSafeEntryPart(folderId) || !isSafeEntryPart(encoded))
    return std::nullopt;
  // A folder version entry starts with "/" and leaves out the computer's name, so "mpcName" is
  // neither read nor checked on this path.
  if (c.folderVersionRestore) {
    if (suffix) return "/" + folderId + "/" + encoded + *suffix;
    return "/" + folderId + "/" + encoded;
  }
  const std::string computer = record.stringFor("mpcName");
  if (!isSinglePathComponent(computer)) return std::nullopt;
  return computer + "/" + folderId + "/" + encoded;
}

// The first match wins. Tests on `text` depend on case, those on `lower` do not.
std::optional<std::string> failureMessage(const std::string& text) {
  const std::string lower = lowercaseText(text);
  if (contains(text, "account has been blocked")) return "Account has been blocked";
  const bool deviceId = contains(lower, "invalid device id") || contains(lower, "failed to get the device information");
  if (deviceId) return "Invalid device id";
  if (contains(text, "device is deleted/removed.")) return "device is deleted/removed";
  if (contains(lower, "encryption verification failed")) return "encryption verification failed";
  if (contains(lower, "password mismatch")) return "password mismatch";
  if (contains(lower, "unauthorized user")) return "Unable to continue the restore operation. Reason : Unexpected error. ";
  if (contains(lower, "connection timed out"))
    return "Unable to continue the restore operation. Reason : Unable to connect to server.";
  return std::nullopt;
}

}  // namespace tarsel::restore_search_entries
