// "SetPermisson" leaves the folder shared with the monitors (the schedule
// file, its lock, the scheduler state) as it is, also when the folder lost
// its set-group-id mark.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/core/ProductFolderModes.h"
#include "foundation/keys/MVLocalizedString.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ProductFolderModes, TheSharedScheduleFolderKeepsItsModes) {
  test::TempRoot root;
  const std::string product = root.at("var/lib/tarsel");
  const std::string file = MVLocalizedString("SchedulerSettingsFile");
  ASSERT_EQ(file.rfind(product + "/", 0), 0u) << file;
  const std::string shared = std::filesystem::path(file).parent_path();
  const std::string sharedRel = "var/lib/tarsel/" + shared.substr(product.size() + 1);
  for (const char* name : {"/Schedules.plist", "/Schedules.plist.lock", "/SchedulerState.plist"})
    root.writeFile(sharedRel + name, "x");
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", "log");
  for (unsigned folderMode : {02770u, 0770u}) {
    SCOPED_TRACE(folderMode);
    ::chmod(shared.c_str(), folderMode);
    for (const char* name : {"/Schedules.plist", "/Schedules.plist.lock", "/SchedulerState.plist"})
      ::chmod((shared + name).c_str(), 0660);
    ::chmod(root.at("var/lib/tarsel/logs/DaemonTrace.log").c_str(), 0660);
    ASSERT_TRUE(ProductFolderModes::openForMonitors(product).isOk());
    EXPECT_EQ(modeOf(shared), folderMode);
    for (const char* name : {"/Schedules.plist", "/Schedules.plist.lock", "/SchedulerState.plist"})
      EXPECT_EQ(modeOf(shared + name), 0660u) << name;
    EXPECT_EQ(modeOf(root.at("var/lib/tarsel/logs/DaemonTrace.log")), 0640u) << "other files lose group write";
  }
}

}  // namespace
}  // namespace tarsel
