#pragma once
// The services continuous protection (TarselVexloCDPBackupController) is
// handed besides the account kinds and the running operations: where a
// continuous backup starts, whether a scheduled backup is about to start,
// and the enumeration that takes the change records of de-duplicating
// accounts. In the program the pipeline, the enumeration service and the
// registered enumerations stand behind them; tests hand in recorders.
//
// Threads: any thread (the filter's queue, the timer thread).

#include <string>

#include "foundation/protocol/OperationStartRequest.h"
#include "foundation/values/Value.h"

namespace tarsel {

// Where a continuous backup starts.
class ContinuousBackupStartService {
 public:
  virtual ~ContinuousBackupStartService() = default;
  // Hands a continuous backup's start request to the pipeline.
  virtual void startBackup(const OperationStartRequest& request) = 0;
  // The daemon's start decision for de-duplicating (type 1) accounts.
  virtual void initiateCDPBackup(const std::string& user, const std::string& profile, bool isFromTimer) = 0;
};

// The enumerations that hear of changes (de-duplicating accounts).
class EnumerationChangesService {
 public:
  virtual ~EnumerationChangesService() = default;
  // A change record for the profile's enumeration.
  virtual void changeRecord(const std::string& profile, const std::string& user, const Value& record) = 0;
};

}  // namespace tarsel
