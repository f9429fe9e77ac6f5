#include "daemon/database/sqlite/SqliteLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/database/sqlite/DatabaseHandle.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

// SQLite's process-wide settings take only before its first use. A fresh
// program (the death test runs this one afresh) takes them, then works with a
// database as before; a second call, after that first use, changes nothing.
TEST(SqliteLibrary, SettingsTakeOnlyBeforeTheFirstConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = sqlitelibrary::configure();
        DatabaseHandle db(":memory:", test::realClock());
        ok = ok && db.openWithOutKey() && db.executeUpdate("CREATE TABLE t (x)") &&
             db.executeUpdate("INSERT INTO t VALUES (?)", {SqlValue("row")});
        ResultSet rs = db.executeQuery("SELECT x FROM t");
        ok = ok && rs.next() && rs.text(0) == "row";
        ok = ok && !sqlitelibrary::configure();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarsel
