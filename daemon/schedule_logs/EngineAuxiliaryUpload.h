#pragma once
// The session-log controllers' auxiliary upload carried by the transfer
// engine: one fresh `Backup` per request, run on the caller's thread.

#include <memory>

#include "daemon/operations/Backup.h"
#include "daemon/schedule_logs/AuxiliaryUpload.h"

namespace tarsel {

// `seams` reaches every run (tests hand in their own local-database manager
// and proxy option; the daemon leaves them empty).
std::shared_ptr<AuxiliaryUploadService> engineAuxiliaryUpload(Backup::Seams seams = {});

}  // namespace tarsel
