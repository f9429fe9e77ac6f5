/*
 * Collects an error report from machine data, settings and logs, and posts it as a form to the web
 * service. sendErrorReportServer checks the reply address and the proxy first, and only then has
 * reportText gather the text. Root's settings and most logs are read with the daemon's own rights,
 * while files in the profile's home go through ProfileFiles or a walk under the user's rights. A
 * source that cannot be read leaves its part out or empty and does not stop the report.
 */
#include "daemon/remote/console_requests/RemoteErrorReport.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "daemon/core/accounts/ScopedUserRights.h"
#include "daemon/core/accounts/UserFiles.h"
#include "daemon/schedule_logs/ProfileFiles.h"
#include "foundation/http/ErrorReportForm.h"
#include "foundation/http/HttpRequest.h"
#include "foundation/http/HttpResponse.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/WebServiceConfig.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVBackupProgressLogger.h"
#include "foundation/logging/TraceLines.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/text/Utf8.h"
#include "foundation/utils/EmailAddress.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/utils/MervoExtension.h"
#include "foundation/utils/urlEncode.h"
#include "foundation/values/Plist.h"

#ifndef TARSEL_RELEASE_DATE
#define TARSEL_RELEASE_DATE ""
#endif

namespace tarsel::remote {

namespace {

constexpr std::size_t kMaxSettingsBytes = 1u << 20;
// A log section holds at most 13,312 UTF-16 units: 4 bytes each at the most.
constexpr std::size_t kTailBytes = MVLogger::kTailCharacters * 4;

bool truthy(const Value* v) { return ErrorReportForm::flag(v); }

// A missing file, an unreadable plist and a plist whose root is no dictionary all end as none, so
// callers have a single "no settings" case.
std::optional<Value> dictionaryOf(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  auto v = parsePlist(*bytes);
  if (!v || !v.value().isDictionary()) return std::nullopt;
  return std::move(v.value());
}

// Root's file (machine-wide state): a regular file, not a link, capped.
std::optional<Value> rootDictionary(const std::string& path) {
  return dictionaryOf(UserFiles::read(path, kMaxSettingsBytes));
}

// The end of a regular file, no link followed: enough of it for a log section,
// starting at a character's first byte.
std::string tailOfFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path names a FIFO with no writer. The type is
  // then tested on the open descriptor, so the file tested is the file read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t size = st.st_size;
    // A larger file is read from kTailBytes before its end, a smaller one from its start.
    const off_t from = size > static_cast<off_t>(kTailBytes) ? size - static_cast<off_t>(kTailBytes) : 0;
    text.resize(static_cast<std::size_t>(size - from));
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      // A log can shrink between fstat and the read. The loop then ends early, and the resize
      // below cuts the text to the bytes received.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    // A cut in mid-file can land inside a character, so leading continuation bytes (10xxxxxx) are
    // dropped: a tail starting at the second byte of a two-byte character loses that one byte. A
    // file read from its start needs no such step.
    if (from > 0) {
      std::size_t skip = 0;
      while (skip < text.size() && (static_cast<unsigned char>(text[skip]) & 0xC0) == 0x80) ++skip;
      text.erase(0, skip);
    }
  }
  ::close(fd);
  return text;
}

// The format has to take exactly one double. snprintf cuts a longer result to fit the buffer.
std::string megabytesLine(const char* format, double value) {
  char line[160];
  std::snprintf(line, sizeof line, format, value);
  return line;
}

// The "TSSync" files below the session-log folder, in walk order, each whole
// and followed by the separator. Walked with the user's rights on a thread of
// its own, links neither followed nor read.
struct SyncWalk {
  // Held without a trailing slash: visit cuts this length plus one off each path to get the
  // relative one.
  std::string folder;
  std::string out;
  std::size_t files = 0;
  std::size_t bytes = 0;
};
// nftw passes no context to its callback, so the walk is handed over here. Being per thread, it
// keeps two reports built at once apart.
thread_local SyncWalk* tWalk = nullptr;

// Returning 0 goes on with the walk, and 1 ends it. Files that do not qualify are passed over;
// reaching a limit stops everything.
int visit(const char* path, const struct stat* st, int type, struct FTW*) {
  SyncWalk& w = *tWalk;
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  const std::string p = path;
  if (p.size() <= w.folder.size() + 1) return 0;
  const std::string relative = p.substr(w.folder.size() + 1);
  // The match is on the path below the folder, not on the file's own name: "TSSync1/a.log" is
  // taken, "old/TSSync.log" is not.
  if (relative.rfind("TSSync", 0) != 0) return 0;
  if (w.files >= RemoteErrorReport::kMaxSyncFiles) return 1;
  const std::size_t room = RemoteErrorReport::kMaxSyncBytes - w.bytes;
  // The first file that does not fit ends the walk, even if a later one would be small enough.
  if (static_cast<std::size_t>(st->st_size) > room) return 1;
  auto text = UserFiles::read(p, room);
  // Tested before the counters move, so an unreadable file or one that is not UTF-8 uses up none
  // of the limits.
  if (!text || !isValidUtf8(*text)) return 0;
  ++w.files;
  w.bytes += text->size();
  w.out += *text + "\n" + ErrorReportForm::separator();
  return 0;
}

