#pragma once
// RegistryEnumeration: what the user registry asks of an enumeration controller
// (the de-duplicating file enumeration) that it stores per profile and backup
// type. The enumeration layer implements it. Every query may be called from
// any thread.

#include <cstdint>

#include "foundation/users/RegistryObject.h"

namespace tarsel {

class RegistryEnumeration : public RegistryObject {
 public:
  virtual bool isEnumerationProgress() const = 0;
  virtual bool isSyncCheckDone() const = 0;
  virtual bool isCdpChecksumIsInProgress() const = 0;
  virtual bool didSkipSyncCheck() const = 0;
  // 0 before any checksum pass, 1 while one runs, 2 after.
  virtual int checksumCreationStatus() const = 0;
  // Whether the sync check finished the batch that starts at `offset`.
  virtual bool didSyncCompletedForBatch(std::int64_t offset) const = 0;
};

}  // namespace tarsel
