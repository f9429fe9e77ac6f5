// The problem report's shared parts: the subject's ticket rule, a form whose
// values cannot add or cut a field, and log sections holding at most the last
// 13,312 characters of each log.
#include "foundation/http/ErrorReportForm.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/keys/MVLocalizedString.h"

namespace tarsel {
namespace {

TEST(ErrorReportForm, SubjectCarriesAnyTicketButTheEmptyOne) {
  const std::string name = MVLocalizedString("ApplicationFullName");
  EXPECT_EQ(ErrorReportForm::subject(""), name + " Mac error report");
  EXPECT_EQ(ErrorReportForm::subject("  "), name + " Mac error report [#  ]");
  EXPECT_EQ(ErrorReportForm::subject("4711"), name + " Mac error report [#4711]");
}

TEST(ErrorReportForm, EveryFormValueIsPercentEncoded) {
  const std::string body = ErrorReportForm::formBody("s&t", "a=b&EMAIL=evil@x.com\n%", "me+you@x.com");
  EXPECT_EQ(body, "EMAIL=" + std::string("support%40tarsel.example") + "&SUBJECT=s%26t" +
                      "&CONTENT=a%3Db%26EMAIL%3Devil%40x.com%0A%25&user_email=me%2Byou%40x.com");
}

TEST(ErrorReportForm, LogSectionsHoldTheLast13312Characters) {
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {std::string(13312, 'a'), std::string(13312, 'a')},
      {"b" + std::string(13312, 'a'), std::string(13312, 'a')},
      {"", ""},
      {"\xff\xfe not UTF-8", ""},
  };
  for (const Case& c : cases) {
    const std::string text = ErrorReportForm::logSectionsText(true, [&](const ErrorReportForm::LogSection& s) {
      return std::string(s.key) == "RemoteTraceFile" ? c.text : std::string();
    });
    const std::string header = "-------------- Remote Trace Log ----------\n";
    EXPECT_NE(text.find(header + "\n" + c.expected + "\n\n-------------- Interactive Session"), std::string::npos)
        << c.text.size();
  }
  // The web console's report begins with the enumeration trace, the dialog's with the session log.
  const auto console = ErrorReportForm::logSections(true), dialog = ErrorReportForm::logSections(false);
  ASSERT_EQ(console.size(), 11u);
  EXPECT_EQ(std::string(console[0].key), "DeduplicationTraceFilePath");
  EXPECT_EQ(std::string(dialog[0].key), "ScheduledBackupLog");
}

}  // namespace
}  // namespace tarsel
