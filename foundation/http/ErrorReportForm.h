#pragma once
// ErrorReportForm: the parts of a problem report that the monitor's report
// dialog and the daemon's report for the web console share: the subject, the
// form posted to "/cgi-bin/Notify_unicode", the computer's lines, the trace-log
// sections and their tail rule. Each program gathers its own account and
// settings lines (the daemon reads a home's files with the user's rights) and
// composes the rest here, so both send one form.
//
// Pure apart from the key table, /etc/os-release (under the system root) and
// the machine identity given; any thread.

#include <functional>
#include <string>
#include <vector>

#include "foundation/platform_api/MachineIdentity.h"
#include "foundation/values/Value.h"

namespace tarsel {

class ErrorReportForm {
 public:
  // One trace or session log of the report: its key in the key table and the
  // header of its section.
  struct LogSection {
    const char* key;
    const char* header;
  };

  // "<full name> Mac error report", with " [#<ticket>]" for any ticket but "".
  static std::string subject(const std::string& ticket);
  // EMAIL (the support mailbox), SUBJECT, CONTENT, user_email: every value
  // percent-encoded, so no text of the report can add or cut a field.
  static std::string formBody(const std::string& subject, const std::string& content, const std::string& email);
  // The line of 96 "*" and a line feed that closes the report's blocks.
  static std::string separator();
  // The eleven logs in the order of the sections: the daemon session log
  // first, or the enumeration trace first (`enumerationFirst`, the web
  // console's report).
  static std::vector<LogSection> logSections(bool enumerationFirst);
  // Every section: its header, "\n", the log's tail (MVLogger::tailOfText of
  // what `read` gives for the key; "" leaves the body empty), "\n", "\n".
  static std::string logSectionsText(bool enumerationFirst,
                                     const std::function<std::string(const LogSection&)>& read);
  // The report's first lines: product and version, operating system (from
  // /etc/os-release), computer name and architecture (none without `machine`),
  // the gateway address when `gatewayIp` is not empty, and the proxy line.
  static std::string systemLines(const MachineIdentity* machine, const std::string& gatewayIp);
  // A member of /etc/os-release (under the system root), quotes taken off.
  static std::string osRelease(const std::string& key);
  // A setting's switch as the settings files write it: true, a non-zero
  // number, "1", "YES" or "true".
  static bool flag(const Value* value);
  // The "App Settings" block of one user's member of the application's
  // default settings; "" when it is not a dictionary.
  static std::string appSettingsSection(const Value* settingsOfUser);
};

}  // namespace tarsel
