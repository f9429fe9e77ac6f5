#pragma once
// ConsoleUserDriveDatabases: the restore databases of drives
// ("<volume>/TarselLocal/<account>/…"), which the delete request, the
// restore search and the background drive refresh open through the user
// registry, are made with the console user's rights, never root's.
//
// A drive is the console user's: he can write its folders and plant links in
// them. The folders of the database path, the database and its side files
// are therefore made by a thread of their own that carries his file-system
// ids (ScopedUserRights): they belong to him, and a link he plants can lead
// only where he could write himself. With nobody (or root) at the console,
// or rights that cannot be taken, nothing is made (traced; the factory then
// answers nullptr, as for a database that cannot be opened).
//
// The returned factory may be called from any thread; it waits for the
// thread it starts.

#include <functional>
#include <memory>
#include <string>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/users/RegistryObject.h"

namespace tarsel {

using DriveDatabaseFactory = std::function<std::shared_ptr<RegistryObject>(const std::string& dbPath, bool isDedupUser)>;

// `make` run with the console user's rights. The services must outlive the factory.
DriveDatabaseFactory withConsoleUserRights(DriveDatabaseFactory make, const ConsoleUser& console,
                                           const Accounts& accounts);

}  // namespace tarsel
