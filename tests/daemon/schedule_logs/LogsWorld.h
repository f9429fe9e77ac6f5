/*
 * Lets a test take a logs controller through an operation and look at what it wrote and sent.
 * services() wires the controller to the world's clock, accounts and frame recorder, started()
 * brings it to the point where an operation has begun, and completion() builds the frame that ends
 * it. Frames gather in one list, which sent() copies. The time zone, main loop clock and log clock
 * are set for the whole process, so two worlds must not be alive at once.
 */
#pragma once
// A logs controller's surroundings: a temporary root with the profile alice
// (uid 1000, home owned by her) signed in to the account "acct", a virtual
// clock in a fixed time zone (UTC), and the frames the controller sends.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/schedule_logs/logs/TarselOperationLogsController.h"
#include "foundation/logging/LogClock.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/VirtualClock.h"
#include "platform/RealAccounts.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

struct SentFrame {
  Value message;
  std::string to;  // "monitor:<profile>", "monitors", "account:<user>"
};

class LogsWorld {
 public:
  LogsWorld() : clock(std::make_shared<VirtualClock>(VirtualClock::defaultStart())) {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so the flag records which it was. The
    // value is copied because setenv may invalidate the pointer from getenv.
    hadTz_ = tz != nullptr;
    if (tz) oldTz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ::chmod(root.path().c_str(), 0755);
    root.addUser("alice", 1000, 1000);
    ::chown(root.at("home/alice").c_str(), 1000, 1000);
    std::filesystem::create_directories(root.at("var/lib/tarsel/logs"));
    std::filesystem::create_directories(root.at("var/lib/tarsel/users/acct"));
    // The main loop and the loggers' dates follow the world's clock, as a
    // program's start-up hands them its own.
    RunLoop::setMainClock(clock.get());
    setLogClock(clock.get());
  }
  ~LogsWorld() {
    // Both places hold a plain pointer to the clock, so they are cleared while the clock member is
    // still alive.
    RunLoop::setMainClock(nullptr);
    setLogClock(nullptr);
    if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  // Records each frame in the world's `frames`.
  class Monitors final : public MonitorMessageService {
   public:
    // The recorder keeps a reference, so a controller built from services() must not send frames
    // after the world is gone.
    explicit Monitors(LogsWorld& world) : world_(world) {}
    // The lock lets frames arrive from another thread while a test reads them through sent().
    // Without a profile the frame is marked "monitors", with one "monitor:alice".
    void toMonitors(const Value& m, long, const std::optional<std::string>& profile) override {
      std::lock_guard lock(world_.mu);
      world_.frames.push_back({m, profile ? "monitor:" + *profile : "monitors"});
    }
    void toClientsOfAccount(const Value& m, long, const std::string& user) override {
      std::lock_guard lock(world_.mu);
      world_.frames.push_back({m, "account:" + user});
    }
    // A frame for alice's client on the account acct is marked "client:alice@acct".
    void toClientOfProfile(const Value& m, long, const std::string& profile, const std::string& user) override {
      std::lock_guard lock(world_.mu);
      world_.frames.push_back({m, "client:" + profile + "@" + user});
    }

   private:
    LogsWorld& world_;
  };

  // Alice's Mac, on the 24-hour clock.
  static std::shared_ptr<FakeComputerFacts> computer() {
    auto computer = std::make_shared<FakeComputerFacts>();
    computer->currentName = "Alice's Mac";
    computer->folderName = "alice-mac";
    computer->hours24 = true;
    return computer;
  }

  // A call makes new fakes and a new recorder, but clock, accounts and the list of frames stay the
  // world's own, so several controllers share one time and one record.
  TarselOperationLogsController::Services services() {
    TarselOperationLogsController::Services s;
    s.clock = clock.get();
    s.accounts = accounts;
    s.accountDetails = std::make_shared<FakeAccountDetails>(0);
    s.computer = computer();
    s.monitors = std::make_shared<Monitors>(*this);
    return s;
  }

  TarselUserData account() const {
    TarselUserData u;
    u.setUserName("acct");
    u.setMpcName("Alices-Mac");
    return u;
  }

  // An operation description: type, detailed type, start type.
  static std::shared_ptr<TarselOperationDataModel> operation(int type, int detailed, int start) {
    auto op = std::make_shared<TarselOperationDataModel>();
    op->setOperationType(OperationType(type));
    op->setOperationDetailedType(OperationDetailedType(detailed));
    op->setOperationStartType(OperationStartType(start));
    // Type 0 is traced as a backup, and any other type as a restore.
    op->setOperationNameForTrace(type == 0 ? "OnlineBackup" : "OnlineRestore");
    return op;
  }

  // The user data has to be set first, as the start status is written for the account, profile and
  // operation given there.
  std::shared_ptr<TarselOperationLogsController> started(std::shared_ptr<TarselOperationDataModel> op) {
    auto logs = std::make_shared<TarselOperationLogsController>(services());
    logs->initializeLogsInfoWithUserData(account(), "alice", std::move(op), std::nullopt);
    logs->updateTaskStartStatusInLogFiles();
    return logs;
  }

  // The completion frame as the operation's controller hands it over.
  static ProgressFrame completion(std::uint64_t considered, std::uint64_t transferred, std::uint64_t failed = 0) {
    // completion(5, 3, 2) reports five files considered, three transferred and two failed. The
    // completion status stays 0 even then, so a test that needs another one must set it on the
    // returned frame.
    ProgressFrame frame;
    frame.progressType = ProgressCompleted;
    ProgressFrameData& data = frame.operationData.emplace();
    data.statsData = Value::makeDictionary({{"fileCountConsideredForEngine", Value(considered)},
                                            {"fileCountSuccessForEngine", Value(transferred)},
                                            {"fileCountFailureForEngine", Value(failed)}});
    data.completionStatus = 0;
    return frame;
  }

  // A file of alice's, in folders of hers.
  void writeAliceFile(const std::string& relative, const std::string& text) const {
    // The test's own process creates the file and any folders, so the whole home is handed to
    // alice afterwards. lchown changes a link itself and not what it points to.
    root.writeFile("home/alice/" + relative, text);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.at("home/alice")))
      ::lchown(entry.path().c_str(), 1000, 1000);
  }

  // The path is relative to the temporary root, for use with root's own functions.
  std::string logsFolder() const { return "home/alice/.local/share/tarsel/SessionLogsNew"; }
  std::vector<SentFrame> sent() {
    std::lock_guard lock(mu);
    return frames;
  }

  TempRoot root;
  std::shared_ptr<VirtualClock> clock;
  std::shared_ptr<const Accounts> accounts = std::make_shared<RealAccounts>();
  std::mutex mu;
  std::vector<SentFrame> frames;

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

}  // namespace tarsel::test
