/*
 * Builds three small frameless panels at fixed pixel positions and fills them from model
 * structures. Each constructor creates the widgets once; showMessage() or apply() then rewrites
 * their contents, so one panel can serve many notices. The message panel and the sync notice also
 * move and show themselves when filled, while the promotion window is just filled and must be
 * shown by its owner. Button handlers check that a callback is set before calling it, so callbacks
 * may be left empty.
 */
#include "monitor/ui/notification/NoticePanels.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>

#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/notification/StatusNotificationWindow.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Without a system frame there is no title bar to close or move a panel by, so each one has its
// own close button.
constexpr Qt::WindowFlags kPanelFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;

// Makes a top-left aligned label that its parent owns. The font is set in pixels because the
// frames are too; a size in points would change with the screen's resolution and might no longer
// fit.
QLabel* panelLabel(QWidget* parent, const char* name, const QRect& frame, QColor colour = QColor(64, 64, 64)) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setGeometry(frame);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QPalette palette = l->palette();
  palette.setColor(QPalette::WindowText, colour);
  l->setPalette(palette);
  QFont font = l->font();
  font.setPixelSize(11);
  l->setFont(font);
  return l;
}

// The icon is fitted inside the given box, not stretched to it: a square image asked for at 106 by
// 40 comes out as 40 by 40. The labels of the two notice panels centre it for that reason.
QPixmap applicationIcon(int w, int h) {
  return QPixmap::fromImage(imageNamed(QStringLiteral("ApplicationIcon")))
      .scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

// ---------------------------------------------------------------------------
// The message panel

DisplayWindow::DisplayWindow(QWidget* parent) : QWidget(parent, kPanelFlags) {
  setObjectName("displayWindow");
  // The window itself paints no background, so whatever the background view leaves unpainted, such
  // as the corners, shows the screen behind.
  setAttribute(Qt::WA_TranslucentBackground);
  // Showing a notice must not take the keyboard focus from the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(428, 264);
  const int w = 428;
  // Created first and as large as the window, so it lies below the widgets created after it.
  // Creating it later would cover them.
  background_ = new RoundedCornersView(this);
  background_->setGeometry(0, 0, w, 264);
  close_ = new QToolButton(this);
  close_->setObjectName("closeButton");
  close_->setText(QStringLiteral("\u2715"));
  close_->setAutoRaise(true);
  close_->setGeometry(6, 6, 17, 17);
  // This button hides the panel directly and no callback reports it, unlike those of the other two
  // panels.
  connect(close_, &QToolButton::clicked, this, &QWidget::hide);
  icon_ = new QLabel(this);
  icon_->setObjectName("appIcon");
  icon_->setPixmap(applicationIcon(106, 40));
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setGeometry(303, 8, 106, 40);
  sub_[0] = panelLabel(this, "subField1Title", {17, 52, 375, 14});
  message_ = panelLabel(this, "messageField", {17, 73, w - 34, 64});
  message_->setWordWrap(true);
  upgrade_ = new QPushButton(QStringLiteral("Upgrade"), this);
  upgrade_->setObjectName("upgradeButton");
  styleBrandButton(upgrade_);
  // Half of 428 less 37 puts the left edge at 177; with a width of 74 the right edge is at 251,
  // which leaves 177 on that side as well.
  upgrade_->setGeometry(w / 2 - 37, 106, 74, 20);
  // The rule is appended, so earlier rules in the style sheet stay and this one wins over them.
  // Padding or a minimum width would not fit a button of 74 by 20.
  upgrade_->setStyleSheet(upgrade_->styleSheet() + QStringLiteral("QPushButton { padding: 0; min-width: 0; }"));
  upgrade_->hide();
  connect(upgrade_, &QPushButton::clicked, this, [this] {
    if (onUpgrade) onUpgrade();
  });
  sub_[1] = panelLabel(this, "subField2Title", {17, 130, 375, 14});
  progress_ = new ProgressView(this);
  progress_->setObjectName("progressView");
  progress_->setGeometry(303, 132, 115, 12);
  line_ = new QWidget(this);
  line_->setObjectName("lineView");
  // A plain child widget does not fill itself from its palette unless this is set, and the line
  // would be invisible.
  line_->setAutoFillBackground(true);
  QPalette grey = line_->palette();
  grey.setColor(QPalette::Window, QColor(190, 190, 190));
  line_->setPalette(grey);
  line_->setGeometry(21, 155, 393, 1);
  nextJob_ = panelLabel(this, "nextJobField", {17, 165, 375, 18});
  nextJob_->setText(QStringLiteral("Next scheduled job details:"));
  title_ = panelLabel(this, "titleField", {17, 188, w - 34, 36});
  sub_[2] = panelLabel(this, "subField3Title", {17, 212, 475, 14});
}

// Every field that varies is written on each call, so nothing of an earlier message remains; a
// missing third line is cleared for the same reason. Only the position is taken from the model's
// frame, as the size was fixed in the constructor.
void DisplayWindow::showMessage(const MessagePanelModel& m) {
  move(m.frame.x, m.frame.y);
  title_->setText(q(m.title));
  message_->setText(q(m.message));
  sub_[0]->setText(q(m.sub1));
  sub_[1]->setText(q(m.sub2));
  sub_[2]->setText(m.hasSub3 ? q(m.sub3) : QString());
  progress_->setProgressValue(m.progress);
  // An over-quota message is centred and offers the upgrade.
  message_->setAlignment((m.exceeded ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
  upgrade_->setVisible(m.exceeded);
  // Restores full opacity, so a panel that was faded through its window opacity does not come back
  // faint.
  setWindowOpacity(1.0);
  show();
  raise();
  // A named system sound stands for the window's sound here.
  QApplication::beep();
}

// ---------------------------------------------------------------------------
// The sync notice

DisplayWindow_PushNote::DisplayWindow_PushNote(QWidget* parent) : QWidget(parent, kPanelFlags) {
  setObjectName("syncNoticeWindow");
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  resize(330, 80);
  background_ = new SyncRoundedCornersView(this);
  background_->setGeometry(0, 0, 330, 80);
  icon_ = new QLabel(this);
  icon_->setObjectName("appIcon");
  icon_->setPixmap(applicationIcon(48, 30));
  icon_->setAlignment(Qt::AlignCenter);
  icon_->setGeometry(10, 16, 48, 30);
  message_ = panelLabel(this, "messageField", {66, 12, 330 - 70, 64}, QColor::fromRgbF(0.92, 0.92, 0.92, 1));
  message_->setWordWrap(true);
  QFont font = message_->font();
  font.setPixelSize(12);
  message_->setFont(font);
  message_->setMouseTracking(true);
  message_->setAttribute(Qt::WA_Hover);
  // The label gets the enter and leave events itself, so the window watches them through
  // eventFilter().
  message_->installEventFilter(this);
  close_ = new QToolButton(this);
  close_->setObjectName("closeButton");
  close_->setText(QStringLiteral("\u2715"));
  close_->setAutoRaise(true);
  close_->setStyleSheet(QStringLiteral("QToolButton { color: #dddddd; border: none; font-size: 9px; }"));
  close_->setGeometry(2, 2, 14, 14);
  // The notice does not hide itself here. It goes away when apply() is called with a model that is
  // not shown.
  connect(close_, &QToolButton::clicked, this, [this] {
    if (onClose) onClose();
  });
  upgrade_ = new QPushButton(QStringLiteral("Upgrade"), this);
  upgrade_->setObjectName("upgradeButton");
  upgrade_->setStyleSheet(QStringLiteral("QPushButton { background: rgba(0,0,0,204); color: white; border: 1px solid "
                                         "#9a9a9a; border-radius: 3px; font-size: 11px; }"));
  upgrade_->setGeometry(330 - 90, 50, 80, 21);
  connect(upgrade_, &QPushButton::clicked, this, [this] {
    if (onUpgrade) onUpgrade();
  });
}

// A model that is not shown clears the text and hides the notice, and its other fields are
// ignored. Otherwise the notice is filled, moved and raised, without changing its size.
void DisplayWindow_PushNote::apply(const SyncNoticeModel& m) {
  if (!m.shown) {
    message_->clear();
    hide();
    return;
  }
  move(m.frame.x, m.frame.y);
  // The tooltip carries the full message, as the label is 64 pixels high and may cut off a long
  // one.
  message_->setToolTip(q(m.message));
  message_->setText(q(m.message));
  QFont font = message_->font();
  font.setBold(m.bold);
  message_->setFont(font);
  close_->setVisible(m.exceeded);
  upgrade_->setVisible(m.exceeded);
  // Makes room for the upgrade button: the label is 170 wide and ends at 236, and the button
  // starts at 240. Without the button it is 260 wide and ends at 326.
  if (m.exceeded) message_->setGeometry(66, 12, 330 - 70 - 90, 64);
  else message_->setGeometry(66, 12, 330 - 70, 64);
  setWindowOpacity(1.0);
  show();
  raise();
}

// The press and the label's geometry are both in the window's coordinates and can be compared
// directly. A press at (70, 20) reports true, one at (20, 20), over the icon, false. The area is
// the label's whole rectangle, not just its words, and it shrinks when the upgrade button is
// shown.
void DisplayWindow_PushNote::mousePressEvent(QMouseEvent* event) {
  if (onBodyClick) onBodyClick(message_->geometry().contains(event->position().toPoint()));
}

// Turns enter into onHover(true) and leave into onHover(false). The event is then passed to the
// base class, not swallowed, so the label still handles it.
bool DisplayWindow_PushNote::eventFilter(QObject* watched, QEvent* event) {
  if (watched == message_ && (event->type() == QEvent::Enter || event->type() == QEvent::Leave) && onHover)
    onHover(event->type() == QEvent::Enter);
  return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// The promotion window

PromotionWindow::PromotionWindow(QWidget* parent) : QWidget(parent, kPanelFlags) {
  setObjectName("promotionWindow");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setWindowOpacity(0.98);
  setFixedSize(460, 250);
  // The other widgets are children of this frame, not of the window. It sits at (0, 0) and fills
  // the window, so their positions are the same in both.
  auto* view = new QFrame(this);
  view->setObjectName("promotionView");
  styleNotificationPanel(view, true);
  view->setGeometry(0, 0, 460, 250);
  picture_ = new QLabel(view);
  picture_->setObjectName("leftImageView");
  picture_->setGeometry(15, 40, 120, 182);
  picture_->setAlignment(Qt::AlignCenter);
  auto* logo = new QLabel(view);
  logo->setPixmap(applicationIcon(82, 30));
  logo->setGeometry(15, 8, 82, 30);
  title_ = new QLabel(view);
  title_->setObjectName("titleMessage");
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPixelSize(15);
  title_->setFont(bold);
  title_->setWordWrap(true);
  title_->setGeometry(150, 40, 290, 40);
  desc_ = new QLabel(view);
  desc_->setObjectName("descMessage");
  desc_->setWordWrap(true);
  desc_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  desc_->setGeometry(150, 84, 290, 60);
  user_ = new QLabel(view);
  user_->setObjectName("usernameTextField");
  user_->setGeometry(150, 146, 290, 18);
  quota_ = new QLabel(view);
  quota_->setObjectName("quotaText");
  quota_->setGeometry(150, 166, 170, 18);
  level_ = new TSLevelIndicator(view);
  level_->setObjectName("quotaLevelIndicator");
  level_->setGeometry(325, 168, 115, 14);
  button_ = new QPushButton(QStringLiteral("Upgrade Now"), view);
  button_->setObjectName("upgradeButtonPromoWindow");
  styleBrandButton(button_);
  button_->setGeometry(150, 194, 160, 40);
  // The click is just reported; the window stays open unless the callback hides it.
  connect(button_, &QPushButton::clicked, this, [this] {
    if (onButton) onButton();
  });
  close_ = new QToolButton(view);
  close_->setObjectName("closeButton");
  close_->setText(QStringLiteral("\u2715"));
  close_->setAutoRaise(true);
  close_->setGeometry(430, 8, 22, 22);
  connect(close_, &QToolButton::clicked, this, [this] {
    // Hidden first, so the window is already off the screen when the callback runs.
    hide();
    if (onClose) onClose();
  });
}

// Texts and level are replaced on every call, but pictures only when the model brings one that can
// be decoded. Empty or unreadable image data leaves the picture and the button as they were, so at
// first the button keeps its "Upgrade Now" text.
void PromotionWindow::apply(const PromotionModel& m) {
  title_->setText(q(m.title));
  desc_->setText(q(m.description));
  user_->setText(q(m.username));
  quota_->setText(q(m.quotaText));
  level_->setPercentage(m.level);
  QPixmap picture;
  if (!m.leftImage.empty() && picture.loadFromData(m.leftImage.data(), static_cast<uint>(m.leftImage.size())))
    picture_->setPixmap(picture.scaled(120, 182, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  QPixmap buttonPicture;
  if (!m.buttonImage.empty() &&
      buttonPicture.loadFromData(m.buttonImage.data(), static_cast<uint>(m.buttonImage.size()))) {
    button_->setIcon(QIcon(buttonPicture));
    // A picture of up to 150 by 34 leaves 5 pixels at each side and 3 above and below in the 160
    // by 40 button. The text is removed because the picture takes its place.
    button_->setIconSize(QSize(150, 34));
    button_->setText(QString());
  }
}

}  // namespace tarsel::monitor
