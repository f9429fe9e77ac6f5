// Which database files a request may name on a backup drive: the drive's
// database folder and the de-duplicating computer folders beside it.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/core/LocalDatabasePaths.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(LocalDatabasePaths, DriveFoldersAndTheComputerFoldersBesideThem) {
  test::TempRoot root;
  const std::string volume = root.at("media/Drive");
  for (const char* rel : {"media/Drive/TarselLocal/a@x.com/LDB", "media/Drive/TarselLocal/a@x.com/LDBNEW/Mac1",
                          "media/Drive/TarselLocal/b@x.com/LDB", "media/Drive/Other"})
    std::filesystem::create_directories(root.at(rel));
  const std::string canon = std::filesystem::canonical(volume).string();
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {volume + "/TarselLocal/a@x.com/LDB/a@x.com.mvenc", true},
      {volume + "/TarselLocal/a@x.com/LDBNEW/Mac1/a@x.com.mvenc", true},
      {volume + "/TarselLocal/b@x.com/LDB/b@x.com.mvenc", false},
      {volume + "/Other/a@x.com.mvenc", false},
      {volume + "/TarselLocal/a@x.com/LDBNEW/../../b@x.com/LDB/b.mvenc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalDatabasePaths::checkedDatabasePath(c.path, "a@x.com", {}, {volume}).has_value(), c.allowed)
        << c.path;
  EXPECT_EQ(*LocalDatabasePaths::checkedDatabasePath(volume + "/TarselLocal/a@x.com/LDBNEW/Mac1/x.mvenc", "a@x.com",
                                                      {}, {volume}),
            canon + "/TarselLocal/a@x.com/LDBNEW/Mac1/x.mvenc");
}

}  // namespace
}  // namespace tarsel
