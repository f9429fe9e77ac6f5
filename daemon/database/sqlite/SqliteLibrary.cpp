/*
 * Turns off SQLite's memory statistics through sqlite3_config and reports whether SQLite accepted
 * it.
 */
#include "daemon/database/sqlite/SqliteLibrary.h"

#include "daemon/database/sqlite/SqliteApi.h"

namespace tarsel::sqlitelibrary {

bool configure() { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }

}  // namespace tarsel::sqlitelibrary
