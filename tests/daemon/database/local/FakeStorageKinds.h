#pragma once
// FakeStorageKinds: the storage kinds of the local file database tests, as
// tables: the de-duplicating accounts, the accounts backing up to the Wi-Fi
// storage device and the paths on a FAT file system.

#include <set>
#include <string>

#include "daemon/database/local/LocalFileDatabaseServices.h"

namespace tarsel::test {

class FakeStorageKinds final : public StorageKindService {
 public:
  bool isDedupServer(const std::string& user) const override { return dedup.count(user) > 0; }
  bool isWifiDisk(const std::string& user) const override { return wifi.count(user) > 0; }
  bool isFATFileSystem(const std::string& path) const override { return fat.count(path) > 0; }

  std::set<std::string> dedup;
  std::set<std::string> wifi;
  std::set<std::string> fat;
};

}  // namespace tarsel::test
