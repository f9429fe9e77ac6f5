/*
 * Connects continuous protection to the enumerations held by a UserDS registry. Both entry points
 * look the enumeration up afresh by profile, account and backup type, and act only when it is a
 * DedupFileEnumeration.
 */
#include "daemon/enumeration/cdp/RegisteredEnumerations.h"

#include <sys/stat.h>

#include "daemon/enumeration/dedup/DedupFileEnumeration.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

namespace {

class RegistryLookup final : public CDPEnumerationLookup {
 public:
  explicit RegistryLookup(UserDS& registry) : registry_(registry) {}
  std::optional<bool> shouldExcludeFromEnumerationForFolder(const std::string& profile, const std::string& account,
                                                            const std::string& backupType,
                                                            const std::string& path) override {
    auto enumeration = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry_.getEnumerationControllerForProfile(profile, account, backupType));
    // No value means that no de-duplicating enumeration answers for this profile; that differs
    // from false, which is an answer that the folder is not excluded.
    if (!enumeration) return std::nullopt;
    struct stat facts {};
    // A folder that lstat can't reach, such as one already deleted, is reported as not excluded.
    if (::lstat(path.c_str(), &facts) != 0) return false;
    return enumeration->shouldExcludeFromEnumerationForFolder(path, facts);
  }

 private:
  UserDS& registry_;
};

}  // namespace

std::shared_ptr<CDPEnumerationLookup> registeredEnumerationLookup(UserDS& registry) {
  return std::make_shared<RegistryLookup>(registry);
}

void forwardToRegisteredEnumeration(UserDS& registry, const std::string& profile, const std::string& user,
                                    const Value& record) {
  if (auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
          registry.getEnumerationControllerForProfile(profile, user, "Online")))
    e->updateCDP(record);
}

}  // namespace tarsel
