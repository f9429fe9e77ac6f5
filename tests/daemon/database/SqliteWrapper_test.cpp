/*
 * Runs the SQLite wrapper against real database files, each test in a temporary folder of its own.
 * The handle tests come first: binding, statement reuse, error codes, savepoints, waiting for a
 * lock, copying and keyed files. The queue and the pool build on the handle by passing one to a
 * block, and their tests count how many blocks are inside at once to show that the queue admits
 * one and the pool no more than its maximum. Only the busy-handler test uses a virtual clock, so
 * that its wait does not take real time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/database/DatabaseKeySetting.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "daemon/database/sqlite/DatabasePool.h"
#include "daemon/database/sqlite/DatabaseQueue.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel {
namespace {

using namespace std::chrono_literals;

// Quotes, LIKE wildcards, control characters and bytes that are not valid UTF-8, which must come
// back from the database byte for byte. The space after \xfe also ends the escape, which would
// otherwise take in any hex digits that followed.
const std::vector<std::string> kAwkwardNames = {
    "it's", "say \"hi\"", "100%", "a_b", "line\nbreak", std::string("bad\xff\xfe utf8"), "tab\there", "back\\slash",
};

TEST(DatabaseHandle, PositionalAndNamedParametersKeepEveryByte) {
  test::TempRoot root;
  DatabaseHandle db(root.at("t.db"), tarsel::test::realClock());
  ASSERT_TRUE(db.openWithOutKey());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (name TEXT, n INTEGER, r REAL, b BLOB)"));
  for (const auto& name : kAwkwardNames) {
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (?,?,?,?)",
                                 {SqlValue(name), SqlValue(7), SqlValue(0.5), SqlValue(SqlValue::Blob{{0, 1, 2}})}));
    // The argument names are given without the ":" or "@" that the statement writes before them.
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t (name, n) VALUES (:name, @n)",
                                 SqlNamedArguments{{"name", SqlValue(name)}, {"n", SqlValue(8)}}));
  }
  for (const auto& name : kAwkwardNames) {
    // Each name was stored twice, with n = 7 by position and n = 8 by name, so exactly two rows
    // must match. The name is bound in the condition too, so it must also compare equal to its
    // stored form.
    ResultSet rs = db.executeQuery("SELECT name, n FROM t WHERE name = ? ORDER BY n", {SqlValue(name)});
    ASSERT_TRUE(rs.next()) << name;
    EXPECT_EQ(rs.text(0), name);
    EXPECT_EQ(rs.int32(1), 7);
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.int32(1), 8);
    EXPECT_FALSE(rs.next());
  }
  // A wrong number of arguments is refused, not half-bound.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t (name) VALUES (?)", SqlArguments{}));
  EXPECT_NE(db.lastErrorCode(), 0);
  // The number of arguments is right here but the name is not, and that is refused as well.
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t (name) VALUES (:name)", SqlNamedArguments{{"other", SqlValue(1)}}));
}

TEST(DatabaseHandle, StatementsArePreparedOnceAndNestedReadsOfOneTextWork) {
  test::TempRoot root;
  DatabaseHandle db(root.at("t.db"), tarsel::test::realClock());
  ASSERT_TRUE(db.openWithOutKey());
  ASSERT_TRUE(db.executeStatements("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);"));
  Statement* first = db.cachedStatement("SELECT n FROM t ORDER BY n");
  // The same pointer means that the second request found the statement prepared by the first.
  EXPECT_EQ(first, db.cachedStatement("SELECT n FROM t ORDER BY n"));
  ResultSet outer = db.executeQuery("SELECT n FROM t ORDER BY n");
  int pairs = 0;
  while (outer.next()) {
    // Same text as the outer read, while that one is still stepping. If both shared one statement,
    // the inner loop would disturb the outer position; two rows times two rows gives the four
    // pairs expected.
    ResultSet inner = db.executeQuery("SELECT n FROM t ORDER BY n");
    while (inner.next()) ++pairs;
  }
  EXPECT_EQ(pairs, 4);
}

TEST(DatabaseHandle, ErrorCodesAreSQLitesPrimaryCodesAndClearOnSuccess) {
  test::TempRoot root;
  DatabaseHandle db(root.at("t.db"), tarsel::test::realClock());
  ASSERT_TRUE(db.openWithOutKey());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (n INTEGER UNIQUE)"));
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(db.lastErrorCode(), 0);
  EXPECT_FALSE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  // 19 is SQLITE_CONSTRAINT. The extended code for a unique violation is 2067, which holds 19 in
  // its low byte, so this check also shows that the handle reports primary codes.
  EXPECT_EQ(db.lastErrorCode(), 19);
  EXPECT_FALSE(db.lastErrorMessage().empty());
  EXPECT_TRUE(db.executeUpdate("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(db.lastErrorCode(), 0);
  EXPECT_FALSE(db.executeUpdate("INSERT INTO missing VALUES (1)"));
  // 1 is SQLITE_ERROR, which SQLite gives for a table that does not exist.
  EXPECT_EQ(db.lastErrorCode(), 1);
}

TEST(DatabaseHandle, SavePointRollsBackOnlyItsOwnWork) {
  test::TempRoot root;
  DatabaseHandle db(root.at("t.db"), tarsel::test::realClock());
  ASSERT_TRUE(db.openWithOutKey());
  ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (n INTEGER)"));
  ASSERT_TRUE(db.beginExclusiveTransaction());
  ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (1)"));
  // Returns true although the block asks for a rollback: the result tells that the savepoint was
  // carried out, not that its work was kept. The outer transaction stays open and still holds row
  // 1.
  EXPECT_TRUE(db.inSavePoint([&](bool& rollback) {
    EXPECT_TRUE(db.executeUpdate("INSERT INTO t VALUES (2)"));
    rollback = true;
  }));
  // The double quotes in the name only work if the wrapper escapes them when it writes the name
  // into the statement, and does so alike for start and release.
  EXPECT_TRUE(db.startSavePointWithName("odd \"name\""));
  EXPECT_TRUE(db.executeUpdate("INSERT INTO t VALUES (3)"));
  EXPECT_TRUE(db.releaseSavePointWithName("odd \"name\""));
  ASSERT_TRUE(db.commit());
  ResultSet rs = db.executeQuery("SELECT group_concat(n) FROM t");
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(rs.text(0), "1,3");
}

TEST(DatabaseHandle, BusyHandlerGivesUpAfterTheRetryIntervalOfTheClock) {
  test::TempRoot root;
  const std::string path = root.at("t.db");
  DatabaseHandle holder(path, tarsel::test::realClock());
  ASSERT_TRUE(holder.openWithOutKey());
  ASSERT_TRUE(holder.executeUpdate("CREATE TABLE t (n INTEGER)"));
  // Holds the lock until the commit near the end, so the waiter's insert in between can only run
  // into a busy database.
  ASSERT_TRUE(holder.beginExclusiveTransaction());

  VirtualClock clock{VirtualClock::defaultStart()};
  DatabaseHandle waiter(path, clock);
  waiter.setMaxBusyRetryTimeInterval(2s);
  ASSERT_TRUE(waiter.openWithOutKey());
  const auto realStart = std::chrono::steady_clock::now();
  // The busy handler's pauses are on the clock: time moves from one to the next.
  EXPECT_FALSE(test::driven(clock, [&] { return waiter.executeUpdate("INSERT INTO t VALUES (1)"); }));
  // 5 is SQLITE_BUSY. The two time checks belong together: at least two seconds must have passed
  // on the virtual clock, while less than two real seconds went by.
  EXPECT_EQ(waiter.lastErrorCode(), 5);
  EXPECT_GE(clock.uptime(), 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 2s);

  ASSERT_TRUE(holder.commit());
  // The same handle writes again once the lock is gone, so having given up once leaves nothing
  // behind that blocks it.
  EXPECT_TRUE(waiter.executeUpdate("INSERT INTO t VALUES (1)"));
}

TEST(DatabaseHandle, BackupCopiesAConsistentWholeDatabase) {
  test::TempRoot root;
  DatabaseHandle src(root.at("a.db"), tarsel::test::realClock());
  ASSERT_TRUE(src.openWithOutKey());
  ASSERT_TRUE(src.executeStatements("CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (41); INSERT INTO t VALUES (1);"));
  DatabaseHandle dst(root.at("b.db"), tarsel::test::realClock());
  ASSERT_TRUE(dst.openWithOutKey());
  // Both handles must be open for the copy. The sum of 42 needs both rows, 41 and 1, so a partial
  // copy would show.
  ASSERT_TRUE(src.backupTo(dst));
  ResultSet rs = dst.executeQuery("SELECT sum(n) FROM t");
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(rs.int32(0), 42);
}

std::string fileHead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Starts as 16 zero bytes, so a file that is missing or shorter still gives a string long enough
  // for the caller's substr.
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

TEST(DatabaseHandle, KeyedOpenEncryptsWithTheSettingsKeyAndPlainOpenCannotRead) {
  test::TempRoot root;
  const std::string path = root.at("keyed.db");
  {
    DatabaseHandle db(path, tarsel::test::realClock());
    // Takes the key from the setting. The next block passes the default key itself, so the test
    // holds only where the setting yields that default.
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(db.executeUpdate("CREATE TABLE t (n INTEGER)"));
    ASSERT_TRUE(db.executeUpdate("INSERT INTO t VALUES (5)"));
  }
  // An unencrypted SQLite file begins with these 15 characters and a zero byte.
  EXPECT_NE(fileHead(path).substr(0, 15), "SQLite format 3");
  {
    // The setting's default is the long-standing key, so files made before stay readable.
    DatabaseHandle db(path, tarsel::test::realClock());
    const std::string key = "9a2e6d04";
    ASSERT_TRUE(db.openWithFlags(DatabaseHandle::kOpenReadWrite, &key));
    ResultSet rs = db.executeQuery("SELECT n FROM t");
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.int32(0), 5);
  }
  {
    DatabaseHandle db(path, tarsel::test::realClock());
    // Opening without the key succeeds, because SQLite does not read the file's content until the
    // first statement. The query then fails with 26, SQLITE_NOTADB.
    ASSERT_TRUE(db.openWithOutKey());
    ResultSet rs = db.executeQuery("SELECT n FROM t");
    EXPECT_FALSE(rs.isValid());
    EXPECT_EQ(db.lastErrorCode(), 26);
  }
}

TEST(DatabaseKeySetting, TheKeyComesFromARootOnlyFileElseTheDefault) {
  test::TempRoot root;
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>DatabaseKey</key>"
      "<string>s3cret-key</string></dict></plist>\n";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string expected;
  };
  // The same valid content is refused once group or others may write the file, so permissions
  // alone decide the first three cases. In the last three the mode is fine and the content gives
  // no key; the result is then the default and not an error.
  const std::vector<Case> cases = {
      {"own file 0600", plist, 0600, "s3cret-key"},
      {"writable by others", plist, 0666, "9a2e6d04"},
      {"writable by the group", plist, 0620, "9a2e6d04"},
      {"not a dictionary", "<plist version=\"1.0\"><string>x</string></plist>", 0600, "9a2e6d04"},
      {"not a plist", "garbage \x01\x02", 0600, "9a2e6d04"},
      {"empty", "", 0600, "9a2e6d04"},
  };
  for (const auto& c : cases) {
    const std::string path = root.at(std::string("etc/tarsel/") + c.name);
    root.writeFile(std::string("etc/tarsel/") + c.name, c.content);
    // Set explicitly after writing, since the mode of a newly created file depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(DatabaseKeySetting::readFrom(path), c.expected) << c.name;
  }
  EXPECT_EQ(DatabaseKeySetting::readFrom(root.at("etc/tarsel/absent")), "9a2e6d04");
}

TEST(DatabaseQueue, BlocksRunOneAtATimeAndANestedCallIsRefused) {
  test::TempRoot root;
  auto q = DatabaseQueue::databaseQueueWithPath(root.at("q.db"), tarsel::test::realClock());
  ASSERT_TRUE(q);
  ASSERT_TRUE(q->inDatabase([](DatabaseHandle& h) { ASSERT_TRUE(h.executeUpdate("CREATE TABLE t (n INTEGER)")); }));
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        q->inTransaction([&](DatabaseHandle& h, bool&) {
          // Counts the block in on entry and out at its end, so two blocks overlapping would make
          // this 2.
          const int now = ++inside;
          maxInside = std::max(maxInside.load(), now);
          h.executeUpdate("INSERT INTO t VALUES (1)");
          --inside;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), 1);
  bool nestedRan = false;
  // The nested call must come back with false. Waiting for its turn instead would never end, as
  // the outer block cannot finish before it.
  q->inDatabase([&](DatabaseHandle&) { EXPECT_FALSE(q->inDatabase([&](DatabaseHandle&) { nestedRan = true; })); });
  EXPECT_FALSE(nestedRan);
  int count = 0;
  q->inDatabase([&](DatabaseHandle& h) {
    ResultSet rs = h.executeQuery("SELECT count(*) FROM t");
    if (rs.next()) count = rs.int32(0);
  });
  // Four threads with 25 transactions each; a lost or rolled-back insert would lower the count.
  EXPECT_EQ(count, 100);
}

TEST(DatabaseQueue, RollbackWhenTheBlockAsksAndStopFlagAndCloseRefuseLaterBlocks) {
  test::TempRoot root;
  auto q = DatabaseQueue::databaseQueueWithPath(root.at("q.db"), tarsel::test::realClock());
  ASSERT_TRUE(q);
  q->inDatabase([](DatabaseHandle& h) { h.executeUpdate("CREATE TABLE t (n INTEGER)"); });
  EXPECT_TRUE(q->inTransaction([](DatabaseHandle& h, bool& rollback) {
    h.executeUpdate("INSERT INTO t VALUES (1)");
    rollback = true;
  }));
  // Starts at -1, so that a read which never took place cannot pass for an empty table.
  int count = -1;
  q->inDatabase([&](DatabaseHandle& h) {
    ResultSet rs = h.executeQuery("SELECT count(*) FROM t");
    if (rs.next()) count = rs.int32(0);
  });
  EXPECT_EQ(count, 0);

  q->setStopOperations(true);
  bool ran = false;
  EXPECT_FALSE(q->inDatabase([&](DatabaseHandle&) { ran = true; }));
  EXPECT_FALSE(q->inTransaction([&](DatabaseHandle&, bool&) { ran = true; }));
  // The stop flag does not apply to savepoints: this block runs while the two calls above are
  // refused.
  EXPECT_TRUE(q->inSavePoint([&](DatabaseHandle&, bool&) { ran = true; }));
  EXPECT_TRUE(ran);
  // Has to be cleared again, or the runner's block below would be refused and blockStarted never
  // set.
  q->setStopOperations(false);

  // close() waits for the running block; a block waiting meanwhile never runs.
  std::atomic<bool> blockStarted{false};
  std::atomic<bool> lateRan{false};
  std::thread runner([&] {
    q->inDatabase([&](DatabaseHandle&) {
      blockStarted = true;
      std::this_thread::sleep_for(30ms);
    });
  });
  // Waits until the block is inside before the closer starts, so that close() meets a running
  // block, which the sleep keeps busy.
  EXPECT_TRUE(test::eventually([&] { return blockStarted.load(); }));
  std::thread closer([&] { q->close(); });
  std::this_thread::sleep_for(5ms);
  runner.join();
  closer.join();
  EXPECT_FALSE(q->inDatabase([&](DatabaseHandle&) { lateRan = true; }));
  EXPECT_FALSE(lateRan);
  EXPECT_TRUE(q->isClosed());
}

TEST(DatabaseQueue, OpeningAFolderFails) {
  test::TempRoot root;
  // The factory reports a failed open by returning null, which is why the other tests check the
  // pointer before using it.
  EXPECT_EQ(DatabaseQueue::databaseQueueWithPath(root.at("etc"), tarsel::test::realClock()), nullptr);
}

TEST(DatabasePool, ReadersGetTheirOwnConnectionsUpToTheMaximum) {
  test::TempRoot root;
  const std::string path = root.at("p.db");
  DatabasePool pool(path, DatabaseHandle::kOpenReadWrite | DatabaseHandle::kOpenCreate, false, 2, tarsel::test::realClock());
  // The transaction commits before any reader starts, so the table is visible on whichever
  // connection a reader gets.
  ASSERT_TRUE(pool.inTransaction([](DatabaseHandle& h, bool&) {
    h.executeUpdate("CREATE TABLE t (n INTEGER)");
    h.executeUpdate("INSERT INTO t VALUES (3)");
  }));
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      pool.inDatabase([&](DatabaseHandle& h) {
        const int now = ++inside;
        maxInside = std::max(maxInside.load(), now);
        ResultSet rs = h.executeQuery("SELECT n FROM t");
        EXPECT_TRUE(rs.next());
        // Keeps the connection in use for a while, so that the four readers overlap and press
        // against the limit of two.
        std::this_thread::sleep_for(10ms);
        --inside;
      });
    });
  }
  for (auto& t : readers) t.join();
  // An upper bound and not an exact two, because thread scheduling may keep the readers from ever
  // overlapping.
  EXPECT_LE(maxInside.load(), 2);
  EXPECT_LE(pool.countOfOpenDatabases(), 2u);
  // Comes after the joins, when no block holds a connection any more, so the count can drop to
  // zero.
  pool.releaseAllDatabases();
  EXPECT_EQ(pool.countOfOpenDatabases(), 0u);
}

}  // namespace
}  // namespace tarsel
