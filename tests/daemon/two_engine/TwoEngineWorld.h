#pragma once
// What the two-engine manager's tests share: a temporary system root with
// the account "anna" of the profile "mac", a virtual clock stepped in the
// background, a recording controller, and a manager made with every service
// it needs.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/operations/AccountTypeService.h"
#include "daemon/schedule_logs/reports/RemoteProgressStop.h"
#include "daemon/two_engine/controllers/VexloBackupRestoreHandlerProtocol.h"
#include "daemon/two_engine/dual_engine/VexloOperationManager.h"
#include "foundation/files/AtomicFile.h"
#include "foundation/keys/KeyTableService.h"
#include "foundation/keys/TSSupportFileManager.h"
#include "foundation/process/RealSpawner.h"
#include "foundation/runtime/VirtualClock.h"
#include "foundation/users/ClientUser.h"
#include "foundation/values/Plist.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"
#include "tests/support/ClockDriver.h"
#include "tests/support/Kovra.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

// A file's whole content ("" when it cannot be read).
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FixedAccountType final : public AccountTypeService {
 public:
  explicit FixedAccountType(std::int32_t type) : type_(type) {}
  std::int32_t typeOfUser(const std::string&) const override { return type_; }

 private:
  std::int32_t type_;
};

// The controller: records every call; answers with the world's account.
class RecordingController final : public VexloBackupRestoreHandlerProtocol {
 public:
  RecordingController(std::shared_ptr<ClientUser> user, const TSSupportFileManager& files)
      : user_(std::move(user)), files_(files) {}

  std::string profile() const override { return "mac"; }
  std::shared_ptr<const ClientUser> UserObject() const override { return user_; }
  const TSSupportFileManager& FileManager() const override { return files_; }
  void setEnginesStopped(bool started) override {
    bool none;
    {
      std::lock_guard<std::mutex> g(mu_);
      inFlight_ += started ? 1 : -1;
      calls_.push_back(started ? "setEnginesStopped YES" : "setEnginesStopped NO");
      none = !started && inFlight_ == 0;
    }
    // As the operation controllers do: free what they own once no engine is left.
    if (none && whenNoneInFlight) whenNoneInFlight();
  }
  std::function<void()> whenNoneInFlight;
  bool EnableExcludeHiddenFiles() const override { return excludeHidden; }
  void operationDidStart(InteractiveOperationManager&) override { record("operationDidStart"); }
  void bandwidthThrottleValueDidChanged(const std::string& value, const std::string& key) override {
    record("bandwidthThrottleValueDidChanged " + value + " " + key);
  }
  void operationDidReceiveData(const Value& progress, InteractiveOperationManager&) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      progress_.push_back(progress);
    }
    record("operationDidReceiveData");
  }
  void operationDidReceiveDataForWifvOrodov(const Value& progress, VexloOperationManager&) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      deviceProgress_.push_back(progress);
    }
    record("operationDidReceiveDataForWifvOrodov");
  }
  // The progress dictionaries of files that reached a Wi-Fi device, in order.
  std::vector<Value> deviceProgressReports() const {
    std::lock_guard<std::mutex> g(mu_);
    return deviceProgress_;
  }
  // The progress dictionaries the controller was sent, in order.
  std::vector<Value> progressReports() const {
    std::lock_guard<std::mutex> g(mu_);
    return progress_;
  }
  void operationDidReceiveErrors(const std::string& message, const std::optional<std::string>& file,
                                 InteractiveOperationManager&) override {
    record("operationDidReceiveErrors " + file.value_or("(none)") + " | " + message);
  }
  void operationDidFinishSuccessfully(InteractiveOperationManager& m) override {
    succeededAtSuccess = m.succesFileCount();
    record("operationDidFinishSuccessfully");
  }
  // The manager's succeeded files as the success was told (none: no success).
  std::atomic<std::int64_t> succeededAtSuccess{-1};
  void operationDidFailWithError(const std::string& reason, InteractiveOperationManager&) override {
    if (whenFailing) whenFailing();
    record("operationDidFailWithError " + reason);
  }
  // Called on the manager's queue as a failure is told.
  std::function<void()> whenFailing;
  void operationDidCancel(InteractiveOperationManager&) override { record("operationDidCancel"); }
  void operationStartedRetrying(InteractiveOperationManager&) override {
    record("operationStartedRetrying");
    if (whenRetrying) whenRetrying();
  }
  // Called on the manager's queue when an engine is relaunched for a retry.
  std::function<void()> whenRetrying;
  // How many of the four ends the run gave.
  std::size_t outcomes() const {
    std::size_t n = 0;
    for (const auto& c : calls())
      for (const char* end : {"operationDidFinishSuccessfully", "operationDidFailWithError", "operationDidCancel",
                              "operationDidFailWithOverQuota"})
        if (c.rfind(end, 0) == 0) ++n;
    return n;
  }
  void operationDidFailWithOverQuota(const std::string& reason) override {
    record("operationDidFailWithOverQuota " + reason);
  }
  void addToRestoreSet(const std::string& entry) override { record("addToRestoreSet " + entry); }
  // That the set's size is known, as told: "size calculated" and "file list <bytes>".
  void backupsetSizeCalculationDidFinishSuccessfully() override {
    std::lock_guard<std::mutex> g(mu_);
    sizeReports_.push_back("size calculated");
  }
  void operationDidFinishFileListGeneration(std::optional<std::uint64_t> totalBytes) override {
    std::lock_guard<std::mutex> g(mu_);
    sizeReports_.push_back("file list " + (totalBytes ? std::to_string(*totalBytes) : std::string("unknown")));
  }
  std::vector<std::string> sizeReports() const {
    std::lock_guard<std::mutex> g(mu_);
    return sizeReports_;
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // The calls whose text starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls())
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  std::atomic<bool> excludeHidden{true};
  // What a restore's controller answers about its kind.
  bool isSearchRestore() const override { return searchRestore.load(); }
  bool isDedupTrashRestore() const override { return trashRestore.load(); }
  bool isSnapShot() const override { return snapShot.load(); }
  std::string OnlineDeviceId() const override { return onlineDeviceId; }
  std::string snapShotEndDate() const override { return snapshotEnd; }
  std::atomic<bool> searchRestore{false}, trashRestore{false}, snapShot{false};
  std::string onlineDeviceId;  // set before the run starts
  std::string snapshotEnd;     // set before the run starts

  int inFlight() const {
    std::lock_guard<std::mutex> g(mu_);
    return inFlight_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(std::move(call));
  }
  std::shared_ptr<ClientUser> user_;
  const TSSupportFileManager& files_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Value> progress_;
  std::vector<Value> deviceProgress_;
  std::vector<std::string> sizeReports_;
  int inFlight_ = 0;
};

