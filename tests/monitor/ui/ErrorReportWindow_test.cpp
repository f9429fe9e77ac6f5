// The problem report dialog on the offscreen platform, opened from the status
// menu over the real monitor core: its fields as the report fills them, a
// PNG for a person to look at, Cancel that closes without sending, and the
// help button that opens the web site's page on error reports.
#include "monitor/ui/report/ErrorReportWindow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "foundation/keys/MVLocalizedString.h"
#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel::monitor::uitest {
namespace {

TEST(ErrorReportWindow, OpensFilledCancelsAndOpensItsHelpPage) {
  WindowsHarness h;
  h.writeLoginDetails();
  h.startWithWindows();
  h.controller->menuAction(MenuTag::kErrorReport);
  ErrorReportWindow* w = h.windows.errorReportWindow();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->isVisible());
  const std::string fullName = MVLocalizedString("ApplicationFullName");
  EXPECT_EQ(w->userNameLabel()->text().toStdString(), fullName + " username");
  EXPECT_EQ(w->userNameField()->text().toStdString(), test::kAccount);
  EXPECT_EQ(w->subjectField()->text().toStdString(), fullName + " user feedback");
  EXPECT_TRUE(w->emailField()->text().isEmpty());
  EXPECT_FALSE(w->progress()->isVisible());
  EXPECT_TRUE(w->sendButton()->isEnabled());
  ASSERT_TRUE(w->cancelButton()->isVisible());
  ASSERT_TRUE(w->helpButton()->isVisible());
  w->emailField()->setText(QStringLiteral("alice@example.com"));
  w->subjectField()->setText(QStringLiteral("Restores hang at 99 %"));
  w->messageArea()->setPlainText(QStringLiteral("The restore of my photos stops near the end."));
  save(*w, "error-report.png");

  w->helpButton()->click();
  ASSERT_EQ(h.opened.size(), 1u);
  EXPECT_NE(h.opened[0].find("/help/Mac/send_error_report.htm"), std::string::npos) << h.opened[0];

  w->cancelButton()->click();
  EXPECT_FALSE(w->isVisible());
  // Opened again, the dialog starts empty.
  h.controller->menuAction(MenuTag::kErrorReport);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(w->emailField()->text().isEmpty());
  EXPECT_EQ(w->subjectField()->text().toStdString(), fullName + " user feedback");
}

}  // namespace
}  // namespace tarsel::monitor::uitest
