/*
 * Passes the cancel and show-progress commands to the delegate, and drops them when none is set.
 */
#include "daemon/core/controller/TarselApplication.h"

namespace tarsel {

void TarselApplication::handleCancelBackupCommand() {
  if (delegate_) delegate_->cancelBackupProcess(*this);
}

void TarselApplication::handleShowProgressCommand() {
  if (delegate_) delegate_->showProgress(*this);
}

}  // namespace tarsel
