/*
 * Builds the three interactive controllers from one set of services and turns a refused
 * construction into a null pointer. The makers share nothing but services_, which they only read,
 * and can be called in any order.
 */
#include "daemon/two_engine/shared_flows/TwoEngineOperationControllers.h"

#include <stdexcept>

#include "daemon/two_engine/controllers/RestoreOperationController.h"
#include "daemon/two_engine/controllers/VexloLocalOperationController.h"
#include "daemon/two_engine/controllers/VexloOperationController.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

std::shared_ptr<VexloOperationControl> TwoEngineOperationControllers::makeVexloOperationController() {
  try {
    // Only std::invalid_argument is turned into a null result; another exception, such as
    // std::bad_alloc, passes on to the caller.
    return std::make_shared<VexloOperationController>(services_);
  } catch (const std::invalid_argument& e) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        std::string("No online backup controller: ") + e.what(), true);
    // The reason is only in the trace: the caller sees just the null pointer and must test for it
    // before use.
    return nullptr;
  }
}

std::shared_ptr<RestoreOperationControl> TwoEngineOperationControllers::makeRestoreOperationController() {
  try {
    return std::make_shared<RestoreOperationController>(services_);
  } catch (const std::invalid_argument& e) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(std::string("No restore controller: ") + e.what(),
                                                                 true);
    return nullptr;
  }
}

std::shared_ptr<VexloLocalOperationControl> TwoEngineOperationControllers::makeVexloLocalOperationController() {
  try {
    return std::make_shared<VexloLocalOperationController>(services_);
  } catch (const std::invalid_argument& e) {
    MVBackupProgressLogger::progressLogger().logInteractiveTrace(
        std::string("No local backup controller: ") + e.what(), true);
    return nullptr;
  }
}

}  // namespace tarsel
