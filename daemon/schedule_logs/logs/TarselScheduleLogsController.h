#pragma once
// TarselScheduleLogsController: what a scheduled job's end (or the scheduler's
// report about a job it did not run) tells the people concerned: a desktop
// notification to the monitor of the job's profile ("ShowDesktopNotification")
// and an e-mail report to the addresses of the user's notification settings
// (POST "/cgi-bin/Notify_email_tarsel"), both subject to the user's settings
// and to the account administrator's block; a cancelled account gets at most
// five e-mails. Also the lookup of the next scheduled item.
//
// Made by an operation's logs controller for one notification, filled with
// that operation's records, used on that thread (the e-mail request blocks
// it) and dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "daemon/core/services/MonitorMessageService.h"
#include "daemon/operations/progress/TarselCoreOperationStatsModel.h"
#include "daemon/operations/controllers/TarselOperationDataModel.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "daemon/schedule_logs/logs/LogsServices.h"
#include "daemon/schedule_logs/reports/ReportForm.h"
#include "daemon/schedule_logs/logs/TarselLogsDataModel.h"
#include "foundation/platform_api/Accounts.h"
#include "foundation/platform_api/ConsoleUser.h"
#include "foundation/runtime/Clock.h"
#include "foundation/schedule/TarselScheduleItem.h"
#include "foundation/users/TarselUserData.h"
#include "foundation/values/Value.h"

namespace tarsel {

class TarselScheduleLogsController {
 public:
  struct Services {
    Clock* clock = nullptr;  // required
    std::shared_ptr<const Accounts> accounts;
    std::shared_ptr<const ConsoleUser> consoleUser;  // none: nobody at the screen
    // This computer's name for the mail (currentMachineName) and the console
    // user's clock; none: no name, the 12-hour clock.
    std::shared_ptr<const ComputerFactsService> computer;
    // To one profile's monitor (tag 100); none: nothing shown.
    std::shared_ptr<MonitorMessageService> monitors;
    // The daemon's resource folder with its "<language>.lproj" tables; empty: texts as they are.
    std::string resourceFolder;
    // The form request (the program's is PostedReportForm); none: no form
    // is sent, traced.
    std::shared_ptr<ReportFormService> forms;
  };

  explicit TarselScheduleLogsController(Services services);

  // The records of the operation (set before each use).
  TarselUserData userObject;
  TarselCoreOperationStatsModel operationStatsModel;
  std::shared_ptr<const TarselOperationDataModel> opDataModel;
  std::optional<TarselOperationErrorDataModel> errorDataModel;
  TarselLogsDataModel* logsDataModel = nullptr;  // the owner's record; scheduleEmailLogString is written

  void createFilesAndDataForSchedulerNotificationWithCurrentOperationData();
  void showScheduleLogs(const std::optional<std::string>& message, bool withDetails, bool allowEmail);

  void showDesktopNotificationWithErrorMsg(const std::optional<std::string>& message, bool withDetails);
  bool shouldShowDesktopNotification();
  bool checkForDisplayDesktopNotificationForEnterpriseAccount();
  bool checkForDesktopNotificationState();
  bool isConsoleUserNameNIL() const;
  Value constructDetailsforDesktopNotificationWindowForUser(const std::string& user) const;
  static Value getQuotaDetailsForUser(const std::string& user);
  static std::int32_t isBusinessUser(const std::string& user);
  std::optional<Value> notificationDetailsForUser(const std::string& user) const;
  std::optional<TarselScheduleItem> nextScheduledItem() const;
  std::string scheduleTimeString(const TarselScheduleItem& item) const;

  void checkForCancelledAccount();
  void checkForEmailNotification();
  void sendEmailNotification(std::string& recipients);
  FormFields getEmailString(std::string& recipients) const;
  std::string getEmailSubjectString() const;
  std::string getContentStrForEmail() const;
  static std::string replaceSpecialCharacters(std::string text);
  std::string loadLanguageString(const std::string& key) const;
  bool shouldSendEmailNotificationForCancelledAccount();
  bool shouldConsiderCancelledAccount();

  // The next scheduled item of a schedule file (also the daemon controller's
  // answer to remote management): the nearest whole minute, archive order on
  // a tie, never the immediate one-time item.
  static std::optional<TarselScheduleItem> nextScheduledItemInFile(const std::string& path, Clock::WallTime now);
  // The soonest repeating item of `items` (of `account` only, unless empty).
  static std::optional<TarselScheduleItem> nextScheduledItemOf(const std::vector<TarselScheduleItem>& items,
                                                               Clock::WallTime now, const std::string& account);

 private:
  struct Keys {
    const char* desktop = nullptr;
    const char* mode = nullptr;
    const char* email = nullptr;
    const char* recipients = nullptr;
  };
  Keys keysForDetailedType() const;
  std::string profileHome() const;
  std::string userName() const { return userObject.userName(); }
  std::string escapedUser() const;
  void interactiveTrace(const std::string& text) const;
  std::int32_t operationType() const { return opDataModel ? opDataModel->operationType() : 0; }
  std::int32_t startType() const { return opDataModel ? std::int32_t{opDataModel->operationStartType()} : 0; }

  Services services_;
  Clock& clock_;
  TarselLogsDataModel emptyLogs_;
};

}  // namespace tarsel
