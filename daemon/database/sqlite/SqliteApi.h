#pragma once
// The one place that includes the SQLite header. The library is SQLCipher
// (SQLite with the sqlite3_key/sqlite3_rekey encryption calls); the program
// links it alone, never plain SQLite as well.

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>
