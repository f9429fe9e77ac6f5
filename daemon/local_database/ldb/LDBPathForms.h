#pragma once
// LDBPathForms: the daemon's members of the server path forms. Each reads, at
// every call, what it needs: the multiple-computer state plist, the account's
// local-database detail plist ("ISMultiplePCEnabled", "MultiplePCName") and
// the storage-service mark file (an account whose "VexloUserDetails" file
// exists keeps a name's "\" as "!%"). The building steps are
// pathforms::* (daemon/database/local/ServerPathForms.h).
//
// The periodic clean-up's members take that clean-up's computer folder and
// account as arguments.
//
// Thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/local_database/ldb/LDBSharedState.h"
#include "foundation/runtime/Mutex.h"

namespace tarsel {

class LDBPathForms {
 public:
  explicit LDBPathForms(const LDBSharedState& state) : state_(state) {}

  // The daemon's multiple-computer state (start-up: NO and empty).
  bool isMultiplePCEnabled() const;
  void setIsMultiplePCEnabled(bool enabled);
  std::string multiplePCFolderName() const;
  void setMultiplePCFolderName(std::string name);

  // Whether the account has the storage-service mark.
  bool hasVexloMark(const std::string& user) const;

  // Stored form from a Mac path.
  std::string ldbWindowsPathWithString(const std::string& path, bool forBackup) const;
  std::string ldbAutosyncPathWithString(const std::string& path, bool forBackup) const;
  std::string ldbMVCleanupPathWithString(const std::string& path, bool forBackup, const std::string& user,
                                         const std::optional<std::string>& mpc) const;
  std::string ldbWindowsPathWithStringForPeriodicCleanup(const std::string& path, bool forBackup,
                                                         const std::string& periodicCleanupMpcName) const;
  std::string ldbPeriodicCleanupPathWithString(const std::string& path, bool forBackup,
                                               const std::optional<std::string>& periodicCleanupMpcName,
                                               const std::string& periodicCleanupUser) const;
  // Mac path from a stored form.
  std::string ldbMacPathForString(const std::string& stored) const;
  std::string ldbMacPathForStringForMVCleanup(const std::string& stored, const std::string& user) const;
  std::string ldbMacPathForStringForPeriodicCleanup(const std::string& stored) const;
  // The computer folder level.
  std::string LDBPathByAddingMultiplePCName(const std::string& path) const;
  std::string LDBPathByRemovingMultiplePCName(const std::string& path) const;
  std::string LDBPathByAddingMultiplePCNameforMVCleaning(const std::string& path, const std::string& user) const;
  std::string LDBPathByRemovingMultiplePCNameforMVCleaning(const std::string& path, const std::string& user) const;
  std::string pathByAddingMultiplePCName(const std::string& path, const std::string& periodicCleanupMpcName) const;
  std::string pathByRemovingMultiplePCNameForPeriodicCleanup(const std::string& path) const;
  // Drive-database forms.
  std::string ldbWindowPathWithString(const std::optional<std::string>& path, bool forLocalBackup,
                                      const std::string& mpcName, bool isDedupServer) const;
  std::string ldbWindowPathWithStringForWifvOrodov(const std::optional<std::string>& path, bool flag,
                                                   const std::string& mpcName) const;

  // Size in KB of a folder (stored form) of the account's plain database;
  // `count` gets its file count.
  double getRemoteFolderSizeFromLDB(const std::string& folder, std::int64_t* count, const std::string& user) const;

 private:
  // The account's entry of the multiple-computer state plist.
  std::optional<Value> stateEntry(const std::string& user) const;
  const LDBSharedState& state_;
  mutable Mutex mu_;
  bool isMultiplePCEnabled_ TARSEL_GUARDED_BY(mu_) = false;
  std::string multiplePCFolderName_ TARSEL_GUARDED_BY(mu_);
};

}  // namespace tarsel
