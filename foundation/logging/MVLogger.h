#pragma once
// MVLogger: the unbuffered writers (one line, written at once), the monitor's
// trace, session-log file names, the tail reader of log files and the
// scheduler's error log. Class operations only; any thread. The one state is
// where the monitor's trace goes: the monitor's start-up sets it once to the
// file in its user's own state folder (no shared file, so no user reads or
// decides the mode of another user's lines). Until it is set, and in every
// other program, monitor trace lines are dropped.
//
// Formats take "%@" placeholders filled in order from the arguments (never
// printf): logInfoToFile(path, "Backup of %@ failed", {name}).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

class MVLogger {
 public:
  using Message = std::optional<std::string>;

  // Size at which clearLogs empties a file.
  static constexpr long long kClearLimitBytes = 512001;
  // The most characters (UTF-16 code units) getUTT8StringFromFile returns.
  static constexpr std::size_t kTailCharacters = 13312;

  // Appends the message and a line feed to the file; nothing without message.
  // The type (0 Information, 1 Success, 2 Error, 3 Warning) is not written.
  static void logMsg(const Message& message, std::int32_t type, const std::string& path);
  static void logInfoToFile(const std::string& path, std::string_view format,
                            std::initializer_list<std::string_view> args = {});
  static void logSuccessToFile(const std::string& path, std::string_view format,
                               std::initializer_list<std::string_view> args = {});
  static void logErrorToFile(const std::string& path, std::string_view format,
                             std::initializer_list<std::string_view> args = {});
  static void logWarningToFile(const std::string& path, std::string_view format,
                               std::initializer_list<std::string_view> args = {});

  // One dated line (the log clock's date, LogClock.h) to the daemon,
  // interactive, monitor or app-interface trace.
  // logMonitorTrace then empties the monitor trace at kClearLimitBytes (also
  // without a message).
  static void logDaemonTrace(const Message& message);
  static void logInteractiveTrace(const Message& message);
  static void logMonitorTrace(const Message& message);
  // Where logMonitorTrace writes from now on; "" drops its lines.
  static void setMonitorTracePath(std::string path);
  static std::string monitorTracePath();
  static void logAppInterfaceTrace(const Message& message);

  static void logDaemonSession(const Message& message);
  // Then empties the interactive session log at kClearLimitBytes (also without a message).
  static void logMervoSession(const Message& message);
  static void writeSessionLog(const Message& message, const std::string& path);
  // Puts the continuous-backup lines in front of an existing session log: the
  // result, under the session log's name, is the continuous-backup file followed
  // by the old session log. Errors of each step are ignored.
  static void insertCDPSessionLogFile(const std::string& cdpFile, const std::string& sessionLog);

  // Empties the file when it holds kClearLimitBytes or more (no retention switch).
  static void clearLogs(const std::string& path);
  // "Backup03-5-2024-21-7-3" for type 1 at 21:07:03 on 5 March 2024 (the log
  // clock's time); empty for a type outside 1-11.
  static std::string constructSessionFileNameforOperarion(std::int32_t operationType);
  // The file's text, at most its last kTailCharacters characters; empty when the
  // file cannot be read or is not valid UTF-8.
  static std::string getUTT8StringFromFile(const std::string& path);
  // The same for a text already read: whole when it holds at most
  // kTailCharacters characters, else its last kTailCharacters; empty when it
  // is not valid UTF-8.
  static std::string tailOfText(std::string text);

  static void writeErrorMessageForScheduledBackup(const Message& message);
  static void clearErrorLogForScheduledBackup();
  static std::string getErrorLogContentForScheduledBackup();
};

}  // namespace tarsel
