// Which drive database a request may have reopened: only the place the daemon
// derives from a mounted volume and the account (and, for a de-duplicating
// account, a computer folder's name), as the derived text.
#include <gtest/gtest.h>

#include "daemon/core/local_storage/LocalDatabasePaths.h"

namespace tarsel {
namespace {

TEST(LocalDatabasePaths, OnlyTheDerivedDriveDatabaseOfTheAccountIsNamed) {
  const std::string volume = "/media/alice/Drive";
  const std::vector<std::string> volumes{"/media/alice/Other", volume};
  const std::string ldb = volume + "/TarselLocal/a@x.com/LDB/a@x.com.mvenc";
  const std::string mac1 = volume + "/TarselLocal/a@x.com/LDBNEW/Mac1/a@x.com.mvenc";
  struct Case {
    std::string path;
    bool dedup;
    std::string derived;  // empty: refused
  };
  const Case cases[] = {
      {ldb, false, ldb},
      {volume + "//TarselLocal/./a@x.com/LDB/a@x.com.mvenc", false, ldb},
      {volume + "/TarselLocal/a@x.com/LDBNEW/x/../../LDB/a@x.com.mvenc", false, ldb},
      {ldb, true, ""},
      {mac1, true, mac1},
      {mac1, false, ""},
      {volume + "/TarselLocal/a@x.com/LDBNEW/Mac1/Deeper/a@x.com.mvenc", true, ""},
      {volume + "/TarselLocal/a@x.com/LDBNEW//a@x.com.mvenc", true, ""},
      {volume + "/TarselLocal/a@x.com/LDB/x.mvenc", false, ""},
      {volume + "/TarselLocal/b@x.com/LDB/a@x.com.mvenc", false, ""},
      {"/media/alice/Elsewhere/TarselLocal/a@x.com/LDB/a@x.com.mvenc", false, ""},
      {"/home/alice/.local/share/tarsel/Databases/Storage/a@x.com/x.db", false, ""},
      {"/var/lib/tarsel/users/a@x.com/LDB/a@x.com.mvenc", false, ""},
      {"TarselLocal/a@x.com/LDB/a@x.com.mvenc", false, ""},
      {ldb + std::string(1, '\n'), false, ""},
  };
  for (const auto& c : cases) {
    const auto got = LocalDatabasePaths::derivedDatabasePath(c.path, "a@x.com", c.dedup, volumes);
    EXPECT_EQ(got.value_or(""), c.derived) << c.path << (c.dedup ? " (dedup)" : "");
  }
  EXPECT_FALSE(LocalDatabasePaths::derivedDatabasePath(ldb, "../a@x.com", false, volumes));
  EXPECT_FALSE(LocalDatabasePaths::derivedDatabasePath(ldb, "a@x.com", false, {}));
}

}  // namespace
}  // namespace tarsel
