/*
 * Stands in for connections, enumerations, channels and archive cleanups, so that a registry test
 * can set the answers and see what it was told. The connection keeps the bytes and tag of its
 * writes in order, the enumeration returns whatever its fields hold, and channel and cleanup keep
 * the last stop flag. Writes are kept under a mutex and the stop flags are atomic, so those may be
 * looked at from another thread; the enumeration's fields have no such guard.
 */
#pragma once
// Fakes of the seams and stored objects of the user registry.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/users/MonitorConnection.h"
#include "foundation/users/RegistryArchiveCleanup.h"
#include "foundation/users/RegistryChannel.h"
#include "foundation/users/RegistryEnumeration.h"

namespace tarsel::test {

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
  // Returns a copy made under the lock, so the caller can walk through it while more writes come
  // in.
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::uint16_t port_;
  // Mutable because writes() is const and still has to lock it.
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
  // Only an exact match counts: with completed batches 0 and 500, offset 500 is done and 250 is
  // not.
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
  // The meaning of `f` is up to the factory that makes the object: it may pass the dedup answer on
  // or just a constant.
  MadeObject(std::string u, std::string p, bool f) : user(std::move(u)), profile(std::move(p)), flag(f) {}
  std::string user, profile;
  bool flag;
};

}  // namespace tarsel::test
