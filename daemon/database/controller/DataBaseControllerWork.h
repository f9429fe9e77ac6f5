#pragma once
// The two templates among DataBaseController's ways of running work, for the
// controller's own sources (each instantiates them with its own result types).

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

template <typename R>
inline R DataBaseController::queuedWithWait(DatabaseWorkQueue& queue, const std::atomic<bool>& stop, R failure,
                                            std::function<std::optional<R>()> work) {
  if (queue.isCurrentThread()) {
    MVBackupProgressLogger::progressLogger().logDedupTrace(
        "DataBaseController: a queued operation asked for more queued work; refused", true);
    return failure;
  }
  auto result = std::make_shared<std::optional<R>>();
  auto op = queue.addOperation([&stop, result, work = std::move(work)] {
    if (stop.load()) return;  // stopped: the caller gets the failure result
    *result = work();
  });
  op->waitUntilDone(services_.clock, kLongestWait);
  return result->has_value() ? **result : failure;
}

template <typename R>
inline R DataBaseController::directRead(R failure, const std::function<R(BackupDatabase&)>& read) {
  auto q = databaseq();
  if (!q) return failure;
  std::optional<R> out;
  if (!q->inDatabase([&](DatabaseHandle& h) {
        BackupDatabase db(h);
        out = read(db);
      }))
    return failure;
  return out ? std::move(*out) : failure;
}

}  // namespace tarsel
