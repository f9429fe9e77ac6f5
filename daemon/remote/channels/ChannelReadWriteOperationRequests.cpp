// The console's information, log and folder requests of
// ChannelReadWriteOperation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <thread>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/database/local/listing/VexloListingController.h"
#include "daemon/remote/channels/ChannelReadWriteOperation.h"
#include "daemon/schedule_logs/logs/LogParseOperation.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/paths/PathComponent.h"
#include "foundation/paths/StandardizePath.h"
#include "foundation/settings/MultipleComputerState.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel::remote {
namespace {

// Stands in for an empty answer of the polling flow's tree requests: one item line whose type and
// name are blank, so the reply still has the shape of a tree line.
constexpr const char* kEmptyTreeLine = "<item type=\"\" name=\"\"/>\r\n";

// Formats a time in the daemon's local zone with a strftime pattern. For 14:07:09 on 5 March 2024,
// "%m/%d/%Y %H-%M-%S" gives "03/05/2024 14-07-09". A result that does not fit the 64-byte buffer
// makes strftime return 0, so the caller gets an empty string.
std::string localTime(Clock::WallTime when, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string lower(std::string s) {
  // The character passes through unsigned char because tolower is undefined for negative values,
  // which plain char can yield for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Gives the name after the last slash, with trailing slashes dropped first: "/Volumes/Data/" gives
// "Data" and "Data" gives itself. The root "/" keeps its one slash and gives an empty string,
// which the volume loops below use to pass over the root volume.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Strips line ends and spaces from the end only; leading blanks stay. Used for one-value text
// files, where "1048576\n" must become "1048576".
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// "MM-dd-yyyy HH:mm:ss" in the local time zone.
std::optional<std::time_t> parseRecordTime(const std::string& text) {
  std::tm tm{};
  int mon = 0, day = 0, year = 0, h = 0, m = 0, s = 0;
  // Six fields must be read or the record has no time. Text after the seconds is ignored, and the
  // field widths keep a number from running into the next.
  if (std::sscanf(text.c_str(), "%2d-%2d-%4d %2d:%2d:%2d", &mon, &day, &year, &h, &m, &s) != 6) return std::nullopt;
  // struct tm counts months from 0 and years from 1900, so "03-05-2024" becomes tm_mon 2, tm_mday
  // 5, tm_year 124.
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_year = year - 1900;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A value of -1 lets mktime decide whether daylight saving applied on that date. A fixed 0 or 1
  // could shift the result by an hour for part of the year.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The first `maxChars` characters of UTF-8 text (a character is a code point).
std::string firstCharacters(const std::string& text, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so a byte that does not match starts a new
    // code point. Only such bytes are counted, which keeps a cut from falling inside a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The cut falls before the first character over the limit. With "aéb" (four bytes) and a
      // limit of 2, the loop reaches "b" at index 3 with chars at 2 and returns the first three
      // bytes, "aé".
      if (chars == maxChars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// One name from a folder listing, without its path.
struct FolderEntry {
  std::string name;
  // True also for a link that leads to a folder; false when the entry's status cannot be read, so
  // such an entry is shown as a file.
  bool folder = false;
};

// The entries of a folder as the user sees it, in the order the file system
// lists them; none when the user may not list it. Runs on a thread of its own
// carrying the user's rights, so the daemon's other threads keep root's.
std::optional<std::vector<FolderEntry>> listAsUser(const AccountEntry& user, const std::string& folder,
                                                   std::size_t most) {
  // Stays empty unless the walker gets through the listing. Callers can thus tell a folder that
  // could not be opened (nullopt) from one that has no entries (an empty vector).
  std::optional<std::vector<FolderEntry>> result;
  std::thread walker([&] {
    // Must come before opendir, since the folder has to be opened with the user's rights. If the
    // rights did not take effect, the walker leaves without touching the file system and the
    // result stays nullopt.
    ScopedUserRights rights(user.uid, user.gid, user.name);
    if (!rights.active()) return;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<FolderEntry> entries;
    while (dirent* e = ::readdir(dir)) {
      // The name is copied because a later readdir on the same stream may overwrite the entry it
      // returned.
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // The name is resolved relative to the open directory, and flag 0 makes fstatat follow
      // links. A link to a folder therefore counts as a folder, while a dangling link fails the
      // call and is listed as a file.
      const bool isFolder = ::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      entries.push_back({name, isFolder});
      // Tested after the push, so at most `most` entries are returned and the rest of the folder
      // is left unread.
      if (entries.size() >= most) break;
    }
    ::closedir(dir);
    result = std::move(entries);
  });
  // The join makes the by-reference captures valid for the walker's whole life and its write to
  // `result` visible here. The caller is blocked until the folder has been read.
  walker.join();
  return result;
}

}  // namespace

// Replaces the five characters that XML reserves in text and attribute values. The input is walked
// once and output is never rescanned, so "a<b&c" gives "a&lt;b&amp;c". Text that is already
// escaped gets escaped again, so apply it once per value.
std::string ChannelReadWriteOperation::xmlEscapeCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '>': out += "&gt;"; break;
      case '<': out += "&lt;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------- information

std::string ChannelReadWriteOperation::destinationDrive() const {
  // Reads the path that setLocalBackupDrive stores for this account. Without a profile user or a
  // readable file the result is empty, and driveItem then reports an empty drive name.
  auto p = profileUser();
  if (!p) return "";
  const std::string path =
      fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {p->entry.home, id_.userName});
  auto text = p->files.read(path, 4096);
  return text ? trimmed(*text) : "";
}

// Builds the reply shared by sendSettingForUser and getLBDriveUsage. The polling flow gets an XML
// item as text, the web-socket flow a dictionary with the same keys. The "clienttype" flag has an
// effect in the dictionary alone.
Value ChannelReadWriteOperation::driveItem(const std::string& lsize, bool withSize, bool withClientType) {
  const std::string ip = s_.ipAddress ? s_.ipAddress() : MVUtility::getIPAddress();
  const std::string bkploc = s_.mpcName();
  // The stored value is a full mount point; the console is given its last name, so "/Volumes/Data"
  // is reported as "Data".
  const std::string drive = lastComponent(destinationDrive());
  const auto next = s_.nextScheduledTime();
  const std::string nxtsch = next ? localTime(*next, "%m/%d/%Y %H-%M-%S") : "No Event";
  // Values are escaped in this branch because they sit inside quoted attributes. The dictionary
  // below takes them raw.
  if (s_.pollingFlow()) {
    std::string item = "<item ip=\"" + xmlEscapeCharacters(ip) + "\" version=\"" + xmlEscapeCharacters(s_.version) +
                       "\" bkploc=\"" + xmlEscapeCharacters(bkploc) + "\" drive=\"" + xmlEscapeCharacters(drive) +
                       "\" nxtsch=\"" + xmlEscapeCharacters(nxtsch) + "\"";
    if (withSize) item += " lsize=\"" + xmlEscapeCharacters(lsize) + "\"";
    return Value(item + "/>");
  }
  Value dict = Value::makeDictionary(
      {{"ip", ip}, {"version", s_.version}, {"bkploc", bkploc}, {"drive", drive}, {"nxtsch", nxtsch}});
  if (withSize) dict.set("lsize", lsize);
  if (withClientType) dict.set("clienttype", "1");
  return dict;
}

Value ChannelReadWriteOperation::sendSettingForUser() {
  trace("Info channel. Settings requested. " + tail());
  // The size argument is a dummy here, as withSize is false and lsize is then left out of the
  // reply.
  return driveItem("", false, true);
}

Value ChannelReadWriteOperation::getLBDriveUsage() {
  trace("Info channel. Local drive usage requested. " + tail());
  // "0" is what the console sees when there is no profile user or the used-space file cannot be
  // read. Otherwise the file's text is passed on as it is, without being checked as a number.
  std::string lsize = "0";
  if (auto p = profileUser()) {
    const std::string path =
        fillPlaceholders(MVLocalizedString("LocalDriveUsedSpace"), {p->entry.home, id_.userName});
    if (auto text = p->files.read(path, 4096)) lsize = trimmed(*text);
  }
  return driveItem(lsize, true, false);
}

std::string ChannelReadWriteOperation::systemTime() const {
  // Reads the injected clock instead of the system's, so it agrees with the "now" used for the log
  // list. The form is "Mar 05, 2024 02:07:09 PM".
  return localTime(s_.clock->now(), "%b %d, %Y %I:%M:%S %p");
}

// ---------------------------------------------------------------- logs

Value ChannelReadWriteOperation::fetchLogsAndSend(std::int64_t days) {
  trace("Log channel. Logs of " + std::to_string(days) + " days requested. " + tail());
  const bool polling = s_.pollingFlow();
  std::string lines;
  Value records = Value::makeArray();
  if (auto p = profileUser()) {
    const std::time_t now = std::chrono::system_clock::to_time_t(s_.clock->now());
    std::tm cut{};
    ::localtime_r(&now, &cut);
    // Counting back by calendar day lets mktime normalize the date and keeps the time of day
    // across a daylight-saving change. On 5 March of a non-leap year, 7 days gives day -2, which
    // becomes 26 February at the same hour.
    cut.tm_mday -= static_cast<int>(days);
    cut.tm_isdst = -1;
    const std::time_t cutoff = std::mktime(&cut);
    const std::string folder =
        fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {p->entry.home}) + "/LOGXML";
    // The names are listed with the user's rights. A folder that cannot be listed is treated as an
    // empty one in the loop below.
    const auto entries = listAsUser(p->entry, folder, 100000);
    for (const auto& entry : entries.value_or(std::vector<FolderEntry>{})) {
      if (entry.folder) continue;
      // These record files may be eight times the size of a details log, 8 MiB. A file that cannot
      // be read or parsed is skipped, so the other files still contribute.
      auto text = p->files.read(folder + "/" + entry.name, kMaxLogReadBytes * 8);
      if (!text) continue;
      const daemon::LogParseOperation parse(*text, p->entry.home);
      if (!parse.parsedData()) continue;
      for (const auto& node : *parse.parsedData()) {
        const auto when = parseRecordTime(node.datetime);
        // A record without a readable time is dropped. One dated exactly at the cutoff is kept.
        if (!when || *when < cutoff) continue;
        // The folder belongs to the profile and may hold records of several accounts, so records
        // are matched to this channel's account, ignoring case.
        if (lower(node.uname) != lower(id_.userName)) continue;
        const Value code = Value(node.optype);
        // "optype" carries the operation's name and "type" the raw code. A code without a name
        // leaves "optype" empty but still sends the record.
        const std::string optype = daemon::LogNode::getOpName(code.asInteger(-1)).value_or("");
        // The folder part is removed, so the console receives a bare name, the form
        // sendLogDetailsOfFile and deleteLog require when it comes back.
        const std::string filename = lastComponent(node.logfile);
        if (polling) {
          lines += "<item optype=\"" + xmlEscapeCharacters(optype) + "\" datetime=\"" +
                   xmlEscapeCharacters(node.datetime) + "\" duration=\"" + xmlEscapeCharacters(node.duration) +
                   "\" status=\"" + xmlEscapeCharacters(node.status) + "\" files=\"" + xmlEscapeCharacters(node.files) +
                   "\" type=\"" + xmlEscapeCharacters(node.optype) + "\" filename=\"" +
                   xmlEscapeCharacters(filename) + "\"/>\r\n";
        } else {
          records.push(Value::makeDictionary({{"optype", optype},
                                              {"datetime", node.datetime},
                                              {"duration", node.duration},
                                              {"status", node.status},
                                              {"files", node.files},
                                              {"type", node.optype},
                                              {"filename", filename}}));
        }
      }
    }
  }
  // No matching records gives a lone line break in the polling flow and an empty array in the
  // web-socket flow.
  if (polling) return Value(lines.empty() ? std::string("\r\n") : lines);
  return records;
}

std::string ChannelReadWriteOperation::sendLogDetailsOfFile(const std::string& fileName,
                                                            const std::string& operation) {
  trace("Log channel. Log details requested. " + tail());
  // An operation missing from the list below is used as the folder name unchanged. The variants of
  // one kind share a folder: "Local Scheduled Backup" is looked up under "Backup".
  std::string folder = operation;
  if (operation == "Scheduled Backup" || operation == "Local Scheduled Backup" || operation == "Local Backup" ||
      operation == "Continuous Data Protection")
    folder = "Backup";
  else if (operation == "Scheduled Restore" || operation == "Local Scheduled Restore" || operation == "Local Restore")
    folder = "Restore";
  else if (operation == "Periodic Cleanup")
    folder = "Archive Cleanup";
  else if (operation == "Local Delete")
    folder = "Delete";
  // Both names stay inside the profile's session-logs folder.
  if (!isSinglePathComponent(folder) || !isSinglePathComponent(fileName)) {
    trace("Log channel. Log details refused: the operation or file is not one name. " + tail());
    // A bare line break is the answer for a refused name, a missing profile user, an unreadable
    // file and an empty log alike; the trace tells the first and third apart.
    return "\r\n";
  }
  auto p = profileUser();
  if (!p) return "\r\n";
  const std::string path = fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {p->entry.home}) + "/" +
                           folder + "/" + fileName;
  // Read as the profile user: a link is not followed, a file the user may
  // not read stays unread, and the read is capped.
  auto text = p->files.read(path, kMaxLogReadBytes);
  if (!text) {
    trace("Log channel. Log details: the file could not be read (missing, a link, not the user's to read or over " +
          std::to_string(kMaxLogReadBytes) + " bytes). " + tail());
    return "\r\n";
  }
  // The cut is made before line ends are widened, so the limit counts characters of the log
  // itself. A reply can be longer than kMaxLogChars by one byte for each newline.
  std::string body = firstCharacters(*text, kMaxLogChars);
  if (body.empty()) return "\r\n";
  std::string out;
  // Reserves room for about one newline in sixteen bytes; a log with more newlines just makes the
  // string grow.
  out.reserve(body.size() + body.size() / 16);
  for (char c : body) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

bool ChannelReadWriteOperation::deleteLog(const std::string& fileName, const std::string& opType) {
  trace("Log channel. Log delete requested. " + tail());
  if (!isSinglePathComponent(fileName)) {
    trace("Log channel. Log delete refused: the file is not one name. " + tail());
    return false;
  }
  // The monitor deletes the log as its user; the daemon only tells it.
  if (!s_.monitors->isMonitorConnected(id_.profileName)) {
    // The check comes before the message is sent because the return value acts as the
    // acknowledgement. Returning true says the monitor was told, not that the log is gone.
    trace("Log channel. Log delete: the profile's monitor is not connected; not acknowledged. " + tail());
    return false;
  }
  toMonitor(Value::makeDictionary(
      {{"type", "RemoteManage"},
       {"data", Value::makeDictionary({{"profile", id_.profileName},
                                       {"logFile", fileName},
                                       {"operation", opType},
                                       {"ChannelType", "DeleteLog"}})}}));
  return true;
}

// ---------------------------------------------------------------- trees

Value ChannelReadWriteOperation::defaultArray() const {
  // The home comes from the account entry. The five folders are not tested for existence, so they
  // are offered even when one is missing.
  const auto entry = s_.accounts->byName(id_.profileName);
  const std::string home = entry ? entry->home : std::string();
  const bool polling = s_.pollingFlow();
  Value out = Value::makeArray();
  for (const char* name : {"Documents", "Music", "Pictures", "Desktop", "Library"}) {
    if (polling)
      out.push(Value("<item type=\"d\" name=\"" + xmlEscapeCharacters(home) + "/" + name + "/\"/>\r\n"));
    else
      out.push(Value::makeDictionary({{"children", true},
                                      {"path", home + "/" + name + "/"},
                                      {"parent", "root"},
                                      {"type", "folder"},
                                      {"displayname", name},
                                      {"isDefault", true}}));
  }
  return out;
}

Value ChannelReadWriteOperation::treeViewRequested(const Value& request) {
  const std::string name = request.stringFor("name");
  trace("Treeview channel. request: " + name + " " + tail());
  const bool polling = s_.pollingFlow();
  // Used for a missing profile user, an unlistable folder and a tree with nothing to show. The
  // console gets the same blank entry in all three cases.
  auto empty = [&]() { return polling ? Value(kEmptyTreeLine)
                                      : Value::makeDictionary({{"type", ""}, {"path", ""}, {"children", ""}, {"parent", ""}}); };
  auto p = profileUser();
  if (!p) return empty();
  MVUtility::updateListOfNetworkDevices(*s_.mounts);

  // Hidden names stay out unless the profile's settings file can be read within its size cap,
  // parses, and has an entry for this account that turns them on.
  bool showHidden = false;
  {
    const std::string settings = fillPlaceholders("%@/%@/appDefaultSettings.plist",
                                                  {p->entry.home, MVLocalizedString("ApplicationSupportFolderPath")});
    if (auto bytes = p->files.read(standardizePath(settings), persistentStorageReadWrite::kMaxSettingsBytes)) {
      auto parsed = parsePlist(*bytes);
      if (parsed.isOk())
        if (const Value* mine = parsed.value().get(id_.userName)) showHidden = mine->boolFor("ShowHiddenFilesKey ");
    }
  }

  std::string lines;
  Value items = Value::makeArray();
  // Counts toward kMaxTreeEntries. The default entries, hidden names and the root volume do not
  // raise it, so a root reply can hold five entries more than the limit.
  int counter = 0;
  if (name == "root") {
    const Value defaults = defaultArray();
    if (polling) {
      for (std::size_t i = 0; i < defaults.size(); ++i) lines += (i ? "\r\n" : "") + defaults.at(i).string();
    } else {
      for (const auto& d : defaults.array()) items.push(d);
    }
    // The machine's volumes stand for the top of the tree.
    for (const auto& volume : s_.mounts->volumes()) {
      if (counter > kMaxTreeEntries - 1) break;
      const std::string entry = lastComponent(volume.mountPoint);
      // The path above the volume's name: "/Volumes/Data" has 13 characters, and taking off the 4
      // of "Data" and one slash leaves the first 8, "/Volumes". The reply puts the escaped name
      // back behind it.
      const std::string listed = volume.mountPoint.substr(0, volume.mountPoint.size() - entry.size() - 1);
      // The empty test must stay first, since the next test reads the first character. It also
      // drops the volume mounted at "/".
      if (entry.empty() || (entry[0] == '.' && !showHidden)) continue;
      if (MVUtility::IsNetworkDrive(volume.mountPoint + "/")) {
        ++counter;  // skipped, but counted
        continue;
      }
      const std::string escaped = xmlEscapeCharacters(entry);
      if (polling) {
        lines += "<item type=\"drive\" name=\"" + xmlEscapeCharacters(listed) + "/" + escaped + "/\"/>\r\n";
      } else {
        items.push(Value::makeDictionary({{"type", "drive"},
                                          {"path", listed + "/" + escaped},
                                          {"children", true},
                                          {"parent", name},
                                          {"displayname", escaped},
                                          {"isDefault", false}}));
      }
      ++counter;
    }
  } else {
    std::string folder = name;
    if (polling) {
      // Polling requests may carry backslashes or doubled separators. Each search starts again
      // from the beginning, so longer runs collapse too: "\Users\\ann///" becomes "/Users/ann/".
      std::replace(folder.begin(), folder.end(), '\\', '/');
      for (auto at = folder.find("//"); at != std::string::npos; at = folder.find("//")) folder.replace(at, 2, "/");
    }
    // The listing cap is far above kMaxTreeEntries because hidden and default names are filtered
    // out afterwards. A cap of 1001 here could leave a short tree although more visible entries
    // exist.
    const auto entries = listAsUser(p->entry, folder, 1u << 20);
    if (!entries) {
      trace("Treeview channel. The folder cannot be listed with the profile user's rights. " + tail());
      return empty();
    }
    // Both paths are standardized before they are compared, so the test does not hinge on how the
    // request spelled the home folder.
    const bool isHome = standardizePath(folder) == standardizePath(p->entry.home);
    for (const auto& entry : *entries) {
      if (counter > kMaxTreeEntries - 1) break;
      if (entry.name[0] == '.' && !showHidden) continue;
      if (isHome && (entry.name == "Documents" || entry.name == "Music" || entry.name == "Pictures" ||
                     entry.name == "Desktop" || entry.name == "Library"))
        continue;  // the default entries already show them
      const std::string escaped = xmlEscapeCharacters(entry.name);
      if (polling) {
        lines += std::string("<item type=\"") + (entry.folder ? "d" : "f") + "\" name=\"" + escaped +
                 (entry.folder ? "/" : "") + "\"/>\r\n";
      } else {
        // Below the root, "path" is the entry's name alone and "parent" repeats the requested
        // folder; the full path is the two together. Drives in the root listing carry their full
        // path instead.
        items.push(Value::makeDictionary({{"type", entry.folder ? "folder" : "file"},
                                          {"path", escaped},
                                          {"children", entry.folder},
                                          {"parent", name}}));
      }
      ++counter;
    }
  }
  if (polling) return lines.empty() ? empty() : Value(lines);
  return items.size() == 0 ? empty() : items;
}

Value ChannelReadWriteOperation::localDrives() {
  trace("Treeview channel. LocalBackup drives requested. " + tail() + " ");
  const bool polling = s_.pollingFlow();
  std::string lines;
  Value items = Value::makeArray();
  for (const auto& volume : s_.mounts->volumes()) {
    const std::string entry = lastComponent(volume.mountPoint);
    // Dot-named volumes are left out here whatever the hidden-files setting says, and the root
    // volume goes with them. Network volumes are not filtered as they are in the root tree.
    if (entry.empty() || entry[0] == '.') continue;
    if (polling)
      lines += "<item type=\"d\" name=\"" + xmlEscapeCharacters(entry) + "\"/>\r\n";
    else
      items.push(Value::makeDictionary({{"parent", "root"}, {"type", "drive"}, {"path", entry}, {"isDefault", false}}));
  }
  if (polling) return Value(lines);
  return items;
}

void ChannelReadWriteOperation::setListingResponseString(const std::string& reply) {
  {
    std::lock_guard lock(listingMu_);
    // Runs on the listing's thread. The reply is stored under the lock that restoreDriveTree's
    // wait uses, and the lock is released before the notify so the woken thread can take it at
    // once.
    listingResponse_ = reply;
  }
  listingCv_.notify_all();
}

// Turns the delegate-based listing into a blocking call: it starts the listing, waits for
// setListingResponseString to deliver a reply, and converts that reply for the flow in use.
Value ChannelReadWriteOperation::restoreDriveTree(const std::string& name) {
  trace("Treeview channel. LocalRestore. request: " + name + " " + tail() + " ");
  auto catalog = std::make_unique<TSSupportFileManager>(*s_.accounts);
  catalog->setTarselUserName(id_.userName);
  catalog->setProfileName(id_.profileName);
  catalog->setDestinationDrive(destinationDrive(), false);
  {
    std::lock_guard lock(listingMu_);
    // Must happen before startListing. A reply left from an earlier request would otherwise
    // satisfy the wait at once and be sent as the answer to this one.
    listingResponse_.reset();
  }
  auto listing = std::make_unique<VexloListingController>(*s_.listing);
  listing->setPathRoot(name);
  listing->setDelegate(this);
  listing->setExecutorPath(
      MVLocalizedString(s_.listing->dedupFor(id_.userName) ? "ExecuterPathDedupVexlo" : "ExecuterPathVexlo"));
  // The listing gets a raw pointer, so the catalog has to outlive it. Declaring the catalog first,
  // and the member order in LateListing, both ensure that the listing is destroyed first.
  listing->setSupportFileManager(catalog.get());
  listing->setMpcName(s_.mpcName());
  listing->startListing(true);
  std::optional<std::string> answer;
  {
    std::unique_lock lock(listingMu_);
    // The predicate covers spurious wake-ups and a reply that arrives before the wait begins. The
    // wait returns at the reply or after kListingWait, and the optional tells which.
    s_.clock->waitFor(lock, listingCv_, std::chrono::duration_cast<Clock::Duration>(kListingWait),
                      [&] { return listingResponse_.has_value(); });
    answer = listingResponse_;
  }
  if (!answer) {
    trace("Treeview channel. LocalRestore: no answer in time; answered ERROR. " + tail());
    // The late listing is kept (with its catalog) until this channel goes,
    // so its answer still has a delegate to reach and the channel never
    // waits on it here.
    std::lock_guard lock(abandonedMu_);
    // Ownership of both objects moves to the channel, so leaving this function does not run the
    // listing's destructor, which would wait for its thread.
    abandoned_.push_back({std::move(catalog), std::move(listing)});
    return Value("ERROR");
  }
  // Done with listingMu_ released, because the destructor waits for the listing's thread and that
  // thread may need the lock in setListingResponseString.
  listing.reset();
  // A reply of "###" is turned into the same "ERROR" the console gets for a timeout.
  if (*answer == "###") return Value("ERROR");
  if (!s_.pollingFlow()) {
    // The web-socket flow receives the decoded value. Text that is not valid JSON falls through
    // and is sent as plain text, as in the polling flow.
    auto parsed = Value::fromJson(*answer);
    if (parsed.isOk()) return parsed.value();
  }
  return Value(*answer);
}

// ---------------------------------------------------------------- local drive

void ChannelReadWriteOperation::setLocalBackupDrive(const std::string& drive) {
  // One name of a volume mounted now; nothing else is written anywhere.
  std::optional<std::string> mountPoint;
  // The name is compared with the volumes mounted at this moment, and the mount point comes from
  // the table, never from the request. If two mount points end in the same name, the later one in
  // the table is taken.
  if (isSinglePathComponent(drive))
    for (const auto& volume : s_.mounts->volumes())
      if (lastComponent(volume.mountPoint) == drive) mountPoint = volume.mountPoint;
  if (!mountPoint) {
    trace("Setdrive channel. Refused: not the name of a current volume. " + tail());
    return;
  }
  auto p = profileUser();
  if (!p) return;
  const std::string destination =
      standardizePath(fillPlaceholders(MVLocalizedString("DestinationDrivePath"), {p->entry.home, id_.userName}));
  // The folder holding the destination file, which is created if needed before the file is
  // written.
  const std::string folder = destination.substr(0, destination.rfind('/'));
  if (!p->files.makeFolders(folder).isOk() || !p->files.writeAtomically(destination, *mountPoint).isOk())
    trace("Setdrive channel. The destination drive was not written. " + tail());

  // The drive's permission marker follows the drive's entry in the list two
  // folders above; a drive without an entry leaves it as it is.
  const std::string twoUp = folder.substr(0, folder.rfind('/'));
  // A missing, oversized or unparsable list has the same effect as a drive without an entry: the
  // marker is not touched.
  if (auto bytes = p->files.read(twoUp + "/localDrivesPermissions.plist", persistentStorageReadWrite::kMaxSettingsBytes)) {
    auto parsed = parsePlist(*bytes);
    if (parsed.isOk())
      if (const Value* value = parsed.value().get(drive)) {
        const std::string marker = fillPlaceholders(MVLocalizedString("DestinationDrivePermissionCheck"),
                                                    {p->entry.home, id_.userName});
        // The marker says yes by existing, so its content is empty. An entry of 1 creates it;
        // another value, or one that is not a number, removes it.
        const Status done = value->asInteger(0) == 1 ? p->files.writeAtomically(marker, "") : p->files.removeFile(marker);
        if (!done.isOk()) trace("Setdrive channel. The permission marker was not changed. " + tail());
      }
  }

  // The multiple-computer state is the daemon's (root's, 0644), changed under its lock.
  const Status stateWritten =
      MultipleComputerState::update(MultipleComputerState::path(), *s_.clock, [&](Value& state) {
        const Value* stored = state.get(id_.userName);
        // The account's dictionary is copied before it is changed and put back, so its other keys
        // survive. A stored value of another type is replaced by a fresh dictionary.
        Value mine = stored && stored->isDictionary() ? *stored : Value::makeDictionary();
        mine.set("EnableMultipleMacBackupKey", "1");
        // The state keeps the drive's bare name, whereas the destination file written above holds
        // the full mount point.
        mine.set("LocalBackupPath", drive);
        state.set(id_.userName, std::move(mine));
        return true;
      });
  if (!stateWritten)
    trace("Setdrive channel. The multiple-computer state was not written: " + stateWritten.message() + ". " + tail());

  toClient(Value::makeDictionary({{"type", "RemoteManage"},
                                  {"data", Value::makeDictionary({{"profile", id_.profileName},
                                                                  {"UserName", id_.userName},
                                                                  {"ChannelType", "LogChannel"}})}}),
           100);
  // The client is notified in either case; the quota upload is started from here only when the
  // main application is not running for the profile user.
  if (!s_.applicationRunning()) s_.uploadLocalBackupQuota();
}

}  // namespace tarsel::remote
