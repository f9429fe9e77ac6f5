/*
 * Stands in for the owner of a search, its databases and its engine settings, so tests can choose
 * what the controller is told and see what it reports. RecordingSearchDelegate answers the
 * controller's questions from public fields and stores its callbacks under one mutex. A test sets
 * the answers, starts the search, calls waitForEnd() and only then reads names, events or batches.
 * The two fakes return fixed values or call functions supplied by the test.
 */
#pragma once
// What the search controllers' tests share: a delegate that records what a
// search reports and answers what it asks about its operation.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/database/EngineSettingsService.h"
#include "daemon/database/local/LocalDatabaseQueueWrapper.h"
#include "daemon/database/local/LocalTSDatabaseWrapper.h"
#include "daemon/database/search/SearchControllerDelegateProtocol.h"
#include "daemon/database/search/SearchDatabasesService.h"

namespace tarsel::test {

// No proxy; the test's class of a critical text.
class FakeSearchEngineSettings final : public EngineSettingsService {
 public:
  std::string proxyArgument() const override { return "--proxy="; }
  // Without a function from the test each text is class 0.
  int failureType(const std::string& lowerText) const override { return failure ? failure(lowerText) : 0; }
  std::function<int(const std::string& lowerText)> failure;
};

// The search's databases from the test: a fixed de-duplication answer and
// the databases the test opens.
class FakeSearchDatabases final : public SearchDatabasesService {
 public:
  // The same answer for each account, whatever name is asked about.
  bool isDedup(const std::string&) override { return dedup; }
  // A test that sets no opener gets nullptr, the answer for a database that is not available;
  // localDatabase() follows the same rule.
  std::shared_ptr<LocalDatabaseQueueWrapper> restoreDatabase(const std::string& path, bool dedupUser) override {
    return restore ? restore(path, dedupUser) : nullptr;
  }
  void forgetRestoreDatabase(const std::string&) override {}
  std::unique_ptr<LocalTSDatabaseWrapper> localDatabase() override { return local ? local() : nullptr; }
  bool dedup = false;
  std::function<std::shared_ptr<LocalDatabaseQueueWrapper>(const std::string& path, bool dedup)> restore;
  std::function<std::unique_ptr<LocalTSDatabaseWrapper>()> local;
};

using Rows = std::vector<std::string>;

// The owner of a search as the search sees it: a recording delegate.
class RecordingSearchDelegate final : public SearchControllerDelegateProtocol {
 public:
  // This field and the ones after it are read without the lock, so set them before the search
  // starts.
  std::int32_t detailedType = 0;
  std::int32_t trashType = 0;
  std::string device = "DEV-1";
  bool snapshot = false;
  bool dedupTrash = false;
  void searchDidStart(SearchControllerBase&) override { add("start"); }
  // Names and whole batches are stored under one lock, so they always match. An empty batch adds
  // no name but still counts as a batch.
  void searchDidReceiveData(const Value& entries, SearchControllerBase&) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const Value& e : entries.array()) names_.push_back(e.stringFor("FileName"));
    entries_.push_back(entries);
  }
  void searchDidFinishSuccessfully(SearchControllerBase&) override { end("finish"); }
  void searchDidFailWithError(const std::string& error, SearchControllerBase&) override {
    end("fail:" + error);
  }
  void searchDidCancel(SearchControllerBase&) override { end("cancel"); }
  // The flag's value is not looked at: the call itself is recorded as the end of the search.
  void setMIsDBConnectionFailed(bool) override { end("dbfailed"); }
  std::int32_t operationDetailedType() const override { return detailedType; }
  std::int32_t trashRestoreType() const override { return trashType; }
  std::string snapShotEndDate() const override { return "2024-03-01"; }
  std::string deviceId() const override { return device; }
  bool isSnapShot() const override { return snapshot; }
  bool isDedupTrashRestore() const override { return dedupTrash; }

  // Waits up to 60 seconds and returns an empty text if no end came. An end that arrived before
  // the call is returned at once, and as it is never cleared, a recorder can wait for one search
  // only.
  std::string waitForEnd() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return !end_.empty(); });
    return end_;
  }
  // Sorted on a copy, so tests do not depend on the order of delivery while the stored order stays
  // as it was.
  Rows names() {
    std::lock_guard<std::mutex> g(mu_);
    Rows n = names_;
    std::sort(n.begin(), n.end());
    return n;
  }
  // Holds the start and each end in the order they came; data batches are not among them.
  Rows events() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<Value> batches() {
    std::lock_guard<std::mutex> g(mu_);
    return entries_;
  }

 private:
  void add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
  }
  // end_ is set under the lock before the waiter is woken. A second end replaces the text, but
  // events_ keeps both.
  void end(const std::string& e) {
    std::lock_guard<std::mutex> g(mu_);
    events_.push_back(e);
    end_ = e;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Rows names_;
  Rows events_;
  std::vector<Value> entries_;
  std::string end_;
};

}  // namespace tarsel::test
