#pragma once
// The enumeration layer's wiring: the one maker of de-duplicating
// enumerations, the enumeration steering of the daemon, continuous protection
// of the signed-in account, and the pipeline's running operations as the
// enumerations ask them (bound once the pipeline is made).

#include <memory>
#include <mutex>
#include <optional>

#include "daemon/core/services/EnumerationService.h"
#include "daemon/enumeration/cdp/TarselVexloCDPBackupController.h"
#include "daemon/enumeration/dedup/DedupEnumerationFactory.h"
#include "daemon/enumeration/services/RunningOperationService.h"
#include "daemon/wiring/DaemonRoot.h"

namespace tarsel {

struct DatabaseLayer;

// The coordinator's running operations. The pipeline is made after the
// layers that ask it (its managers make enumerations that ask it), so it is
// bound once, right after it is made and before the daemon starts; the
// start-up refuses to go on while it is unbound.
class PipelineOperations final : public RunningOperationService {
 public:
  void bind(std::shared_ptr<TarselCoreOperations> core);
  bool bound() const;
  std::optional<Value> currentOperation(const std::string& user, std::int64_t type,
                                        const std::string& profile) const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<TarselCoreOperations> core_;
};

struct EnumerationLayer {
  std::shared_ptr<PipelineOperations> runningOperations;
  // Every de-duplicating enumeration of the program is made by this one
  // factory: the enumeration steering's and the database-fed backup's alike.
  std::shared_ptr<const DedupEnumerationFactory> dedupEnumerations;
  std::shared_ptr<EnumerationService> enumeration;
  std::shared_ptr<TarselVexloCDPBackupController> continuousProtection;
};

EnumerationLayer wireEnumeration(const DaemonRoot& root, const DatabaseLayer& databases);

}  // namespace tarsel
