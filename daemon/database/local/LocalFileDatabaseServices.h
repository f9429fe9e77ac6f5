#pragma once
// LocalFileDatabaseServices: what the local file database classes are handed:
// the clock of their pauses, what kind of storage an account's or a drive's
// databases are on, and the key table. standard() gives the daemon's own;
// tests hand in their own. A missing service: no account de-duplicates, no
// destination is the Wi-Fi storage device, no drive is FAT, and a key
// answers itself.
//
// The services must be safe from any thread; the clock must outlive every
// object made with it.

#include <memory>
#include <string>
#include <string_view>

#include "foundation/keys/KeyTableService.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/platform_api/MountTable.h"
#include "foundation/runtime/Clock.h"

namespace tarsel {

class UserDS;

// The machine's tables the daemon's storage kinds read, the program's own.
// Without the accounts or the console user no destination is the Wi-Fi
// storage device; without the mounts no drive is FAT.
struct StorageTables {
  std::shared_ptr<const Accounts> accounts;
  std::shared_ptr<const ConsoleUser> consoleUser;
  std::shared_ptr<const MountTable> mounts;
};

// What kind of storage the databases of an account or a drive are on. In the
// program the user registry and the machine's mounts stand behind it.
class StorageKindService {
 public:
  virtual ~StorageKindService() = default;
  // The account's server de-duplicates (its databases hold no file tables).
  virtual bool isDedupServer(const std::string& user) const = 0;
  // The account's backup destination is the Wi-Fi storage device.
  virtual bool isWifiDisk(const std::string& user) const = 0;
  // The path lies on a FAT file system (no write-ahead log there).
  virtual bool isFATFileSystem(const std::string& path) const = 0;
};

struct LocalFileDatabaseServices {
  Clock* clock = nullptr;  // required: the databases refuse to be built without one
  std::shared_ptr<const StorageKindService> storage;
  std::shared_ptr<const KeyTableService> keys;

  // The daemon's services: `registry`'s account kinds (it outlives what is
  // made with them), the storage kinds `tables` tell, the shipped key table
  // and the program's `clock`.
  static LocalFileDatabaseServices standard(UserDS& registry, Clock& clock, StorageTables tables);

  bool dedupFor(const std::string& user) const { return storage && storage->isDedupServer(user); }
  bool fat(const std::string& path) const { return storage && storage->isFATFileSystem(path); }
  bool wifi(const std::string& user) const { return storage && storage->isWifiDisk(user); }
  std::string key(std::string_view k) const { return keys ? keys->text(k) : std::string(k); }
};

}  // namespace tarsel
