#pragma once
// Day files for the log viewer's tests, written with the daemon's own writer
// (foundation/logs DayRecordFile) into a temporary root's home folder.

#include <filesystem>
#include <string>

#include "foundation/logs/DayFileAccess.h"
#include "foundation/logs/DayRecordFile.h"
#include "monitor/core/logs/LogManager.h"
#include "tests/monitor/core/schedule/ScheduleFixtures.h"
#include "tests/support/TempRoot.h"

namespace tarsel::monitor::test {

struct LogHome {
  tarsel::test::TempRoot root;
  std::string home = root.at("home/alice");
  std::string sessionLogs = home + "/.local/share/tarsel/SessionLogsNew";
  std::string store = LogManager::currentStorePath(home);

  LogHome() {
    std::filesystem::create_directories(store);
    std::filesystem::create_directories(sessionLogs + "/Backup");
  }

  // A record as the daemon writes it after an operation ("MM-dd-yyyy HH:mm:ss").
  DayRecord record(const std::string& datetime, const std::string& optype = "1",
                   const std::string& logName = "") const {
    DayRecord r;
    r.uname = "alice";
    r.status = "Success";
    r.duration = "00:00:05";
    r.content = "Ref : Username - alice!!!Backup <done> & ]]> kept!!!";
    r.lpath = "NO File";
    r.datetime = datetime;
    r.files = "3";
    r.filesinsync = "1";
    r.optype = optype;
    std::string name = datetime;
    for (char& c : name)
      if (c == ' ' || c == ':') c = '-';
    r.logfile = sessionLogs + "/Backup/" + (logName.empty() ? name : logName);
    r.logname = datetime.substr(0, 10) + (optype == "7" ? "_cdp" : optype == "12" ? "_sync" : "");
    r.size = "2048";
    r.alert = "Disk <almost> full";
    r.mpc = "Alice's PC";
    r.backedupfiles = "3";
    return r;
  }
  // Appends through the daemon's writer to "<store>/<key>.xml".
  void append(const std::string& key, const DayRecord& r) const {
    const auto s = DayRecordFile::appendRecordText(OwnRightsDayFiles(), store + "/" + key + ".xml",
                                                   DayRecordFile::recordText(r), false);
    if (!s.isOk()) throw std::runtime_error(s.message());
  }
  std::string dayFile(const std::string& key) const { return root.readFile(store.substr(root.path().size()) + "/" + key + ".xml"); }
};

}  // namespace tarsel::monitor::test
