#pragma once
// alice's (uid 1000) files as the propagation tests read and write them:
// her application settings (written as hers) with the account "acct"'s
// partial exclusions, and her online schedule as the settings store reads
// it back.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "daemon/remote/PersistentStorageReadWrite.h"
#include "foundation/values/Plist.h"
#include "foundation/values/Value.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

struct AliceSettingsFiles {
  const TempRoot& root;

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
