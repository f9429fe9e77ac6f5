#pragma once
// Shared fixtures of the backup-database tests: accounts and account types as
// tables, the shipped key table read from resources/Localizable.plist, a
// clock whose zero-length pauses can trigger a test action, and a fixture
// that starts a controller in a temporary root.

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/database/backup/BackupDatabase.h"
#include "daemon/database/controller/DataBaseController.h"
#include "daemon/database/DatabaseAccountInfo.h"
#include "daemon/database/sqlite/DatabaseHandle.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempRoot.h"
#include "tests/support/RealTestClock.h"

namespace tarsel::test {

class TableAccounts final : public Accounts {
 public:
  void add(AccountEntry e) {
    std::lock_guard<std::mutex> g(mu_);
    entries_.push_back(std::move(e));
  }
  std::optional<AccountEntry> byName(std::string_view name) const override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : entries_)
      if (e.name == name) return e;
    return std::nullopt;
  }
  std::optional<AccountEntry> byUid(uid_t uid) const override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : entries_)
      if (e.uid == uid) return e;
    return std::nullopt;
  }
  std::vector<AccountEntry> all() const override {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<AccountEntry> entries_;
};

class TableAccountInfo final : public DatabaseAccountInfo {
 public:
  void set(const std::string& user, int type, const std::string& mpc = "Studio") {
    std::lock_guard<std::mutex> g(mu_);
    types_[user] = type;
    mpc_[user] = mpc;
  }
  int typeOfUser(const std::string& user) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = types_.find(user);
    return it == types_.end() ? 2 : it->second;
  }
  std::string currentMPCNameForUser(const std::string& user) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = mpc_.find(user);
    return it == mpc_.end() ? "Studio" : it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> types_;
  std::map<std::string, std::string> mpc_;
};

// The key table as shipped: values of resources/Localizable.plist, the key
// itself when absent (the lookup's own rule).
inline std::string shippedKey(std::string_view key) {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> out;
    std::ifstream in(sourceDir() + "/resources/Localizable.plist", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return out;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    while (true) {
      char* k = nullptr;
      plist_t v = nullptr;
      plist_dict_next_item(root, it, &k, &v);
      if (!k) break;
      if (v && plist_get_node_type(v) == PLIST_STRING) {
        char* s = nullptr;
        plist_get_string_val(v, &s);
        out[k] = s ? s : "";
        free(s);
      }
      free(k);
    }
    free(it);
    plist_free(root);
    return out;
  }();
  auto it = table.find(std::string(key));
  return it == table.end() ? std::string(key) : it->second;
}

// A clock that counts the zero-length pauses of long loops and can run an
// action at the n-th one (to raise a stop flag in the middle of a loop).
class PauseHookClock final : public Clock {
 public:
  WallTime now() const override { return inner_.now(); }
  Duration uptime() const override { return inner_.uptime(); }
  void sleepFor(Duration d) override {
    if (d == Duration::zero()) {
      const int n = ++zeroPauses_;
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (n == triggerAt_) action = action_;
      }
      if (action) action();
    }
    inner_.sleepFor(d);
  }
  bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration d,
               const Predicate& pred) override {
    return inner_.waitFor(lock, cv, d, pred);
  }
  void onZeroPause(int n, std::function<void()> action) {
    std::lock_guard<std::mutex> g(mu_);
    triggerAt_ = n;
    action_ = std::move(action);
  }
  int zeroPauses() const { return zeroPauses_.load(); }
  VirtualClock& inner() { return inner_; }

 private:
  VirtualClock inner_{VirtualClock::defaultStart()};
  std::atomic<int> zeroPauses_{0};
  std::mutex mu_;
  int triggerAt_ = -1;
  std::function<void()> action_;
};

// A controller for user "alice" (cloud user) and profile "anna" (local
// account, home <root>/home/anna) in a temporary root.
class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.at("/home/anna");
    std::filesystem::create_directories(home_);
    accounts_.add(AccountEntry{"anna", 1000, 1000, "Anna", home_, "/bin/bash"});
  }
  std::shared_ptr<DataBaseController> start(int accountType, const std::string& mpc = "Studio") {
    info_.set("alice", accountType, mpc);
    auto c = std::make_shared<DataBaseController>(
        "alice", "anna", DataBaseControllerServices(info_, accounts_, clock_, &shippedKey));
    c->initializeMainDataBase(accountType == 1 || accountType == 2);
    return c;
  }
  std::string dedupFolder() const { return home_ + "/.local/share/tarsel/Databases/Dedup/alice"; }
  std::string storageFolder() const { return home_ + "/.local/share/tarsel/Databases/Storage/alice"; }

 public:
  // Runs a query on a second connection and returns the rows as "a|b|c" texts.
  static std::vector<std::string> rows(const std::string& path, const std::string& sql,
                                       const SqlArguments& args = {}) {
    DatabaseHandle h(path, tarsel::test::realClock());
    h.setMaxBusyRetryTimeInterval(std::chrono::seconds(20));  // the controller may be writing
    EXPECT_TRUE(h.openWithOutKey());
    ResultSet rs = h.executeQuery(sql, args);
    EXPECT_TRUE(rs.isValid()) << sql << ": " << h.lastErrorMessage();
    std::vector<std::string> out;
    while (rs.next()) {
      std::string line;
      for (int i = 0; i < rs.columnCount(); ++i) {
        if (i) line += "|";
        line += rs.isNull(i) ? "NULL" : rs.text(i);
      }
      out.push_back(line);
    }
    return out;
  }
  static void exec(const std::string& path, const std::string& sql, const SqlArguments& args = {}) {
    DatabaseHandle h(path, tarsel::test::realClock());
    h.setMaxBusyRetryTimeInterval(std::chrono::seconds(20));
    ASSERT_TRUE(h.openWithOutKey());
    ASSERT_TRUE(h.executeUpdate(sql, args)) << sql << ": " << h.lastErrorMessage();
  }

  // Occupies the controller's background queue until the returned Gate is
  // opened; returns once the holding operation runs (nothing else queued).
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> holding{false};
    void release() {
      {
        std::lock_guard<std::mutex> g(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  static std::shared_ptr<Gate> holdBackgroundQueue(DataBaseController& c) {
    c.getFileCountAfterUpdate("anna", "Online");  // runs after everything queued so far
    auto gate = std::make_shared<Gate>();
    c.backgroundQueue().addOperation([gate] {
      gate->holding = true;
      std::unique_lock<std::mutex> lk(gate->mu);
      gate->cv.wait(lk, [&] { return gate->open; });
    });
    EXPECT_TRUE(eventually([&] { return gate->holding.load(); }));
    return gate;
  }

  static EnumeratedRecord record(const std::string& path, const std::string& lmd = "03-01-2024 09:15:00",
                                 std::int64_t size = 10, int excluded = 0) {
    return EnumeratedRecord{path, lmd, size, excluded};
  }

 protected:
  TempRoot root_;
  std::string home_;
  TableAccounts accounts_;
  TableAccountInfo info_;
  PauseHookClock clock_;
  // The controllers pause on the clock in the background (paced writes, busy
  // retries) and their queues wait on it while they end.
  BackgroundClockDriver driver_{clock_.inner()};
};

}  // namespace tarsel::test
