#pragma once
// TarselVersionRestoreModel: the version a version restore brings back. One
// belongs to every operation data record; it is filled when a version restore
// is set up and read by the engines' argument builder, the restore lists, the
// progress and the logs.
//
// Thread safety: every accessor locks the record; any thread may call.

#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/runtime/Mutex.h"
#include "foundation/runtime/ThreadAnnotations.h"

namespace tarsel {

class TarselVersionRestoreModel {
 public:
  // 1: one file version, described by the fields below.
  std::int32_t versionRestoreType() const;
  void setVersionRestoreType(std::int32_t value);
  std::string fileName() const;
  void setFileName(std::string value);
  // The version's modification date as shown to the user.
  std::string LMD() const;
  void setLMD(std::string value);
  // The version's size as shown to the user.
  std::string size() const;
  void setSize(std::string value);
  std::int64_t version() const;
  void setVersion(std::int64_t value);
  double mSizeinBytes() const;
  void setMSizeinBytes(double value);

 private:
  mutable Mutex mu_;
  std::int32_t versionRestoreType_ TARSEL_GUARDED_BY(mu_) = 0;
  std::string fileName_ TARSEL_GUARDED_BY(mu_);
  std::string LMD_ TARSEL_GUARDED_BY(mu_);
  std::string size_ TARSEL_GUARDED_BY(mu_);
  std::int64_t version_ TARSEL_GUARDED_BY(mu_) = 0;
  double mSizeinBytes_ TARSEL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarsel
