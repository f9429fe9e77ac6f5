#pragma once
// alice's (uid 1000) files as the propagation tests read and write them:
// her application settings (written as hers) with the account "acct"'s
// partial exclusions, and her online schedule as the settings store reads
// it back.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "foundation/keys/UserStateFolder.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

struct AliceSettingsFiles {
  const TempRoot& root;

  // alice's (1000) and bob's (1001) homes, theirs, the daemon's log folder
  // and alice's state folder.
  static void makeHomes(TempRoot& root) {
    ::chmod(root.path().c_str(), 0755);
    root.addUser("alice", 1000, 1000);
    root.addUser("bob", 1001, 1001);
    ::chown(root.at("home/alice").c_str(), 1000, 1000);
    ::chown(root.at("home/bob").c_str(), 1001, 1001);
    root.writeFile("var/lib/tarsel/logs/.keep", "");
    EXPECT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  }

  std::string appSettings() const { return root.at("home/alice/.local/share/tarsel/appDefaultSettings.plist"); }
  void writeAppSettings(const Value& v) const {
    std::filesystem::create_directories(std::filesystem::path(appSettings()).parent_path());
    ASSERT_TRUE(writePlistFile(appSettings(), v));
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.at("home/alice")))
      ::lchown(e.path().c_str(), 1000, 1000);
  }
  Value partialExclusions() const {
    auto v = readPlistFile(appSettings());
    const Value* entry = v ? v->get("acct") : nullptr;
    const Value* list = entry ? entry->get("Partial File Exclusion") : nullptr;
    return list ? *list : Value();
  }
  static Value onlineSchedule(const remote::persistentStorageReadWrite& store) {
    const Value records = store.updateSchedulerInPresesistance("alice", "acct", "online", false);
    for (const auto& r : records.isArray() ? records.array() : Value::Array{})
      if (r.stringFor("bksetname") == "Default BackupSet_alice") return r;
    return Value();
  }
};

}  // namespace tarsel::test
