// The formatter, link text, title-colour button and level indicator.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

#include "monitor/ui/controls/Hyperlink.h"
#include "monitor/ui/controls/MultipleMacTextFieldFormatter.h"
#include "monitor/ui/controls/TSCenterButtonCellText.h"
#include "monitor/ui/controls/views/TSLevelIndicator.h"
#include "tests/monitor/ui/QtTestApp.h"

namespace tarsel {
namespace {

// The limit counts UTF-16 units, not characters: 62 letters plus one two-unit character make 64
// and pass, while 63 plus the same character make 65 and fail.
TEST(MultipleMacTextFieldFormatter, AcceptsUpTo64Utf16Units) {
  MultipleMacTextFieldFormatter formatter;
  struct Case {
    const char* name;
    QString text;
    QValidator::State expected;
  } cases[] = {
      {"empty", QString(), QValidator::Acceptable},
      {"64 characters", QString(64, QLatin1Char('a')), QValidator::Acceptable},
      {"65 characters", QString(65, QLatin1Char('a')), QValidator::Invalid},
      {"62 characters and a character outside the BMP (two units)",
       QString(62, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80"), QValidator::Acceptable},
      {"63 characters and a character outside the BMP",
       QString(63, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80"), QValidator::Invalid},
  };
  // validate() takes the text and the cursor position by non-const reference, hence the non-const
  // case and the local variable.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int position = 0;
    EXPECT_EQ(formatter.validate(c.text, position), c.expected);
  }
}

TEST(MultipleMacTextFieldFormatter, SixtyFifthTypedCharacterIsRefused) {
  test::qtApp();
  QLineEdit field;
  MultipleMacTextFieldFormatter formatter;
  field.setValidator(&formatter);
  // 63 characters leave room for exactly one more: B brings the field to 64, and C would make 65,
  // which the validator calls Invalid, so the line edit drops it.
  field.setText(QString(63, QLatin1Char('a')));
  field.setCursorPosition(63);
  QTest::keyClick(&field, Qt::Key_B);
  EXPECT_EQ(field.text().size(), 64);
  QTest::keyClick(&field, Qt::Key_C);
  EXPECT_EQ(field.text(), QString(63, QLatin1Char('a')) + QLatin1Char('b'));
}

TEST(MultipleMacTextFieldFormatter, LongPasteIsRefusedWhole) {
  test::qtApp();
  QLineEdit field;
  MultipleMacTextFieldFormatter formatter;
  field.setValidator(&formatter);
  field.setText(QStringLiteral("abc"));
  field.setCursorPosition(3);

  // The text must be refused as a whole rather than cut to the 61 characters that would still fit.
  field.insert(QString(62, QLatin1Char('x')));  // would make 65
  EXPECT_EQ(field.text(), QStringLiteral("abc"));

  QApplication::clipboard()->setText(QString(200, QLatin1Char('y')));
  field.paste();
  EXPECT_EQ(field.text(), QStringLiteral("abc"));
  // A short paste after the refusals shows that the field still accepts input. It leaves 5
  // characters, so the 59 inserted below reach 64 exactly.
  QApplication::clipboard()->setText(QStringLiteral("zz"));
  field.paste();
  EXPECT_EQ(field.text(), QStringLiteral("abczz"));

  field.insert(QString(59, QLatin1Char('x')));  // exactly 64
  EXPECT_EQ(field.text().size(), 64);
}

// The anchors of a rich text as (text, href, colour) runs.
struct LinkRun {
  QString text;
  // Empty for a run that is not a link.
  QString href;
  QColor colour;
};

// Lets Qt parse the rich text and collects its fragments. A fragment is a stretch of text with one
// character format, so a single run means that the link and colour are the same over the whole
// text.
std::vector<LinkRun> runsOf(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  std::vector<LinkRun> runs;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const QTextCharFormat format = fragment.charFormat();
      runs.push_back({fragment.text(), format.isAnchor() ? format.anchorHref() : QString(),
                      format.foreground().color()});
    }
  }
  return runs;
}

// Parsing turns entities back into characters and drops real tags, so the result equals the source
// text only if its markup was escaped.
QString plainTextOf(const QString& html) {
  QTextDocument document;
  document.setHtml(html);
  return document.toPlainText();
}

TEST(Hyperlink, WholeTextIsOneBlueLink) {
  const QString text = QStringLiteral("Contact support to re-activate your account.");
  const QUrl url(QStringLiteral("https://www.example.test/tarsel/static/reactivationRequest?user=ann"));
  const std::vector<LinkRun> runs = runsOf(hyperlinkFromString(text, url));
  // One run with the full text shows that nothing lies outside the link. The check is fatal
  // because the lines below index into the vector.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].text, text);
  EXPECT_EQ(runs[0].href, url.toString(QUrl::FullyEncoded));
  EXPECT_EQ(runs[0].colour, QColor(Qt::blue));
}

TEST(Hyperlink, MarkupInTheTextShowsAsText) {
  const QString text = QStringLiteral("<b>Tom & Jerry</b> <a href=\"https://evil.test\">x</a>");
  const QString html = hyperlinkFromString(text, QUrl(QStringLiteral("https://good.test/")));
  // Unescaped, the tags would vanish from the plain text. This also shows that there is text to go
  // through in the loop below, where the address inside the text must not become a link target.
  EXPECT_EQ(plainTextOf(html), text);
  for (const LinkRun& run : runsOf(html)) EXPECT_EQ(run.href, QStringLiteral("https://good.test/"));
}

// An address whose scheme is not in the list loses its link but not its text: each case must give
// one run reading "Open", and only `href` differs. A relative address has no scheme, so it cannot
// match.
TEST(Hyperlink, LinkTargetsOnlyOfAllowedSchemes) {
  struct Case {
    const char* name;
    QString url;
    QStringList allowed;
    bool linked;
  } cases[] = {
      {"https by default", "https://a.test/", {"https"}, true},
      {"script scheme", "javascript:alert(1)", {"https"}, false},
      {"file scheme", "file:///etc/passwd", {"https"}, false},
      {"relative address", "/tarsel/static", {"https"}, false},
      {"scheme compared without case", "HTTPS://a.test/", {"https"}, true},
      {"mail when the caller allows it", "mailto:help@a.test", {"mailto"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LinkRun> runs = runsOf(hyperlinkFromString(QStringLiteral("Open"), QUrl(c.url), c.allowed));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].text, QStringLiteral("Open"));
    EXPECT_EQ(!runs[0].href.isEmpty(), c.linked);
  }
}

TEST(Hyperlink, QuoteInTheAddressStaysInsideTheLink) {
  // A raw quote would end the href attribute early and turn the rest into further attributes.
  // Encoded as %22 it remains part of the address.
  const QUrl url(QStringLiteral("https://a.test/x\"onmouseover=\"alert(1)"));
  const std::vector<LinkRun> runs = runsOf(hyperlinkFromString(QStringLiteral("Open"), url));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].href.startsWith(QStringLiteral("https://a.test/x%22onmouseover")));
}

// A valid address does not matter here: without text there must be no empty anchor either.
TEST(Hyperlink, EmptyTextGivesEmptyText) {
  EXPECT_TRUE(hyperlinkFromString(QString(), QUrl(QStringLiteral("https://a.test/"))).isEmpty());
}

int redPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Counts only strongly red pixels: (255, 0, 0) passes, while a blended glyph edge such as
      // (220, 120, 120) does not.
      if (c.red() > 150 && c.green() < 90 && c.blue() < 90) ++count;
    }
  }
  return count;
}

