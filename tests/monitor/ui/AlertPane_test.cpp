// The alert panel: button geometry and line counts, placement over the
// desktop application's stored frame, answers of both layouts by clicks
// queued on the real panel, the non-blocking form, and a modal panel opened
// while another one waits.
#include "monitor/ui/controls/AlertPaneWindowController.h"
#include "monitor/ui/controls/views/DesktopWindowFrame.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "tests/monitor/ui/WindowsHarness.h"

namespace tarsel {
namespace {

using Panel = AlertPaneWindowController;

// Right edges of the buttons before any title is set: default, alternate, other.
constexpr int kRight[] = {Panel::kWidth - 20, Panel::kWidth - 20 - 84 - 8, Panel::kWidth - 20 - 2 * (84 + 8)};

// One past the last pixel, unlike QRect::right(), which is one less. The values in kRight are
// counted the same way.
int rightEdge(const QPushButton* b) { return b->x() + b->width(); }

// Points the desktop preferences at this root while the object lives. The destructor's body runs
// before root is destroyed, so the setting is withdrawn while the folder still exists. No file
// exists until frame() is called.
struct Prefs {
  tarsel::test::TempRoot root;
  Prefs() { setDesktopPreferencesFile(root.at("DesktopApplication.plist")); }
  ~Prefs() { setDesktopPreferencesFile(""); }
  // Replaces the whole file each time. The text goes into the XML unescaped, so it must hold no
  // markup characters.
  void frame(const std::string& text) {
    root.writeFile("DesktopApplication.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>NSWindow Frame MainWindow</key><string>" +
                       text + "</string></dict></plist>");
  }
};

// Clicks `button` of the most recent panel once the loop runs.
void clickLater(QPushButton* (Panel::*button)() const) {
  // Must be called before the blocking display call, whose own event loop fires the timer. The
  // most recent panel is looked up when the timer fires, not when it is set.
  QTimer::singleShot(0, [button] { (Panel::mostRecent()->*button)()->click(); });
}

TEST(AlertPane, ButtonsFitLongTitlesKeepingTheirRightEdges) {
  // Widgets need a running QApplication, so this comes before the first panel in each test.
  test::qtApp();
  struct Case {
    std::optional<QString> ok, cancel, other;
  };
  const Case cases[] = {
      {QStringLiteral("OK"), std::nullopt, std::nullopt},
      {QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt},
      {QStringLiteral("Upgrade now to the larger plan"), QStringLiteral("Cancel"), QStringLiteral("?")},
      {QStringLiteral("Continue"), QStringLiteral("Not now, remind me later"), QStringLiteral("Help")},
      {QStringLiteral("Stop!"), QStringLiteral("Later"), QStringLiteral("Do not ask again")},
  };
  for (const auto& c : cases) {
    Panel panel(c.ok, c.cancel, c.other);
    SCOPED_TRACE(c.ok->toStdString());
    // The width gained so far by the buttons further right. Untouched, the second button ends at
    // kWidth - 112; if the first grew from 84 to 200, the second must end 116 further left.
    int shift = 0;
    int index = 0;
    // The third button is fitted to its title at any length, so even "?" gets its own width. The
    // other two stay at 84 until the title has kSizeToFitFrom characters.
    for (auto [button, title, alwaysFit] : {std::tuple{panel.okButton(), c.ok, false},
                                            std::tuple{panel.cancelButton(), c.cancel, false},
                                            std::tuple{panel.otherButton(), c.other, true}}) {
      // A button without a title is hidden and adds nothing to the shift, but its index still
      // counts so that the next one is held against its own edge.
      if (!title) {
        EXPECT_TRUE(button->isHidden());
        ++index;
        continue;
      }
      EXPECT_EQ(button->text(), *title);
      const bool fits = alwaysFit || title->size() >= Panel::kSizeToFitFrom;
      EXPECT_EQ(button->width(), fits ? button->sizeHint().width() : 84);
      EXPECT_EQ(rightEdge(button), kRight[index] - shift) << "its right edge, less the growth on its right";
      shift += button->width() - 84;
      ++index;
    }
  }
}

TEST(AlertPane, LinesGrowTheMessageAndThePanel) {
  test::qtApp();
  const std::pair<QString, long> counts[] = {
      {QString(), 1},
      {QString(70, QLatin1Char('a')), 1},
      {QString(71, QLatin1Char('a')), 2},
      {QString(141, QLatin1Char('a')), 3},
      {QStringLiteral("a\n\nb"), 3},
      {QStringLiteral("x\n"), 2},
      {QString(70, QChar(0x00e9)) + QStringLiteral("\n") + QString(75, QLatin1Char('b')), 3},
  };
  // A line holds 70 characters: 70 give one, 71 two, 141 three. Line breaks count even when
  // nothing follows them. The last text has 70 accented letters, 140 bytes in UTF-8, and still
  // counts as one line plus two, so characters are counted and not bytes.
  for (const auto& [text, lines] : counts) EXPECT_EQ(Panel::calculateTotalLinesFromText(text), lines) << text.size();

  struct Case {
    QString message;
    // One line is 17 high and each further one adds 18 to the message and the panel alike: four
    // lines give 17 + 54 = 71.
    int panelHeight, messageHeight;
    // Up to two lines the message is centred on the icon; from three on their tops are level.
    bool topsMeet;
  };
  const Case cases[] = {
      {QStringLiteral("Short."), Panel::kHeight, 17, false},
      {QString(71, QLatin1Char('m')), Panel::kHeight + 18, 35, false},
      {QString(150, QLatin1Char('m')), Panel::kHeight + 36, 53, true},
      {QStringLiteral("1\n2\n3\n4"), Panel::kHeight + 54, 71, true},
  };
  for (const auto& c : cases) {
    Panel panel(QStringLiteral("OK"), std::nullopt, std::nullopt);
    clickLater(&Panel::okButton);
    EXPECT_EQ(panel.displayMessage(c.message, QStringLiteral("Tarsel Backup"), true), 1);
    EXPECT_EQ(panel.height(), c.panelHeight);
    const QRect icon = panel.imageView()->geometry();
    const QRect message = panel.messageField()->geometry();
    EXPECT_EQ(message.height(), c.messageHeight);
    if (c.topsMeet) EXPECT_EQ(message.top(), icon.top());
    else EXPECT_EQ(message.center().y(), icon.center().y());
    // QRect::bottom() is the last row inside the button, so height - 17 leaves 16 pixels free
    // below it.
    EXPECT_EQ(panel.okButton()->geometry().bottom(), panel.height() - 17) << "buttons stay at the bottom";
    EXPECT_GT(message.top(), panel.titleField()->geometry().bottom()) << "below the title";
  }
}

TEST(AlertPane, OpensOverTheStoredMainWindowElseOnTheScreen) {
  test::qtApp();
  Prefs prefs;
  Panel panel(QStringLiteral("OK"), std::nullopt, std::nullopt);
  EXPECT_EQ(panel.centerToMainScreen(), std::nullopt) << "no file";
  prefs.frame("100 200 800 600");
  // The frame reads as x, y, width, height. Its centre is (500, 500), and the panel is centred on
  // that point.
  EXPECT_EQ(panel.centerToMainScreen(), QPoint(100 + 400 - Panel::kWidth / 2, 200 + 300 - Panel::kHeight / 2));
  // Too few numbers, words and a value too large for a double all count as no stored frame.
  for (const char* bad : {"100 200 800", "a b c d", "", "1e400 0 10 10"}) {
    prefs.frame(bad);
    EXPECT_EQ(panel.centerToMainScreen(), std::nullopt) << bad;
  }
  // Text after the fourth number does not spoil the frame. This time displayMessage does the
  // placing, without a call to centerToMainScreen.
  prefs.frame("100 200 800 600 extra");
  clickLater(&Panel::okButton);
  panel.displayMessage(QStringLiteral("Placed."), QStringLiteral("Tarsel Backup"), true);
  EXPECT_EQ(panel.pos(), QPoint(100 + 400 - Panel::kWidth / 2, 200 + 300 - Panel::kHeight / 2));
}

TEST(AlertPane, BothLayoutsAnswerTheirButtons) {
  test::qtApp();
  struct Case {
    bool reverse;
    QPushButton* (Panel::*button)() const;
    // The reverse layout swaps the answers of the first two buttons: okButton gives 0 and
    // cancelButton 1. It has no third button, hence no such case.
    long answer;
  };
  const Case cases[] = {
      {false, &Panel::okButton, 1},      {false, &Panel::cancelButton, 0},
      {false, &Panel::otherButton, -1},  {true, &Panel::okButton, 0},
      {true, &Panel::cancelButton, 1},
  };
  for (const auto& c : cases) {
    // makeReverse returns a plain pointer that the caller owns, so both kinds end up in the
    // unique_ptr.
    std::unique_ptr<Panel> panel(
        c.reverse ? Panel::makeReverse(QStringLiteral("Delete"), QStringLiteral("Keep"))
                  : new Panel(QStringLiteral("Yes"), QStringLiteral("No"), QStringLiteral("Details...")));
    clickLater(c.button);
    const long answer = c.reverse ? panel->displayReverseAlertMessage(QStringLiteral("Remove it?"), QStringLiteral("T"), true)
                                  : panel->displayMessage(QStringLiteral("Save it?"), QStringLiteral("T"), true);
    EXPECT_EQ(answer, c.answer) << c.reverse;
    EXPECT_FALSE(panel->isVisible()) << "ordered out after the answer";
  }
  std::unique_ptr<Panel> single(Panel::makeReverse(QStringLiteral("Close"), std::nullopt));
  EXPECT_TRUE(single->cancelButton()->isHidden());
}

TEST(AlertPane, WithoutBlockingAnswersAtOnceAndCallsBackOnTheClick) {
  test::qtApp();
  std::vector<long> heard;
  Panel panel(QStringLiteral("OK"), QStringLiteral("Cancel"), std::nullopt, [&](long a) { heard.push_back(a); });
  // Here -1 only means that there is no answer yet, although a blocking call returns the same
  // number for the third button. The real answer arrives through the callback.
  EXPECT_EQ(panel.displayMessage(QStringLiteral("Working on it."), QStringLiteral("T"), false), -1);
  EXPECT_FALSE(panel.isVisible()) << "shown from the loop";
  // Lets the event loop run, without which the panel would never be shown.
  QTest::qWait(20);
  ASSERT_TRUE(panel.isVisible());
  panel.cancelButton()->click();
  EXPECT_EQ(heard, std::vector<long>{0});
  EXPECT_FALSE(panel.isVisible());
}

TEST(AlertPane, ANewModalPanelEndsTheOpenOneWhichAnswersZero) {
  test::qtApp();
  Panel first(QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt);
  // No button answers 99, so a 1 later on can only come from the inner panel.
  long second = 99;
  bool firstHidden = false;
  QTimer::singleShot(0, [&] {
    Panel inner(QStringLiteral("OK"), std::nullopt, std::nullopt);
    // Checked before the inner panel is displayed: constructing it is enough to hide the first one
    // and become the most recent.
    firstHidden = !first.isVisible();
    EXPECT_EQ(Panel::mostRecent(), &inner);
    clickLater(&Panel::okButton);
    second = inner.displayMessage(QStringLiteral("Second question."), QStringLiteral("T"), true);
  });
  // The timer fires inside this call's loop, so the inner question runs nested within it. Once
  // that is answered, this call returns 0, the same value as a press on its cancel button.
  const long answer = first.displayMessage(QStringLiteral("First question."), QStringLiteral("T"), true);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(answer, 0) << "none of its buttons was pressed";
  EXPECT_TRUE(firstHidden) << "a new panel orders the earlier one out";
}

TEST(AlertPane, RichMessagesCountTheTextTheReaderSees) {
  test::qtApp();
  Panel panel(QStringLiteral("OK"), std::nullopt, std::nullopt);
  // With its markup the text is 186 characters, which would count as three lines. The reader sees
  // 31, so the panel must keep its one-line height.
  const QString link = QStringLiteral("<a href=\"https://example.com/") + QString(120, QLatin1Char('x')) +
                       QStringLiteral("\">Open the guide</a> to allow access.");
  clickLater(&Panel::okButton);
  EXPECT_EQ(panel.showMessage(link, QStringLiteral("T"), true), 1);
  EXPECT_EQ(panel.height(), Panel::kHeight) << "one visible line, however long the address";
  EXPECT_TRUE(panel.messageField()->textInteractionFlags() & Qt::LinksAccessibleByMouse);
  EXPECT_EQ(panel.messageField()->font().family(), QStringLiteral("Helvetica"));
}

TEST(AlertPane, TheMonitorsQuestionsUseIt) {
  test::qtApp();
  monitor::MonitorWindows windows;
  // Both answers go through alert and confirm, which turn the panel's first button into true and
  // its second into false.
  for (auto [button, agreed] : {std::pair{&Panel::okButton, true}, std::pair{&Panel::cancelButton, false}}) {
    QStringList titles;
    // The init-capture copies the structured binding, which a C++17 lambda cannot capture by name.
    // Holding titles by reference works because alert blocks until the timer has run.
    QTimer::singleShot(0, [&titles, button = button] {
      Panel* panel = Panel::mostRecent();
      titles << panel->okButton()->text() << panel->cancelButton()->text() << panel->messageField()->text();
      (panel->*button)()->click();
    });
    EXPECT_EQ(windows.alert("T", "Your quota is full.", "Upgrade", "Later"), agreed);
    EXPECT_EQ(titles, (QStringList{"Upgrade", "Later", "Your quota is full."}));
    // A timer fires once and each question opens a panel of its own, so confirm needs a second
    // one.
    QTimer::singleShot(0, [button = button] { (Panel::mostRecent()->*button)()->click(); });
    EXPECT_EQ(windows.confirm("Sign out?"), agreed);
  }
}

TEST(AlertPane, Screens) {
  test::qtApp();
  Panel panel(QStringLiteral("Yes"), QStringLiteral("No"), std::nullopt);
  // The picture has to be taken from inside the loop while the panel is open; the click then ends
  // the blocking call below.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(panel.grab().save(QString::fromStdString(monitor::uitest::screenPath("monitor-alert-panel.png")), "PNG"));
    panel.okButton()->click();
  });
  // Makes three lines: the first sentence, then 82 characters that need two, so the picture shows
  // the grown panel.
  panel.displayMessage(QStringLiteral("Do you want to save the changes?\nThe schedule of this computer's backup "
                                      "set changes for every account that uses it."),
                       QStringLiteral("Tarsel Backup"), true);
  std::unique_ptr<Panel> reverse(Panel::makeReverse(QStringLiteral("Remove job"), QStringLiteral("Keep")));
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(
        reverse->grab().save(QString::fromStdString(monitor::uitest::screenPath("monitor-alert-reverse.png")), "PNG"));
    reverse->cancelButton()->click();
  });
  // In the reverse layout cancelButton answers 1.
  EXPECT_EQ(reverse->displayReverseAlertMessage(QStringLiteral("Remove the job?"), QStringLiteral("Tarsel Backup"), true), 1);
}

}  // namespace
}  // namespace tarsel
