#pragma once
// File-system steps on database files: creating them 0600 before SQLite opens
// them, removing a database with the journal files SQLite keeps beside it,
// and moving one (an old main database becomes the cleanup database).

#include <string>

#include "foundation/runtime/Status.h"

namespace tarsel::dbfiles {

bool exists(const std::string& path);
// Creates an empty file 0600 when none exists (never through a symbolic
// link), else sets 0600 on the file there.
Status prepare(const std::string& path);
// Removes the database file and its "-journal", "-wal" and "-shm" companions.
// The status is that of the database file itself (ok when it was absent).
Status remove(const std::string& path);
// Renames the database file and its companions.
Status move(const std::string& from, const std::string& to);

}  // namespace tarsel::dbfiles
