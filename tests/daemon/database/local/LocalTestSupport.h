#pragma once
// Shared fixtures of the local file database tests: services whose
// storage kinds are tables, a virtual clock for the pauses, and small readers
// of the rows a test checks.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/database/local/LocalFileDatabaseServices.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/daemon/database/DatabaseTestSupport.h"
#include "tests/daemon/database/local/FakeStorageKinds.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/FakeKeyTable.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {

class LocalDbTest : public ::testing::Test {
 protected:
  LocalDbTest() {
    clock_ = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
    driver_ = std::make_unique<BackgroundClockDriver>(*clock_);
    services_.clock = clock_.get();
    services_.storage = storage_;
    services_.keys = std::make_shared<FakeKeyTable>(&shippedKey);
  }

  // A wrapper on this test's services.
  std::unique_ptr<LocalTSDatabaseWrapper> wrapper() { return std::make_unique<LocalTSDatabaseWrapper>(services_); }

  // The LDB folder (with its trailing slash) under the temporary root.
  std::string ldb(const std::string& rel = "drive/TarselLocal/bob/LDBNEW/7/") const { return root_.at(rel); }

  // A master made by initialization, for `user` in `folder`.
  void makeMaster(const std::string& folder, const std::string& user = "bob") {
    auto w = wrapper();
    ASSERT_TRUE(w->initializeDatabaseAtPath(folder, user, 1));
  }

  // Writes one finished pending database holding `records` ("D:" + path for a
  // deletion); returns its path.
  std::string writePending(const std::string& folder, const std::vector<LocalTSDatabaseWrapper::Record>& inserts,
                           const std::vector<std::string>& deletes = {}, const std::string& user = "bob") {
    auto w = wrapper();
    EXPECT_TRUE(w->initializeDatabaseAtPath(folder, user, 0));
    for (const auto& r : inserts) EXPECT_TRUE(w->insertRecord(r, false, 0));
    for (const auto& d : deletes) EXPECT_TRUE(w->deleteRecord(d, false, 0));
    w->commitTransaction();
    const std::string progress = w->tempFilePath();
    w->unInitializeDatabase();
    return progress.substr(0, progress.size() - std::string(".progress").size());
  }

  // A 12-value insert record.
  static LocalTSDatabaseWrapper::Record record(const std::string& path, std::int64_t size = 10, int version = 1,
                                               SqlValue folderId = "F1", const std::string& lmd = "2024-01-02 03:04:05") {
    return {path, lmd, size, "", "", false, "NA", "NA", version, folderId, "Studio", "enc-" + path};
  }

  // Rows of a query on a keyed database, each row its columns joined by "|".
  static std::vector<std::string> rows(const std::string& dbPath, const std::string& sql) {
    DatabaseHandle db(dbPath, tarsel::test::realClock());
    std::vector<std::string> out;
    if (!db.open()) return out;
    ResultSet rs = db.executeQuery(sql);
    while (rs.next()) {
      std::string line;
      for (int i = 0; i < rs.columnCount(); ++i) line += (i ? "|" : "") + (rs.isNull(i) ? "NULL" : rs.text(i));
      out.push_back(line);
    }
    return out;
  }

  TempRoot root_;
  std::shared_ptr<VirtualClock> clock_;
  // The stores pause on the clock (the one-second stamp pause, the merge's
  // pacing): time moves from one pause's end to the next. A test that needs
  // time to stand still stops it.
  std::unique_ptr<BackgroundClockDriver> driver_;
  std::shared_ptr<FakeStorageKinds> storage_ = std::make_shared<FakeStorageKinds>();
  LocalFileDatabaseServices services_;
};

// A query delegate that keeps every answer.
class RecordingDelegate : public LocalQueryDelegate {
 public:
  void queryFinishedWithOutput(const Value& output) override { answers.push_back(output); }
  void queryFailedWithError(const std::string& message) override { failures.push_back(message); }
  std::vector<Value> answers;
  std::vector<std::string> failures;
};

}  // namespace tarsel::test
