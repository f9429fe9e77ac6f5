#include "daemon/database/local/LocalFileDatabaseServices.h"

#include "foundation/users/UserDS.h"
#include "foundation/utils/MVUtility.h"
#include "platform/RealAccounts.h"
#include "platform/RealConsoleUser.h"
#include "platform/mounts/RealMountTable.h"

namespace tarsel {

namespace {

// The user registry's account kinds and the machine's own mounts, accounts
// and console user.
class RealStorageKinds final : public StorageKindService {
 public:
  explicit RealStorageKinds(UserDS& registry) : registry_(registry) {}
  bool isDedupServer(const std::string& user) const override { return registry_.isDedupServerForUserName(user); }
  bool isWifiDisk(const std::string& user) const override {
    static const RealAccounts accounts;
    static const RealConsoleUser console(accounts);
    return MVUtility::isWifiDiskForUser(user, console, accounts);
  }
  bool isFATFileSystem(const std::string& path) const override {
    static const RealMountTable mounts;
    return MVUtility::isFATFileSystem(path, mounts);
  }

 private:
  UserDS& registry_;
};

}  // namespace

LocalFileDatabaseServices LocalFileDatabaseServices::standard(UserDS& registry, Clock& clock) {
  LocalFileDatabaseServices services;
  services.clock = &clock;
  services.storage = std::make_shared<RealStorageKinds>(registry);
  services.keys = std::make_shared<ShippedKeyTable>();
  return services;
}

}  // namespace tarsel
