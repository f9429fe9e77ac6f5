#pragma once
// AccountTypeService: the type of a cloud account as the user registry
// records it (0 a plain account, 1 and 2 de-duplicating, 3 a storage-service
// account). The operations layer reads it to choose managers, count files
// and build engine runs; in the program the user registry answers, tests hand
// in a fixed type.
//
// RunAccountTypes keeps one operation's answers for the length of its run.
//
// Threads: any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tarsel {

class AccountTypeService {
 public:
  virtual ~AccountTypeService() = default;
  virtual std::int32_t typeOfUser(const std::string& user) const = 0;
  // The type the registry has stored for the account, if any (the one that
  // typeOfUser answers at once). A service whose types never change answers
  // nothing, and a reader then keeps its first answer.
  virtual std::optional<std::int32_t> storedTypeOf(const std::string&) const { return std::nullopt; }
};

// An operation asks for its account's type for every file it records and
// counts. A type the registry has stored changes only through the
// de-duplication setting's flows, which stop a running backup first; a type
// it has not stored (nothing known yet, or old login data) is worked out
// again from the account's files at every ask, which costs file reads and
// trace lines per file. So a run keeps the answer it got, and asks again only
// when what the registry has stored for the account is no longer what it was
// at that ask (a login naming the type, a de-duplication change).
class RunAccountTypes final : public AccountTypeService {
 public:
  explicit RunAccountTypes(std::shared_ptr<const AccountTypeService> registry) : registry_(std::move(registry)) {}

  std::int32_t typeOfUser(const std::string& user) const override {
    if (!registry_) return 0;
    // Read before asking: a store that lands during the ask is seen next time.
    const std::optional<std::int32_t> stored = registry_->storedTypeOf(user);
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = known_.find(user);
      if (it != known_.end() && it->second.stored == stored) return it->second.type;
    }
    const std::int32_t type = registry_->typeOfUser(user);
    std::lock_guard<std::mutex> lock(mu_);
    known_[user] = Known{stored, type};
    return type;
  }
  std::optional<std::int32_t> storedTypeOf(const std::string& user) const override {
    return registry_ ? registry_->storedTypeOf(user) : std::nullopt;
  }

 private:
  struct Known {
    std::optional<std::int32_t> stored;  // the registry's stored type when asked
    std::int32_t type = 0;               // the answer
  };
  std::shared_ptr<const AccountTypeService> registry_;
  mutable std::mutex mu_;
  mutable std::map<std::string, Known> known_;
};

}  // namespace tarsel
