#pragma once
// LDBFiles: where the files of the local-database services live, from the key
// table. Folders come back with their trailing "/". An account or Mac user
// name is used only when it is one path component; otherwise the answer is ""
// and callers do nothing with it.
//
// Stateless apart from the services it reads; any thread.

#include <string>

#include "daemon/local_database/LocalDatabaseServices.h"

namespace tarsel {

class LDBFiles {
 public:
  explicit LDBFiles(const LocalDatabaseServices& services) : s_(services) {}

  static bool isName(const std::string& name);

  std::string ldbFolder(const std::string& user) const;        // "LDBFolder": <user>.mv and pending files
  std::string masterDatabase(const std::string& user) const;   // <LDB folder><user>.mv
  std::string mergeFolder(const std::string& user) const;      // "LDBMergeFolderPath"/<user>/
  std::string quotaMergeFolder(const std::string& user) const; // "LDBTempFolderPath"
  std::string detailPlist(const std::string& user) const;      // "LDBDetailsFilePath"
  std::string userDetails(const std::string& user) const;      // "UserDetailsPath" (quota)
  std::string vexloMark(const std::string& user) const;        // "VexloUserDetails"
  std::string queueFile() const;                               // "BGFilePath"
  std::string multiplePCState() const;                         // "MultiplePCStateFilePath"
  std::string cancelFile() const;                              // "RSyncCancelFilePath"
  std::string rootFolder() const;                              // "ApplicationRootFolderPath"
  // Files in a Mac user's home.
  std::string homeOf(const std::string& macUser) const;
  std::string lastLoginDetails(const std::string& macUser) const;  // "LastUserLoginDetailsFilePath"
  std::string applicationUserDefault(const std::string& macUser) const;
  // "DestinationDrivePath" or "LocalRestoreDestinationDrivePath" of an account.
  std::string destinationFile(const std::string& key, const std::string& macUser, const std::string& user) const;

 private:
  std::string fill(const std::string& key, const std::string& user) const;
  const LocalDatabaseServices& s_;
};

}  // namespace tarsel
