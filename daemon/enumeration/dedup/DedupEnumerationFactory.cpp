/*
 * Makes enumerations that share one set of services, kept unchanged in base_. make() completes a
 * copy of it with the registry, sets type, host and names, and registers the result before handing
 * it out; requireServices() reports on the same set at start-up.
 */
#include "daemon/enumeration/dedup/DedupEnumerationFactory.h"

#include "daemon/core/RequiredServices.h"
#include "daemon/enumeration/dedup/ControllerDedupHost.h"
#include "foundation/users/UserDS.h"

namespace tarsel {

DedupEnumerationFactory::DedupEnumerationFactory(DedupFileEnumeration::Services base, UserDS& registry,
                                                 std::shared_ptr<const DaemonControllerSlot> controller)
    : base_(std::move(base)), registry_(registry), controller_(std::move(controller)) {}

void DedupEnumerationFactory::requireServices(RequiredServices& required) const {
  auto need = [&required](bool set, const char* name) {
    required.need(set, std::string("DedupFileEnumeration.") + name);
  };
  need(base_.accounts != nullptr, "accounts");
  need(base_.mounts != nullptr, "mounts");
  need(base_.objects != nullptr, "objects");
  need(base_.operations != nullptr, "operations");
  need(base_.schedules != nullptr, "schedules");
  need(base_.spawner != nullptr, "spawner");
  need(static_cast<bool>(base_.syncCheck.accountDatabase), "syncCheck.accountDatabase");
  need(static_cast<bool>(base_.syncCheck.cleanupTable), "syncCheck.cleanupTable");
}

std::shared_ptr<DedupFileEnumeration> DedupEnumerationFactory::make(const std::string& user,
                                                                    const std::string& profile,
                                                                    const std::string& type) const {
  // Working on a copy leaves base_ untouched, so concurrent calls do not disturb each other.
  DedupFileEnumeration::Services s = base_;
  s.registry = &registry_;
  auto e = std::make_shared<DedupFileEnumeration>(std::move(s));
  e->setBackupType(type);
  // The host gets the slot, not a controller, so an enumeration made early reaches the controller
  // once it is bound.
  e->setMainController(std::make_shared<ControllerDedupHost>(controller_));
  e->setUserName(user);
  e->setProfileName(profile);
  // Registered last, so that whoever finds it through the registry sees its type, host and names
  // already set.
  registry_.addEnumerationController(e, profile, user, type);
  return e;
}

}  // namespace tarsel
