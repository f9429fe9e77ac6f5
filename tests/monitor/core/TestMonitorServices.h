#pragma once
// Small test implementations of the monitor's shared services: a recording
// opener and launcher, a fixed proxy answer, an account of settable flags,
// and posting to a test's own loop.

#include <functional>
#include <string>
#include <vector>

#include "foundation/runtime/RunLoop.h"
#include "foundation/runtime/Status.h"
#include "monitor/core/services/MonitorServices.h"

namespace tarsel::monitor::test {

// Records each target; fails while *fails is true.
class RecordingOpener final : public DesktopOpenService {
 public:
  explicit RecordingOpener(std::vector<std::string>& into, const bool* fails = nullptr) : into_(into), fails_(fails) {}
  Status openWithDesktop(const std::string& target) override {
    into_.push_back(target);
    return fails_ && *fails_ ? Status::error("no desktop") : Status::ok();
  }

 private:
  std::vector<std::string>& into_;
  const bool* fails_;
};

// Records each argument vector; every start succeeds.
class RecordingLauncher final : public ProgramLaunchService {
 public:
  explicit RecordingLauncher(std::vector<std::vector<std::string>>& into) : into_(into) {}
  Status launchProgram(const std::vector<std::string>& argv) override {
    into_.push_back(argv);
    return Status::ok();
  }

 private:
  std::vector<std::vector<std::string>>& into_;
};

class FixedProxyCheck final : public ProxyCheckService {
 public:
  explicit FixedProxyCheck(bool ok) : ok_(ok) {}
  bool proxyCheck() override { return ok_; }

 private:
  bool ok_;
};

// The account's kind as the test sets it.
class FlagAccount final : public SignedInAccountService {
 public:
  bool isBusinessUser() override { return business; }
  bool isPersonalUser() override { return personal; }
  bool isStorageServiceAccount() override { return storageService; }
  bool shouldShowWebFiles() override { return showWebFiles; }
  bool business = false;
  bool personal = false;
  bool storageService = false;
  bool showWebFiles = true;
};

// Posts to the test's loop.
class LoopPoster final : public MainLoopPostService {
 public:
  explicit LoopPoster(RunLoop& loop) : loop_(loop) {}
  void postToMainLoop(std::function<void()> work) override { loop_.post(std::move(work)); }

 private:
  RunLoop& loop_;
};

}  // namespace tarsel::monitor::test
