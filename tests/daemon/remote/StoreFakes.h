/*
 * Lets tests run the settings store against fixed answers and then read back what it asked of its
 * surroundings. A test fills the services, passes them through withMounts for the mount table, and
 * may change the public fields of the facts and bindings as it goes. Calls to the targets become
 * text lines kept in the order they arrive, with a mutex around the list. Reading the lines
 * returns a copy and doesn't clear them, so a later read still shows earlier calls.
 */
#pragma once
// Fakes of the settings store's services: account facts as fields, and
// targets that record each call.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/remote/settings/PersistentStorageReadWrite.h"
#include "platform/mounts/FakeMountTable.h"

namespace tarsel::test {

// A mount table with the startup volume alone.
inline const MountTable* noVolumes() {
  // The table is static, so the pointer stays good for as long as a store may hold it.
  static const FakeMountTable table;
  return &table;
}
// The store's services with a mount table.
inline remote::persistentStorageReadWrite::Services withMounts(remote::persistentStorageReadWrite::Services s,
                                                               const MountTable* mounts = noVolumes()) {
  // Set here because the tests' brace lists stop before this member.
  s.mounts = mounts;
  return s;
}

// The type and the dedup flag can be changed after the store has been built, and the next question
// gets the new answer.
struct FakeFacts final : remote::StoreAccountFacts {
  std::int64_t type = 1;
  bool dedup = false;
  bool isStorageServiceAccount(const std::string&, const std::string&) const override { return false; }
  std::string vexloServerIP(const std::string&, const std::string&) const override { return "10.0.0.5"; }
  std::string webServerIP(const std::string&, const std::string&) const override { return ""; }
  std::int64_t typeOfUser(const std::string&) const override { return type; }
  bool isRealDedupUser(const std::string&, const std::string&) const override { return dedup; }
  bool optimizeCpuDefaultValue() const override { return true; }
  std::string mpcName(const std::string&) const override { return "/alice-pc"; }
};

// The daemon's record of bound accounts as a map: "acct" is alice's.
struct FakeProfileAccounts final : ProfileAccountService {
  // Maps an account to its profiles. Tests replace it to bind a profile to a different account.
  std::map<std::string, std::vector<std::string>> profiles{{"acct", {"alice"}}};
  std::optional<std::string> accountOfProfile(const std::string& profile) const override {
    // A profile is matched just where it is the account's sole one: with "acct" bound to alice and
    // bob, neither gets an answer. If two accounts qualify, the first in name order wins.
    for (const auto& [account, bound] : profiles)
      if (bound.size() == 1 && bound.front() == profile) return account;
    return std::nullopt;
  }
  std::vector<std::string> profilesOfAccount(const std::string& account) const override {
    const auto it = profiles.find(account);
    return it == profiles.end() ? std::vector<std::string>{} : it->second;
  }
};

// Every call as one line: "<name> <details as JSON>".
struct RecordingTargets final : remote::SettingsApplyTargets {
  void receivedCDPUpdateMessageWithDetails(const Value& d) override { add("cdp " + d.toJson()); }
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value& d) override { add("bandwidth " + d.toJson()); }
  void exclusionsChanged(const std::string& user, const std::string& profile, std::int64_t type) override {
    add("exclusions " + user + " " + profile + " " + std::to_string(type));
  }
  void enumerationNowFromSetting(const std::string& user, const std::string& profile) override {
    add("verify now " + user + " " + profile);
  }
  void initiateBackupTimer(const Value& d) override { add("timer " + d.toJson()); }
  void sendData(const Value& data, int tag, const std::string& profile, const std::string& user) override {
    add("notice " + std::to_string(tag) + " " + profile + " " + user + " " + data.toJson());
  }
  void deduplicationCheckMethodWithDetails(const Value& d) override { add("dedup check " + d.toJson()); }
  // The default argument comes from the type the call is made through, so a call through the base
  // class uses the base's default, not this one.
  void onlineSetReplacedForDedupAccount(const std::string& user, const std::string& profile,
                                        bool followers = true) override {
    add("online set replaced " + user + " " + profile + (followers ? "" : " (restart only)"));
  }
  void stopBackgroundSizeCalculator(bool local) override {
    add(std::string("stop size calculator ") + (local ? "local" : "online"));
  }
  void sendDataToAccount(const Value& data, int tag, const std::string& user) override {
    add("account notice " + std::to_string(tag) + " " + user + " " + data.toJson());
  }
  // Copies under the lock, so the caller can walk the lines while further calls are recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu);
    return log;
  }
  // The change notices to a profile's applications ("notice ..." lines).
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    // Moves lines out of the temporary copy, so the log itself stays whole. The test is for a
    // prefix, which keeps "account notice" lines out.
    for (auto& c : calls())
      if (c.rfind("notice ", 0) == 0) out.push_back(std::move(c));
    return out;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu);
    log.push_back(std::move(line));
  }
  // Guards log, both when a line is added and when the list is copied.
  std::mutex mu;
  std::vector<std::string> log;
};

}  // namespace tarsel::test
