#pragma once
// RegistryObject: the base of every long-lived object that the user registry
// (UserDS) keeps on behalf of the layers above foundation: backup database
// controllers, server databases and their updaters, database managers,
// operation controllers, thumbnail managers, cleanup controllers, enumeration
// controllers and remote-management channels. The registry holds the owning
// reference; the object lives until it is removed or replaced. Callers that get
// one back cast it to the type they stored (std::dynamic_pointer_cast).

namespace tarsel {

class RegistryObject {
 public:
  virtual ~RegistryObject() = default;
};

}  // namespace tarsel
