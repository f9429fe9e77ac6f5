#pragma once
// The session-log controllers' auxiliary upload carried by the transfer
// engine: one fresh `Backup` per request, run on the caller's thread.

#include <memory>

#include "daemon/operations/Backup.h"
#include "daemon/schedule_logs/reports/AuxiliaryUpload.h"

namespace tarsel {

// `services` reach every run (the daemon hands in its proxy settings and the
// registry's local databases; tests their own).
std::shared_ptr<AuxiliaryUploadService> engineAuxiliaryUpload(Backup::Services services);

}  // namespace tarsel
