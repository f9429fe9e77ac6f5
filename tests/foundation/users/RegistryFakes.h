#pragma once
// Fakes of the seams and stored objects of the user registry.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/users/MonitorConnection.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryChannel.h"
#include "foundation/users/RegistryEnumeration.h"

namespace tarsel::test {

// Accounts from a table of entries.
class TableAccounts : public Accounts {
 public:
  explicit TableAccounts(std::vector<AccountEntry> entries) : entries_(std::move(entries)) {}
  std::optional<AccountEntry> byName(std::string_view name) const override {
    for (const auto& e : entries_)
      if (e.name == name) return e;
    return std::nullopt;
  }
  std::optional<AccountEntry> byUid(uid_t uid) const override {
    for (const auto& e : entries_)
      if (e.uid == uid) return e;
    return std::nullopt;
  }
  std::vector<AccountEntry> all() const override { return entries_; }

 private:
  std::vector<AccountEntry> entries_;
};

class FixedConsoleUser : public ConsoleUser {
 public:
  explicit FixedConsoleUser(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> currentConsoleUser() const override {
    std::lock_guard lock(mu_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mu_);
    name_ = std::move(name);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> name_;
};

// A connection that records every write.
class RecordingConnection : public MonitorConnection {
 public:
  explicit RecordingConnection(std::uint16_t port = 4000) : port_(port) {}
  void writeData(std::string bytes, long tag) override {
    std::lock_guard lock(mu_);
    writes_.push_back({std::move(bytes), tag});
  }
  std::uint16_t localPort() const override { return port_; }
  std::optional<uid_t> peerUid() const override { return std::nullopt; }

  struct Write {
    std::string bytes;
    long tag;
  };
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::uint16_t port_;
  mutable std::mutex mu_;
  std::vector<Write> writes_;
};

struct FakeEnumeration : RegistryEnumeration {
  bool enumerating = false, syncDone = false, cdpChecksum = false, skipped = false;
  int checksumStatus = 0;
  std::vector<std::int64_t> completedBatches;
  bool isEnumerationProgress() const override { return enumerating; }
  bool isSyncCheckDone() const override { return syncDone; }
  bool isCdpChecksumIsInProgress() const override { return cdpChecksum; }
  bool didSkipSyncCheck() const override { return skipped; }
  int checksumCreationStatus() const override { return checksumStatus; }
  bool didSyncCompletedForBatch(std::int64_t offset) const override {
    for (auto b : completedBatches)
      if (b == offset) return true;
    return false;
  }
};

struct FakeChannel : RegistryChannel {
  std::atomic<bool> stopped{false};
  void setStopOperation(bool stop) override { stopped = stop; }
};

struct FakeArchiveCleanup : RegistryArchiveCleanup {
  explicit FakeArchiveCleanup(std::string user) : user_(std::move(user)) {}
  std::string userName() const override { return user_; }
  void setShouldStopCleanupOperation(bool stop) override { stopped = stop; }
  std::string user_;
  std::atomic<bool> stopped{false};
};

// A stored object that remembers how it was made.
struct MadeObject : RegistryObject {
  MadeObject(std::string u, std::string p, bool f) : user(std::move(u)), profile(std::move(p)), flag(f) {}
  std::string user, profile;
  bool flag;
};

}  // namespace tarsel::test