TEST(TSCenterButtonCellText, DisabledButtonKeepsItsTitleColours) {
  test::qtApp();
  QPalette palette = QApplication::palette();
  // Red is set for the active and inactive groups but not for the disabled one. A disabled button
  // that draws with the disabled colours therefore shows no red.
  palette.setColor(QPalette::Active, QPalette::ButtonText, Qt::red);
  palette.setColor(QPalette::Inactive, QPalette::ButtonText, Qt::red);

  QPushButton plain(QStringLiteral("Upgrade Now"));
  TSCenterButtonCellText button(QStringLiteral("Upgrade Now"));
  // The cast gives both list entries the same pointer type, without which the initializer list has
  // no common type.
  for (QPushButton* b : {&plain, static_cast<QPushButton*>(&button)}) {
    b->resize(160, 32);
    b->setPalette(palette);
    b->setEnabled(false);
  }
  // The style dims a plain button's title; this one keeps its red.
  EXPECT_EQ(redPixels(test::grabImage(&plain)), 0);
  // How many pixels a title covers depends on the font and its smoothing, so only a low threshold
  // is set.
  EXPECT_GT(redPixels(test::grabImage(&button)), 10);
}

// The bar's level is held within 0 to 100, while the text and percentage() keep the number as
// given: 150 fills the bar at 100 but reads "150 %", and -3 leaves it at 0 but reads "-3 %".
TEST(TSLevelIndicator, ShowsThePercentageAsLevelAndText) {
  test::qtApp();
  struct Case {
    qint64 percentage;
    int level;
    const char* text;
  } cases[] = {{0, 0, "0 %"}, {42, 42, "42 %"}, {100, 100, "100 %"}, {150, 100, "150 %"}, {-3, 0, "-3 %"}};
  // One indicator serves all cases, so each call must fully replace the previous state; the last
  // step goes from a full bar to an empty one.
  TSLevelIndicator indicator;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    indicator.setPercentage(c.percentage);
    EXPECT_EQ(indicator.value(), c.level);
    EXPECT_EQ(indicator.text(), QString::fromLatin1(c.text));
    EXPECT_EQ(indicator.percentage(), c.percentage);
  }
}

}  // namespace
}  // namespace tarsel
