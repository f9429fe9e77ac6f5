/*
 * Builds the text of a problem report and the form that carries it. The values stay plain text
 * until formBody encodes them, so a caller must not escape them earlier. Nothing is kept between
 * calls. Missing input, such as an absent file or a null value, gives empty text or a default
 * rather than an error, so a report can still be composed on a damaged system.
 */
#include "foundation/http/ErrorReportForm.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "foundation/files/AtomicFile.h"
#include "foundation/http/FormEncoding.h"
#include "foundation/keys/FillPlaceholders.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/logging/MVLogger.h"
#include "foundation/paths/SystemRoot.h"
#include "foundation/utils/MVUtility.h"
#include "foundation/values/Plist.h"

namespace tarsel {

namespace {

// The order here is the order of the sections in the report. logSections swaps the first two
// entries, so the daemon session log and the enumeration trace must stay at indexes 0 and 1. Each
// header ends in a line feed and logSectionsText adds another, which leaves a blank line before
// the log's tail.
constexpr ErrorReportForm::LogSection kSections[] = {
    {"ScheduledBackupLog", "-------------- Daemon Session Log ----------\n"},
    {"DeduplicationTraceFilePath", "-------------- Enumeration Trace Log ----------\n"},
    {"InteractiveTraceFilePath", "-------------- Interactive Trace Log ----------\n"},
    {"OperationTraceFilePath", "-------------- Backup Log ----------\n"},
    {"AppInterfaceTraceFilePath", "-------------- AppInterface Trace Log ----------\n"},
    {"DaemonTraceFilePath", "-------------- Daemon Trace Log ----------\n"},
    {"ScheduleTraceFilePath", "-------------- Schedule Trace Log ----------\n"},
    {"MonitorTraceFilePath", "-------------- Monitor Trace Log ----------\n"},
    {"RemoteTraceFile", "-------------- Remote Trace Log ----------\n"},
    {"InteractiveSessionLog", "-------------- Interactive Session Log ----------\n"},
    {"SyncDaemonTraceLogFilePath", "-------------- Sync Daemon Trace Log ----------\n"},
};

std::string fullName() { return MVLocalizedString("ApplicationFullName"); }

// Changes ASCII letters only and ignores the locale, so the bytes of a multi-byte UTF-8 character
// pass through unharmed.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string ErrorReportForm::subject(const std::string& ticket) {
  return ticket.empty() ? fillPlaceholders("%@ Mac error report", {fullName()})
                        : fillPlaceholders("%@ Mac error report [#%@]", {fullName(), ticket});
}

std::string ErrorReportForm::formBody(const std::string& subjectText, const std::string& content,
                                      const std::string& email) {
  // The namespace must be spelled out: inside this class a plain formBody finds the member and
  // hides the free function that does the encoding.
  return tarsel::formBody(FormFields{{"EMAIL", MVLocalizedString("ErrorReportRecipient")},
                                     {"SUBJECT", subjectText},
                                     {"CONTENT", content},
                                     {"user_email", email}});
}

std::string ErrorReportForm::separator() { return std::string(96, '*') + "\n"; }

std::vector<ErrorReportForm::LogSection> ErrorReportForm::logSections(bool enumerationFirst) {
  // Works on a copy, so the swap for one report leaves the shared table as it is.
  std::vector<LogSection> order(std::begin(kSections), std::end(kSections));
  if (enumerationFirst) std::swap(order[0], order[1]);
  return order;
}

std::string ErrorReportForm::logSectionsText(bool enumerationFirst,
                                             const std::function<std::string(const LogSection&)>& read) {
  std::string t;
  for (const LogSection& section : logSections(enumerationFirst))
    t += std::string(section.header) + "\n" + MVLogger::tailOfText(read(section)) + "\n\n";
  return t;
}

std::string ErrorReportForm::osRelease(const std::string& key) {
  auto text = readWholeFile(underRoot("/etc/os-release"), 64 * 1024);
  if (!text) return "";
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    // A last line without a line feed runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    // The match is tied to the start of the line and includes the "=", so "NAME" finds "NAME=" but
    // neither "PRETTY_NAME=" nor "NAME_X=".
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Takes off one matching pair of quotes: the 7 characters "24.04" with their quotes become the
    // 5 characters 24.04. The size test keeps a lone quote from being taken for both ends of a
    // pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

std::string ErrorReportForm::systemLines(const MachineIdentity* machine, const std::string& gatewayIp) {
  std::string t;
  t += fillPlaceholders("<<< USER FEEDBACK FROM %@ version %@ >>>\n", {upper(fullName()), TARSEL_BUNDLE_VERSION});
  t += fillPlaceholders("User's Operating System: %@ \n", {osRelease("NAME")});
  t += fillPlaceholders("OS Version: %@\n", {osRelease("VERSION_ID")});
  t += fillPlaceholders("Computer Name: %@\n", {machine ? MVUtility::currentMachineName(*machine) : std::string()});
  t += fillPlaceholders("System Architecture: %@\n", {machine ? MVUtility::systemArchitecture(*machine) : std::string()});
  if (!gatewayIp.empty()) t += fillPlaceholders("Gateway IP: %@\n", {gatewayIp});
  // The proxy file is root's (machine-wide state); a file over 1 MiB is not one.
  bool viaProxy = false;
  // A file that is absent, unparsable or not a dictionary leaves viaProxy false, so the report
  // says "Direct". Only the low byte of "ProxyEnable" counts: 1 and 257 mean a proxy, 0 and 256 do
  // not.
  if (auto bytes = readWholeFile(MVLocalizedString("ProxySetting"), 1u << 20))
    if (auto proxy = parsePlist(*bytes); proxy && proxy.value().isDictionary())
      viaProxy = (proxy.value().integerFor("ProxyEnable") & 0xFF) != 0;
  t += fillPlaceholders("Does the user connect through a proxy server? %@\n",
                        {viaProxy ? "Connected via Proxy server" : "Direct (No Proxy Server)"});
  return t;
}

// The spelling must match exactly, so "yes" and "TRUE" are false, as are null and values of other
// types.
bool ErrorReportForm::flag(const Value* v) {
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isInteger()) return v->integer() != 0;
  if (v->isString()) return v->string() == "1" || v->string() == "YES" || v->string() == "true";
  return false;
}

std::string ErrorReportForm::appSettingsSection(const Value* mine) {
  if (!mine || !mine->isDictionary()) return "";
  std::string t = "--------------App Settings--------------\n\n";
  // flag gives 0 or 1, printed as one digit each, so the line is 78 characters long and fits. A
  // longer label or a text value here needs the size checked again.
  char line[160];
  std::snprintf(line, sizeof line, "ShowHiddenFiles:%d EnableExcludeHiddenFiles:%d wakeSettings:%d powerOffEnabled:%d\n",
                flag(mine->get("ShowHiddenFilesKey ")), flag(mine->get("enableExcludeHiddenFilesKey")),
                flag(mine->get("SleepWakeupModeKey")), flag(mine->get("PowerAfterScheduledJob")));
  t += line;
  for (const auto& [key, label] : {std::pair{"User specified Exclusion", "Fullpths to be excluded : %@ \n"},
                                   std::pair{"Partial File Exclusion", "Partial patterns to be excluded:%@ \n"}}) {
    const Value* list = mine->get(key);
    // An absent or empty list leaves out its whole line, label included.
    if (!list || !list->isArray() || list->size() == 0) continue;
    std::string items = "(";
    // The separator goes before each item but the first, so a and b give "(a, b)" once the closing
    // bracket is added below.
    for (std::size_t i = 0; i < list->size(); ++i) items += (i ? ", " : "") + list->at(i).asString();
    t += fillPlaceholders(label, {items + ")"});
  }
  return t;
}

}  // namespace tarsel