std::string syncSessionFiles(const std::string& folder, uid_t uid, gid_t gid, const std::string& name) {
  SyncWalk walk;
  walk.folder = folder;
  // The changed rights stay on this short-lived thread. The immediate join makes capturing the
  // locals by reference valid. If the rights cannot be taken, no walk happens and the result is
  // empty.
  std::thread([&] {
    ScopedUserRights rights(uid, gid, name);
    if (!rights.active()) return;
    tWalk = &walk;
    ::nftw(folder.c_str(), visit, 16, FTW_PHYS);
    tWalk = nullptr;
  }).join();
  return walk.out;
}

}  // namespace

// Only the accounts and the web services are required; the registry, machine, proxy and proxy
// check may be absent.
RemoteErrorReport::RemoteErrorReport(Services services) : services_(std::move(services)) {
  if (!services_.accounts) throw std::invalid_argument("RemoteErrorReport needs the machine's accounts");
  if (!services_.web) throw std::invalid_argument("RemoteErrorReport needs the web services");
}

std::string RemoteErrorReport::reportText(const Value& request, const std::string& gatewayIp) const {
  const std::string user = request.stringFor("userName");
  const std::string profileName = request.stringFor("profile");
  const auto entry = UserFiles::isNameComponent(profileName) ? services_.accounts->byName(profileName) : std::nullopt;
  // One condition for everything read from the home: a known machine user who is not root and has
  // a home, and an account name that can stand in a path.
  const bool haveHome = entry && entry->uid != 0 && !entry->home.empty() && UserFiles::isNameComponent(user);
  const ProfileFiles files = haveHome ? ProfileFiles(entry->uid, entry->gid, profileName) : ProfileFiles();
  auto homeDictionary = [&](const std::string& path) -> std::optional<Value> {
    if (!haveHome) return std::nullopt;
    return dictionaryOf(files.read(path, kMaxSettingsBytes));
  };
  const std::string home = haveHome ? entry->home : std::string();
  const std::string fullName = MVLocalizedString("ApplicationFullName");

  std::string t = ErrorReportForm::systemLines(services_.machine.get(), gatewayIp);
  std::string account = MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(user);
  std::string optimize;
  if (services_.registry && UserFiles::isNameComponent(user) && services_.registry->isDedupServerForUserName(user)) {
    const auto settings = rootDictionary(fillPlaceholders(MVLocalizedString("DeduplicationSettingFilePath"), {user}));
    account += "[D]";
    // A de-duplicating account "ann" shows as "ann[D][1]" when the setting is on, and as
    // "ann[D][0]" when it is off or the settings file cannot be read.
    account += truthy(settings ? settings->get("deduplicationEnabled") : nullptr) ? "[1]" : "[0]";
    const auto login = homeDictionary(fillPlaceholders(MVLocalizedString("LoginDetailsFilePath"), {home, user}));
    if (login && truthy(login->get("dedup_enabled")))
      optimize = fillPlaceholders("Optimize CPU Resources: %@\n",
                                  {truthy(settings ? settings->get("OptimizeCpu") : nullptr) ? "1" : "0"});
  }
  t += fillPlaceholders("%@ Username: %@ \n", {fullName, account}) + optimize;

  if (UserFiles::isNameComponent(user))
    if (const auto details = rootDictionary(fillPlaceholders(MVLocalizedString("UserDetailsPath"), {user}))) {
      // The stored figures are encrypted text. atof gives 0 for anything that is not a number, so
      // a bad figure prints as 0 MB.
      auto number = [&](const char* key) {
        return std::atof(MervoExtension::decryptedString(details->stringFor(key)).c_str());
      };
      t += megabytesLine("User's Quota: %0.0lf MB\n", number("TOTALQUOTASIZE"));
      t += megabytesLine("User's Used Space: %0.0lf MB\n", std::max(0.0, number("USEDQUOTASIZE")));
    }
  if (haveHome) {
    std::string statePath = MVLocalizedString("SyncStateFilePath");
    // "~" has to become the profile's home by hand, since file calls do not expand it and the
    // daemon runs as another user.
    if (statePath.rfind("~", 0) == 0) statePath = home + statePath.substr(1);
    const auto state = homeDictionary(fillPlaceholders(statePath, {home}));
    // The sync lines appear only when the state file has a true flag under this account's name.
    if (state && truthy(state->get(user))) {
      const auto sync = homeDictionary(fillPlaceholders(MVLocalizedString("SyncDetailsUserPath"), {home, user}));
      // Read as plain text, unlike the encrypted figure of the same key above. A missing file
      // counts as 0.
      const double used = sync ? std::atof(sync->stringFor("USEDQUOTASIZE").c_str()) : 0.0;
      t += megabytesLine("Sync user's Used Space: %0.0lf MB\n", std::max(0.0, used));
      if (auto index = files.read(fillPlaceholders(MVLocalizedString("IndexFileInfoPath"), {home, user}), kMaxSettingsBytes))
        t += fillPlaceholders("Sync index: %@", {*index});
    }
  }
  const std::string email = request.stringFor("email");
  t += fillPlaceholders("User's e-mail address: (%@) \n",
                        {MervoExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(email)});
  t += fillPlaceholders("User's Contact Phone Number: (%@) \n", {request.stringFor("cno")});
  t += fillPlaceholders("TroubleTicketNumber(if any) : (%@) \n", {request.stringFor("tno")});
  t += "\nUser 's technical issues/comments/suggestions:\n\n" + request.stringFor("msg") + "\n";

  t += ErrorReportForm::logSectionsText(true, [&](const ErrorReportForm::LogSection& section) -> std::string {
    // The monitor's trace lies in its user's own folder: read as that user.
    if (std::string_view(section.key) == "MonitorTraceFilePath") {
      if (!haveHome) return "";
      auto text = files.read(fillPlaceholders(MVLocalizedString(section.key), {profileName}), kMaxSettingsBytes);
      return text ? *text : std::string();
    }
    return tailOfFile(MVLocalizedString(section.key));
  });

  if (haveHome) {
    const std::string settingsPath = home + MVLocalizedString("ApplicationSupportFolderPath") + "/appDefaultSettings.plist";
    const auto all = homeDictionary(settingsPath);
    // Only this account's entry is passed on, so the settings of other accounts in the same file
    // stay out of the report; without an entry the pointer is null.
    const Value* mine = all ? all->get(user) : nullptr;
    t += ErrorReportForm::appSettingsSection(mine);
  }
  t += (services_.machine ? MVUtility::machineDetails(*services_.machine) : std::string()) + "\n\n\n" +
       ErrorReportForm::separator();
  if (haveHome)
    t += syncSessionFiles(fillPlaceholders(MVLocalizedString("SessionLogsNewFolderPath"), {home}), entry->uid,
                          entry->gid, profileName);
  t += fillPlaceholders("Release Date : %@", {TARSEL_RELEASE_DATE}) + "\n" + ErrorReportForm::separator();
  return t;
}

