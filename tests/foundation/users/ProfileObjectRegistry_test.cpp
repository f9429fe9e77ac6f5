// The registry of per-account and per-profile objects on its own: the dedup
// question is asked only when an object is made and its answer reaches the
// factory; a factory may ask the registry for another object while it makes
// one; replaced objects are told to stop.
#include "foundation/users/ProfileObjectRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/foundation/users/RegistryFakes.h"

namespace tarsel {
namespace {

using test::FakeChannel;
using test::MadeObject;

// Dedup answers by account, counting the questions.
class CountingDedup : public DedupAccountQuery {
 public:
  explicit CountingDedup(std::map<std::string, bool> answers) : answers_(std::move(answers)) {}
  bool isDedupAccount(const std::string& user) override {
    std::lock_guard lock(mu_);
    ++asked_[user];
    return answers_[user];
  }
  int asked(const std::string& user) {
    std::lock_guard lock(mu_);
    return asked_[user];
  }

 private:
  std::mutex mu_;
  std::map<std::string, bool> answers_;
  std::map<std::string, int> asked_;
};

TEST(ProfileObjectRegistry, TheDedupAnswerIsAskedOnlyWhenAnObjectIsMade) {
  CountingDedup dedup({{"dedupacct", true}, {"plainacct", false}});
  ProfileObjectRegistry registry(dedup);
  RegistryFactories f;
  f.dataBaseController = [](const std::string& user, const std::string& profile, bool isDedup) {
    return std::make_shared<MadeObject>(user, profile, isDedup);
  };
  f.dbManager = [](bool local, bool isDedup) { return std::make_shared<MadeObject>("", local ? "local" : "online", isDedup); };
  registry.setFactories(f);

  for (auto [user, expected] : {std::pair{"dedupacct", true}, std::pair{"plainacct", false}}) {
    SCOPED_TRACE(user);
    auto db = std::dynamic_pointer_cast<MadeObject>(registry.dbControllerForUser(user, "alice"));
    ASSERT_TRUE(db);
    EXPECT_EQ(db->flag, expected);
    EXPECT_EQ(registry.dbControllerForUser(user, "alice"), db);  // found: not asked again
    EXPECT_EQ(dedup.asked(user), 1);
    auto manager = std::dynamic_pointer_cast<MadeObject>(registry.dbManagerForUser(user, true));
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->flag, expected);
    EXPECT_EQ(dedup.asked(user), 2);
  }
  EXPECT_EQ(registry.dataBaseController().count(ProfileObjectRegistry::profileUserKey("alice", "dedupacct")), 1u);

  registry.removeDBManagers("dedupacct");
  EXPECT_NE(registry.dbManagerForUser("dedupacct", true), nullptr);  // made again
  EXPECT_EQ(dedup.asked("dedupacct"), 3);
}

TEST(ProfileObjectRegistry, AFactoryMayAskForAnotherObjectWhileItMakesOne) {
  CountingDedup dedup({});
  ProfileObjectRegistry registry(dedup);
  RegistryFactories f;
  f.serverAccountDatabaseController = [](const std::string& user, const std::string& profile) {
    return std::make_shared<MadeObject>(user, profile, false);
  };
  // The updater needs the account's server database, from the same registry.
  f.serverDatabaseUpdater = [&registry](const std::string& user, const std::string& profile) {
    auto account = registry.serverAccountDatabaseControllerForUser(user, profile);
    return account ? std::make_shared<MadeObject>(user, profile, true) : nullptr;
  };
  registry.setFactories(f);

  std::vector<std::thread> threads;
  std::vector<ProfileObjectRegistry::ObjectPtr> got(6);
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = registry.serverAccountDatabaseUpdaterForUser("acct1", "alice"); });
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(registry.databaseUpdaters().size(), 1u);
  EXPECT_EQ(registry.dataBaseController().count(ProfileObjectRegistry::accountDBKey("acct1")), 1u);
}

TEST(ProfileObjectRegistry, RecreateFlagReplacesTheServerDatabaseOnce) {
  CountingDedup dedup({});
  ProfileObjectRegistry registry(dedup);
  std::atomic<int> made{0};
  RegistryFactories f;
  f.serverRepoDatabaseController = [&](const std::string& user, const std::string& profile) {
    ++made;
    return std::make_shared<MadeObject>(user, profile, true);
  };
  registry.setFactories(f);
  auto first = registry.serverRepoDatabaseControllerForUser("acct1", "alice");
  registry.setShouldRecreateRepoDB(true);
  auto second = registry.serverRepoDatabaseControllerForUser("acct1", "alice");
  EXPECT_NE(first, second);
  EXPECT_FALSE(registry.shouldRecreateRepoDB());
  EXPECT_EQ(registry.serverRepoDatabaseControllerForUser("acct1", "alice"), second);
  EXPECT_EQ(made, 2);
}

TEST(ProfileObjectRegistry, AReplacedChannelIsToldToStopOutsideTheLock) {
  CountingDedup dedup({});
  ProfileObjectRegistry registry(dedup);
  // A channel that, told to stop, looks itself up in the registry (which
  // would deadlock if the registry held its lock).
  struct LookingChannel : FakeChannel {
    explicit LookingChannel(ProfileObjectRegistry& r) : registry(r) {}
    void setStopOperation(bool stop) override {
      FakeChannel::setStopOperation(stop);
      sawItself = registry.connChannelForProfile("alice").get() == this;
    }
    ProfileObjectRegistry& registry;
    bool sawItself = true;
  };
  auto first = std::make_shared<LookingChannel>(registry);
  auto second = std::make_shared<FakeChannel>();
  registry.addConnChannel(first, "alice");
  registry.addConnChannel(second, "alice");
  EXPECT_TRUE(first->stopped);
  EXPECT_FALSE(first->sawItself);  // already replaced when told
  EXPECT_FALSE(second->stopped);
  EXPECT_EQ(registry.connChannelForProfile("alice"), second);
  registry.removeALLConnectedChannels();
  EXPECT_TRUE(registry.profileConnChannels().empty());
  EXPECT_FALSE(second->stopped);  // removal does not stop
}

}  // namespace
}  // namespace tarsel
