#pragma once
// ClientMVBackupProgressLogger: a per-owner twin of the buffered logger for the
// daemon's operation controllers and cleanup flows, so that the session lines
// of operations that run at the same time stay apart. Same lines, rewrites,
// buffers and files as MVBackupProgressLogger; no size check, no operation,
// remote, deduplication or schedule trace.
//
// Differences of its trace writers: the interactive and app-interface traces do
// nothing without a message and write a line for an empty one; the daemon trace
// writes no line for an empty message. A fixed-file session call without a
// message adds no line but, with flush, writes the pending lines.
//
// Threads: an instance belongs to its owner; it locks its buffers all the same,
// so the owner's threads may share it.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/logging/LogBuffer.h"

namespace tarsel {

class ClientMVBackupProgressLogger {
 public:
  using Message = std::optional<std::string>;

  ClientMVBackupProgressLogger() = default;
  ClientMVBackupProgressLogger(const ClientMVBackupProgressLogger&) = delete;
  ClientMVBackupProgressLogger& operator=(const ClientMVBackupProgressLogger&) = delete;

  void logDaemonSession(const Message& message, bool flush);
  void logMervoSession(const Message& message, bool flush);
  void logSyncInteractiveSession(const Message& message, bool flush);
  void writeSessionLog(const Message& message, const std::string& path, bool flush);
  void logInteractiveTrace(const Message& message, bool flush);
  void logAppInterfaceTrace(const Message& message, bool flush);
  void logDaemonTrace(const Message& message, bool flush);
  void refreshSessionLogBuffer();

  void logDaemonSessionforMVCleanup(const Message& message, bool flush, const std::string& user);
  void logMervoSessionforMVCleanup(const Message& message, bool flush, const std::string& user);
  void writeSessionLogforMVCleanup(const Message& message, const std::string& path, bool flush,
                                   const std::string& user);

 private:
  void fixedSessionWrite(LogBuffer& buffer, const std::string& path, const Message& message, bool flush,
                         const std::string* user, bool syncRewrite);
  void sessionFileWrite(std::map<std::string, LogBuffer>& buffers, const Message& message,
                        const std::string& path, bool flush, const std::string* user);
  void clientTraceWrite(LogBuffer& buffer, const char* key, const Message& message, bool flush);

  std::mutex mu_;
  // Guarded by mu_.
  LogBuffer daemonSession_, mervoSession_, syncSession_;
  LogBuffer daemonSessionCleanup_, mervoSessionCleanup_;
  std::map<std::string, LogBuffer> sessionFiles_, sessionFilesCleanup_;
  LogBuffer interactiveTrace_, appInterfaceTrace_, daemonTrace_;
};

}  // namespace tarsel