// Each check that fails traces its reason and returns before the report text is gathered. True
// means that a reply arrived.
bool RemoteErrorReport::sendErrorReportServer(const Value& request) {
  if (!request.isDictionary()) return false;
  const std::string gatewayIp = services_.web->getRemotePublicIPAddress();
  const std::string email = request.stringFor("email");
  if (!MVUtility::isEmailID(email)) {
    remoteTrace("Proxy Failure:EmailID not found");
    return false;
  }
  // The address goes into the mail the server sends: one plain address only.
  if (!EmailAddress::isValid(email)) {
    remoteTrace("Error report not sent: the reply address is no e-mail address");
    return false;
  }
  ProxySettings proxy;
  if (services_.proxy) proxy = services_.proxy->proxySettings();
  // The check runs only when the settings name a route. Without a checker the proxy is used
  // untested.
  if (services_.proxyCheck && proxy.hasRoute() && !services_.proxyCheck->proxyCheck(proxy)) {
    remoteTrace("Proxy Failure:Error in sending error report");
    return false;
  }
  const std::string body =
      ErrorReportForm::formBody(ErrorReportForm::subject(request.stringFor("tno")), reportText(request, gatewayIp), email);
  HttpRequest post = makeWebServiceRequest(WebServiceConfig::current().webServiceURL("/cgi-bin/Notify_unicode"), {},
                                           "POST", kTimeoutSeconds);
  post.body = body;
  post.maxBodyBytes = 64 * 1024;
  URLConnection connection;
  // One attempt only: repeating a post whose reply was lost could deliver the same report twice.
  connection.setShouldRetry(false);
  connection.setProxySettings(proxy);
  std::optional<HttpResponse> response;
  std::optional<HttpError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(post, &response, &error);
  if (!reply) {
    remoteTrace("Error in sending error report :" + (error ? error->description : std::string("no reply")));
    return false;
  }
  remoteTrace("Sending error report response : " + urlEncode::encodePerRequirement(*reply));
  return true;
}

}  // namespace tarsel::remote