// A profile's remote channel as the remote layer's client offers it.
class FakeChannel final : public RemoteProgressChannels {
 public:
  void replacePendingProgressItems(const std::string& item) override {
    std::lock_guard<std::mutex> g(mu);
    items.clear();
    items.push_back(item);
    ++stopItems;
  }
  void appendProgressItem(const std::string& item) override {
    std::lock_guard<std::mutex> g(mu);
    items.push_back(item);
  }
  std::optional<std::string> serverTime() const override { return time; }
  std::optional<std::string> serverAddress() const override { return "push.example"; }
  std::optional<std::string> machineId() const override { return "M42"; }
  void emptyPendingProgressItems() override { ++emptied; }
  void handOverBackupStatusPush(const std::string& pathAndQuery) override {
    std::lock_guard<std::mutex> g(mu);
    pushes.push_back(pathAndQuery);
  }

  std::optional<std::string> time;
  std::atomic<int> emptied{0};
  std::mutex mu;
  std::vector<std::string> pushes;
  std::vector<std::string> items;  // pending progress items
  int stopItems = 0;
};

struct TwoEngineWorld {
  explicit TwoEngineWorld(std::int32_t accountType = 0) : accountType(accountType), files(accounts) {
    accounts.add("mac", 1000, root.at("home/mac"));
    mounts->roots = {root.at("media")};
    files.setTarselUserName("anna");
    files.setProfileName("mac");
    user->setUserName("Anna");
    user->setVexloServerIP("S");
    user->setPort("--port=443");
    user->setEncodedPwd(root.at("keys/anna.pwd"));
    user->setEncodedPvtKey(root.at("keys/anna.key"));
    user->setISDefaultKey(true);
    std::filesystem::create_directories(accountFolder());
  }

