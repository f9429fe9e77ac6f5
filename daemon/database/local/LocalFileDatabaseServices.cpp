/*
 * Builds the services the daemon hands to its local file databases. standard() keeps the caller's
 * clock as a bare pointer, moves the tables into one storage-kind object that copies of the
 * services share, and adds the shipped key table. De-duplication is asked of the user registry;
 * Wi-Fi and FAT questions are worked out from the tables.
 */
#include "daemon/database/local/LocalFileDatabaseServices.h"

#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"

namespace tarsel {

namespace {

// The user registry's account kinds and the program's mounts, accounts and
// console user.
class RegistryStorageKinds final : public StorageKindService {
 public:
  RegistryStorageKinds(UserDS& registry, StorageTables tables) : registry_(registry), tables_(std::move(tables)) {}
  bool isDedupServer(const std::string& user) const override { return registry_.isDedupServerForUserName(user); }
  bool isWifiDisk(const std::string& user) const override {
    // Both tables are dereferenced in the call, so either one missing has to end the test here
    // with false.
    return tables_.accounts && tables_.consoleUser &&
           MVUtility::isWifiDiskForUser(user, *tables_.consoleUser, *tables_.accounts);
  }
  bool isFATFileSystem(const std::string& path) const override {
    return tables_.mounts && MVUtility::isFATFileSystem(path, *tables_.mounts);
  }

 private:
  UserDS& registry_;
  const StorageTables tables_;
};

}  // namespace

LocalFileDatabaseServices LocalFileDatabaseServices::standard(UserDS& registry, Clock& clock, StorageTables tables) {
  LocalFileDatabaseServices services;
  services.clock = &clock;
  services.storage = std::make_shared<RegistryStorageKinds>(registry, std::move(tables));
  services.keys = std::make_shared<ShippedKeyTable>();
  return services;
}

}  // namespace tarsel
