#include "daemon/enumeration/cdp/RegisteredEnumerations.h"

#include <sys/stat.h>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

class RegistryLookup final : public CDPEnumerationLookup {
 public:
  explicit RegistryLookup(UserDS* registry) : registry_(registry) {}
  std::optional<bool> shouldExcludeFromEnumerationForFolder(const std::string& profile, const std::string& account,
                                                            const std::string& backupType,
                                                            const std::string& path) override {
    UserDS& registry = registry_ ? *registry_ : UserDS::userDsObject();
    auto enumeration = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry.getEnumerationControllerForProfile(profile, account, backupType));
    if (!enumeration) return std::nullopt;
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return false;
    return enumeration->shouldExcludeFromEnumerationForFolder(path, facts);
  }

 private:
  UserDS* registry_;
};

}  // namespace

std::shared_ptr<CDPEnumerationLookup> registeredEnumerationLookup(UserDS* registry) {
  return std::make_shared<RegistryLookup>(registry);
}

void forwardToRegisteredEnumeration(const std::string& profile, const std::string& user, const Value& record,
                                    UserDS* registry) {
  UserDS& r = registry ? *registry : UserDS::userDsObject();
  if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(r.getEnumerationControllerForProfile(profile, user, "Online")))
    e->updateCDP(record);
}

}  // namespace tarsel