  std::string accountFolder() const { return root.at("var/lib/tarsel/users/anna"); }

  VexloOperationManager::Services services() {
    VexloOperationManager::Services s;
    s.clock = clock.get();
    s.spawner = &spawner;
    s.accountTypes = std::make_shared<FixedAccountType>(accountType);
    s.accounts = std::shared_ptr<const Accounts>(&accounts, [](const Accounts*) {});
    s.mounts = mounts;
    s.keys = keys;
    s.channelForProfile = [this](const std::string& profile) -> std::shared_ptr<RemoteProgressChannels> {
      return profile == "mac" ? channel : nullptr;
    };
    s.trace = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(traceMu);
      traces.push_back(line);
    };
    return s;
  }

  // A manager set up as the online backup controller does it.
  std::unique_ptr<VexloOperationManager> backupManager(bool restore = false) {
    return backupManager(services(), restore);
  }
  std::unique_ptr<VexloOperationManager> backupManager(VexloOperationManager::Services s, bool restore = false) {
    auto m = std::make_unique<VexloOperationManager>(std::move(s), controller);
    m->setUserType(accountType);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(accountFolder());
    m->setBackupSourceFolder("/");
    m->setDestinationPath("/Mac1");
    m->setForOB(true);
    m->setRestore(restore);
    m->deleteTempFilePaths();
    m->createTempFilePaths();
    m->setCancel(false);
    m->setExecutorPath("/opt/tarsel/bin/kovra");
    return m;
  }

  // The account's key files readable by the profile's user (1000), the
  // stand-in engine's world open to that user, and the account set to
  // follow the walk (not the database flow).
  void readyForWalkedRuns(const KovraWorld& kovra) {
    root.writeFile("keys/anna.key", "not a real key");
    root.writeFile("keys/anna.pwd", "not a real password");
    ::chmod(root.path().c_str(), 0755);
    kovra.openTo(1000, 1000);
    constexpr std::int32_t kCodeUserStatusForDedup = 11;
    const std::string status = files.pathForApplicationFile(kCodeUserStatusForDedup);
    std::filesystem::create_directories(std::filesystem::path(status).parent_path());
    (void)writePlistFile(status, Value::makeDictionary({{"EnumerationStatus", "0"}}));
  }

  // An online backup that walks `set` and hands the stand-in engine batches
  // of at most `batch` paths.
  std::unique_ptr<VexloOperationManager> walkingBackupManager(VexloOperationManager::Services s, std::int32_t batch,
                                                              std::vector<std::string> set) {
    auto m = backupManager(std::move(s));
    m->setExecutorPath(kovraPath());
    m->setBatchSize(batch);
    VexloOperationManager::Flows flows;
    flows.enumeration = VexloOperationManager::diskWalkFlow();
    m->setFlows(flows);
    m->setFileFolderSetForOperation(std::move(set));
    return m;
  }

  void writeDaemonPreferences(const Value& prefs) const {
    std::filesystem::create_directories(root.at("var/lib/tarsel/shared"));
    (void)writePlistFile(root.at("var/lib/tarsel/shared/DaemonPreferences.plist"), prefs);
  }
  void setIdle(bool idle) const {
    if (idle) root.writeFile("run/tarsel/SystemIdle", "");
    else std::filesystem::remove(root.at("run/tarsel/SystemIdle"));
  }

  std::vector<std::string> traceLines() {
    std::lock_guard<std::mutex> g(traceMu);
    return traces;
  }
  bool traced(const std::string& part) {
    for (const auto& l : traceLines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  TempRoot root;
  std::int32_t accountType;
  FakeAccounts accounts;
  // Volumes appear under "<root>/media".
  std::shared_ptr<FakeMountTable> mounts = std::make_shared<FakeMountTable>();
  std::shared_ptr<const KeyTableService> keys;  // none: the shipped table
  TSSupportFileManager files;
  std::shared_ptr<ClientUser> user = std::make_shared<ClientUser>();
  RecordingController controller{user, files};
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>(VirtualClock::defaultStart());
  RealSpawner spawner;
  std::mutex traceMu;
  std::vector<std::string> traces;
};

}  // namespace tarsel::test
