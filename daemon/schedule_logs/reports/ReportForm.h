#pragma once
// ReportForm: the form requests of the reports (the dashboard summary, the
// e-mail notification) to the account server of the web-service
// configuration: the proxy check first, then a POST whose every value is
// percent-encoded, through the proxy of the proxy settings with its
// credentials when the settings allow them.
//
// Blocks the calling thread until the reply or the failure; any thread.

#include <optional>
#include <string>

#include "foundation/http/HttpRequest.h"

namespace tarsel {

struct ReportFormOutcome {
  bool proxyRefused = false;      // the proxy check failed: nothing was sent
  std::optional<std::string> body;  // the reply, when one came
  std::string error;              // the failure's description, when none came
};

ReportFormOutcome postReportForm(const std::string& path, const FormFields& fields);

// The form request as a report sends it.
class ReportFormService {
 public:
  virtual ~ReportFormService() = default;
  virtual ReportFormOutcome post(const std::string& path, const FormFields& fields) = 0;
};

// The program's: postReportForm, to the maker's web host through the proxy
// settings.
class PostedReportForm final : public ReportFormService {
 public:
  ReportFormOutcome post(const std::string& path, const FormFields& fields) override {
    return postReportForm(path, fields);
  }
};

}  // namespace tarsel
