#pragma once
// BackupDatabaseAreas: the façades of one profile's backup database, made
// together from its DataBaseController for a layer that works in several
// areas (a backup fed from the database reads batches and counts, marks
// statuses, rotates the file table and clears journal marks; an enumeration
// also keeps the files' checksums; an interactive de-duplicating backup pages
// its checksum table). Each member is
// null exactly when the database is missing.

#include <memory>

#include "daemon/database/backup/ChangeJournalAccess.h"
#include "daemon/database/backup/ChecksumAccess.h"
#include "daemon/database/backup/CleanupAccess.h"
#include "daemon/database/dedup/DedupBatchAccess.h"
#include "daemon/database/dedup/DedupSyncAccess.h"
#include "daemon/database/dedup/FileCountAccess.h"
#include "daemon/database/dedup/FileStatusAccess.h"
#include "daemon/database/dedup/FileTableAccess.h"

namespace tarsel {

class DataBaseController;

struct BackupDatabaseAreas {
  static BackupDatabaseAreas of(const std::shared_ptr<DataBaseController>& owner) {
    return {FileTableAccess::of(owner),   FileStatusAccess::of(owner),    FileCountAccess::of(owner),
            ChangeJournalAccess::of(owner), DedupBatchAccess::of(owner), CleanupAccess::of(owner),
            ChecksumAccess::of(owner), DedupSyncAccess::of(owner)};
  }
  explicit operator bool() const { return files != nullptr; }

  std::shared_ptr<FileTableAccess> files;
  std::shared_ptr<FileStatusAccess> status;
  std::shared_ptr<FileCountAccess> counts;
  std::shared_ptr<ChangeJournalAccess> journal;
  std::shared_ptr<DedupBatchAccess> batches;
  std::shared_ptr<CleanupAccess> cleanup;
  std::shared_ptr<ChecksumAccess> checksums;
  std::shared_ptr<DedupSyncAccess> sync;
};

}  // namespace tarsel
