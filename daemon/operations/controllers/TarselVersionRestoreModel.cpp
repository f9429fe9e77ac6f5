/*
 * Stores and returns the details of the version to restore, one field per lock, so a reader who
 * calls several getters in a row may get values from before and after another thread's change.
 */
#include "daemon/operations/controllers/TarselVersionRestoreModel.h"

namespace tarsel {

// Getters copy under the lock, which lets callers keep the text after a later set.
#define TARSEL_FIELD(Type, getter, setter, member)   \
  Type TarselVersionRestoreModel::getter() const {   \
    MutexLock g(mu_);              \
    return member;                                   \
  }                                                  \
  void TarselVersionRestoreModel::setter(Type value) { \
    MutexLock g(mu_);              \
    member = std::move(value);                       \
  }

TARSEL_FIELD(std::int32_t, versionRestoreType, setVersionRestoreType, versionRestoreType_)
TARSEL_FIELD(std::string, fileName, setFileName, fileName_)
TARSEL_FIELD(std::string, LMD, setLMD, LMD_)
TARSEL_FIELD(std::string, size, setSize, size_)
TARSEL_FIELD(std::int64_t, version, setVersion, version_)
TARSEL_FIELD(double, mSizeinBytes, setMSizeinBytes, mSizeinBytes_)

#undef TARSEL_FIELD

}  // namespace tarsel
