#pragma once
// Surroundings of the session-log controllers: a temporary folder, a virtual
// clock at 5 March 2024 21:07:03 in UTC, and an engine upload that behaves as
// the engine does (every listed file, relative to the source folder, copied
// under the server folder into `server`), or fails with a given error text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/schedule_logs/reports/AuxiliaryUpload.h"
#include "daemon/schedule_logs/logs/SessionLogController.h"
#include "tests/daemon/schedule_logs/FakeLogsServices.h"
#include "foundation/runtime/Clock.h"
#include "foundation/runtime/VirtualClock.h"
#include "tests/support/TempRoot.h"

namespace tarsel::test {

class SessionUploadWorld {
 public:
  SessionUploadWorld() : clock(std::make_shared<VirtualClock>(VirtualClock::defaultStart())) {
    if (const char* tz = std::getenv("TZ")) oldTz_ = tz, hadTz_ = true;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~SessionUploadWorld() {
    if (hadTz_) ::setenv("TZ", oldTz_.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

  SessionLogController::Services services() {
    SessionLogController::Services s;
    s.clock = clock.get();
    s.upload = std::make_shared<FakeAuxiliaryUpload>([this](const AuxiliaryUploadRequest& r) { return upload(r); });
    s.accountDetails = std::make_shared<FakeAccountDetails>(0, std::map<std::string, std::string>{{"alice", "8443"}});
    s.threads = std::make_shared<InlineThreads>();  // the upload runs inline
    return s;
  }

  AuxiliaryUploadResult upload(const AuxiliaryUploadRequest& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    std::ifstream in(r.listFile);
    std::stringstream list;
    list << in.rdbuf();
    lists.push_back(list.str());
    staged.emplace_back();
    std::string line;
    std::istringstream lines(lists.back());
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      std::ifstream file(r.sourceFolder + line.substr(1));
      std::stringstream text;
      text << file.rdbuf();
      staged.back().push_back(line);
      if (!fault.empty()) continue;
      const auto to = std::filesystem::path(root.at("server")) / r.serverPath.substr(1) / line.substr(1);
      std::filesystem::create_directories(to.parent_path());
      std::ofstream(to) << text.str();
    }
    if (!fault.empty()) return {-1, fault};
    return {0, ""};
  }

  std::string server(const std::string& relative) const { return root.readFile("server/" + relative); }

  TempRoot root;
  std::shared_ptr<VirtualClock> clock;
  std::mutex mu;
  std::string fault;  // the engine's error text; empty: success
  std::vector<AuxiliaryUploadRequest> requests;
  std::vector<std::string> lists;
  std::vector<std::vector<std::string>> staged;

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

}  // namespace tarsel::test
