#pragma once
// TraceHook: how the lowest layers of foundation (the run loops and queues, the
// key table's path catalogs) write a line to the daemon trace. The logger sits
// above them (it finds its files through the key table), so they never call it;
// the logger installs itself as the receiver when it is part of the program
// (foundation/logging/MVBackupProgressLogger.cpp), and every line then goes to
// the daemon trace, flushed at once. Until a receiver is installed (a program
// without the logger, or a line reported during static initialisation before
// the logger's), the line goes to standard error.
//
// Threads: reportTrace may be called from any thread, also while the receiver
// is being replaced.

#include <string>

namespace tarsel {

using TraceReceiver = void (*)(const std::string& line);

// Installs the receiver of every reported line and returns the one it replaces;
// nullptr puts standard error back.
TraceReceiver setTraceReceiver(TraceReceiver receiver);

void reportTrace(const std::string& line);

}  // namespace tarsel
