// A folder its user can write, where root opens a database: a link (or a
// second name) planted under the database's name or the name of a file SQLite
// keeps beside it leads nowhere. Root's file stays as it was and nothing new
// appears in root's folder, whether the database is named by its path or
// through its folder's descriptor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/files/UniqueFd.h"
#include "tests/support/RealTestClock.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// What a writer does to a new database: a table made in the rollback journal,
// then the switch to the write-ahead log and a row written through it.
void writeThrough(DatabaseHandle& db) {
  if (!db.openWithOutKey()) return;
  (void)db.executeStatements("CREATE TABLE t (x TEXT)");
  (void)db.setWal();
  (void)db.executeUpdate("INSERT INTO t VALUES (?)", {SqlValue(std::string(5000, 'x'))});
  (void)db.close();
}

TEST(PlantedDatabaseFiles, ALinkOrSecondNameBesideTheDatabaseNeverReachesRootsFile) {
  enum class Plant { LinkToFile, LinkToNewName, SecondName };
  struct Case {
    const char* name;  // planted beside "x.db"
    Plant plant;
  };
  const Case cases[] = {
      {"x.db", Plant::LinkToFile},         {"x.db-journal", Plant::LinkToNewName}, {"x.db-journal", Plant::LinkToFile},
      {"x.db-wal", Plant::LinkToFile},     {"x.db-wal", Plant::LinkToNewName},     {"x.db-shm", Plant::LinkToFile},
      {"x.db-shm", Plant::LinkToNewName},  {"x.db-wal", Plant::SecondName},        {"x.db-shm", Plant::SecondName},
  };
  const std::string secretText = "root:$6$secret:19000:0:99999:7:::\n";
  for (const auto& c : cases) {
    for (const bool throughDescriptor : {false, true}) {
      const std::string what = std::string(c.name) + " plant " + std::to_string(static_cast<int>(c.plant)) +
                               (throughDescriptor ? " through the descriptor" : " by path");
      test::TempRoot root;
      const std::string rootOnly = root.at("rootonly");
      const std::string users = root.at("users");
      root.writeFile("rootonly/secret", secretText);
      fs::create_directories(users);
      ::chmod(rootOnly.c_str(), 0700);
      ::chmod(users.c_str(), 01777);
      switch (c.plant) {
        case Plant::LinkToFile:
          fs::create_symlink(rootOnly + "/secret", users + "/" + c.name);
          break;
        case Plant::LinkToNewName:
          fs::create_symlink(rootOnly + "/made", users + "/" + c.name);
          break;
        case Plant::SecondName:
          fs::create_hard_link(rootOnly + "/secret", users + "/" + c.name);
          break;
      }
      UniqueFd folder(::open(users.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder.valid());
      const std::string path =
          throughDescriptor ? "/proc/self/fd/" + std::to_string(folder.get()) + "/x.db" : users + "/x.db";
      DatabaseHandle db(path, test::realClock());
      writeThrough(db);
      EXPECT_EQ(root.readFile("rootonly/secret"), secretText) << what;
      EXPECT_EQ(namesIn(rootOnly), std::set<std::string>{"secret"}) << what;
    }
  }
}

TEST(PlantedDatabaseFiles, WithoutPlantsTheDatabaseAndItsLogWorkByPathAndThroughTheDescriptor) {
  test::TempRoot root;
  fs::create_directories(root.at("users"));
  UniqueFd folder(::open(root.at("users").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const std::string& path : {root.at("users/a.db"), "/proc/self/fd/" + std::to_string(folder.get()) + "/b.db"}) {
    DatabaseHandle db(path, test::realClock());
    ASSERT_TRUE(db.openWithOutKey()) << path << ": " << db.lastErrorMessage();
    ASSERT_TRUE(db.executeStatements("CREATE TABLE t (x TEXT)")) << db.lastErrorMessage();
    ASSERT_TRUE(db.setWal());
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?)", {SqlValue(std::string("row"))})) << db.lastErrorMessage();
    DatabaseHandle second(path, test::realClock());
    ASSERT_TRUE(second.openWithOutKey());
    ResultSet rs = second.executeQuery("SELECT x FROM t");
    ASSERT_TRUE(rs.next()) << path;
    EXPECT_EQ(rs.text(0), "row");
    rs.close();
    EXPECT_TRUE(second.close());
    EXPECT_TRUE(db.close());
  }
  EXPECT_TRUE(fs::exists(root.at("users/a.db")));
  EXPECT_TRUE(fs::exists(root.at("users/b.db")));
}

}  // namespace
}  // namespace tarsel
