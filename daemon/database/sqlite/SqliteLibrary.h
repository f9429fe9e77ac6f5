#pragma once
// SqliteLibrary: SQLite's process-wide settings, made once by a program's
// main before its first connection.

namespace tarsel::sqlitelibrary {

// SQLite keeps no memory statistics, which nothing here reads, so its
// allocations take no process-wide lock (a connection's own mutex is already
// left out by every open: the queues give a handle to one thread at a time).
// Only before SQLite's first use in the process: false afterwards, with
// nothing changed. Not thread-safe: call it before any thread opens a database.
bool configure();

}  // namespace tarsel::sqlitelibrary
