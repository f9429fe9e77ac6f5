#pragma once
// DedupEnumerationFactory: the program's one maker of de-duplicating file
// enumerations. The enumeration steering (a profile's first enumeration) and
// the database-fed backup (an enumeration made for a backup) both make theirs
// here, so every enumeration of the program gets the same services: the
// coordinator's running operations (changes made during a backup go to the
// journal), the server-index check of fresh checksums (files already on the
// server are not linked again after a restart) and the rest.
//
// Threads: make() from any thread; the factory itself is immutable.

#include <memory>
#include <string>

#include "daemon/core/controller/DaemonControllerSlot.h"
#include "daemon/enumeration/dedup/DedupFileEnumeration.h"

namespace tarsel {

class RequiredServices;
class UserDS;

class DedupEnumerationFactory {
 public:
  // `base`: the services each enumeration is handed; `registry`: where each
  // new enumeration is recorded (it outlives the factory); `controller`: the
  // daemon controller that hosts the enumerations (before it binds itself,
  // their messages go nowhere).
  DedupEnumerationFactory(DedupFileEnumeration::Services base, UserDS& registry,
                          std::shared_ptr<const DaemonControllerSlot> controller);

  // Names each service the program requires of `base`
  // ("DedupFileEnumeration.operations", ...) and whether it is set: the
  // program refuses to start while any is missing. The clock, the spawner,
  // the settings, the step observer, the profile objects and the
  // account-database state stay optional (their absence is written beside
  // them in the Services).
  void requireServices(RequiredServices& required) const;

  // A new enumeration of (user, profile, type), its host the daemon
  // controller, registered in the registry.
  std::shared_ptr<DedupFileEnumeration> make(const std::string& user, const std::string& profile,
                                             const std::string& type) const;

 private:
  const DedupFileEnumeration::Services base_;
  UserDS& registry_;
  const std::shared_ptr<const DaemonControllerSlot> controller_;
};

}  // namespace tarsel
