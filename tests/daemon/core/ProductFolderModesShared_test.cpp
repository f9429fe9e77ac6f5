// "SetPermisson" leaves the users' state folders (owned by each user, 0700,
// with their schedule files, locks and scheduler state) as they are.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "daemon/core/accounts/ProductFolderModes.h"
#include "foundation/keys/MVLocalizedString.h"
#include "foundation/keys/UserStateFolder.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

// Keeps the permission, set-id and sticky bits and drops the file type. If stat fails, st stays
// zeroed and the result is 0, which matches no mode expected below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ProductFolderModes, TheUsersStateFoldersKeepTheirModes) {
  test::TempRoot root;
  const std::string product = root.at("var/lib/tarsel");
  // The state folders must lie below the product folder; otherwise openForMonitors would have no
  // reason to touch them and the test would prove nothing.
  ASSERT_EQ(UserStateFolder::parent().rfind(product + "/", 0), 0u) << UserStateFolder::parent();
  ASSERT_TRUE(UserStateFolder::ensure("alice", 1000, 1000).isOk());
  const std::string own = UserStateFolder::path("alice");
  for (const char* name : {"/Schedules.plist", "/Schedules.plist.lock", "/SchedulerState.plist"}) {
    // writeFile takes a path relative to the test root, so the root's own prefix is cut off.
    root.writeFile(own.substr(root.path().size()) + name, "x");
    ::chmod((own + name).c_str(), 0600);
  }
  root.writeFile("var/lib/tarsel/logs/DaemonTrace.log", "log");
  ::chmod(root.at("var/lib/tarsel/logs/DaemonTrace.log").c_str(), 0660);
  ASSERT_TRUE(ProductFolderModes::openForMonitors(product).isOk());
  EXPECT_EQ(modeOf(own), 0700u);
  EXPECT_EQ(modeOf(UserStateFolder::parent()), 0755u);
  for (const char* name : {"/Schedules.plist", "/Schedules.plist.lock", "/SchedulerState.plist"})
    EXPECT_EQ(modeOf(own + name), 0600u) << name;
  // 0660 without the group write bit 0020 is 0640, which shows the call did change modes elsewhere
  // in the tree.
  EXPECT_EQ(modeOf(root.at("var/lib/tarsel/logs/DaemonTrace.log")), 0640u) << "other files lose group write";
}

}  // namespace
}  // namespace tarsel
