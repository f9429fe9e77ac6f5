/*
 * Builds the widgets of the status window once and then redraws them from models. The constructor
 * places the parts with fixed positions; apply() takes the rest from the model, shows one of two
 * panels and moves the shared job and account lines into it. applyUpgradeButton() separately sets
 * the upgrade button's title or picture. Callbacks are tested when a click comes, so an unset one
 * does nothing.
 */
#include "monitor/ui/notification/StatusNotificationWindow.h"

#include <QFontMetrics>
#include <algorithm>

#include "foundation/keys/MVLocalizedString.h"
#include "monitor/ui/WindowLook.h"
#include "monitor/ui/controls/ControlResources.h"
#include "monitor/ui/controls/Hyperlink.h"

namespace tarsel::monitor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QRect r(const Frame& f) { return QRect(f.x, f.y, f.w, f.h); }

// The parent owns the label through Qt's object tree. Text starts at the top left; callers that
// need another alignment, such as the count numbers, set it afterwards.
QLabel* label(QWidget* parent, const char* name, bool wrap = false) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setWordWrap(wrap);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return l;
}

}  // namespace

// The object name goes into the selector, so it must be set before this call. It also keeps the
// border to the panel itself: QLabel derives from QFrame, and a plain QFrame rule would frame each
// label inside too.
void styleNotificationPanel(QFrame* panel, bool white) {
  panel->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid #a9bfd6; border-radius: 4px; }")
                           .arg(panel->objectName(), white ? QStringLiteral("#ffffff") : QStringLiteral("#eaf0f7")));
}

StatusNotificationWindow::StatusNotificationWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
  setObjectName("desktopNotificationWin");
  applyLightLook(this, QStringLiteral("WindowBackgroundColor"));
  setStyleSheet(QStringLiteral("QWidget#desktopNotificationWin { background: #ffffff; border: 1px solid #a9bfd6; }"));
  setWindowOpacity(0.98);

  logo_ = new QLabel(this);
  logo_->setObjectName("appIconImageView");
  logo_->setPixmap(QPixmap::fromImage(imageNamed(QStringLiteral("ApplicationIcon")))
                       .scaled(40, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo_->setGeometry(20, 22, 40, 32);
  appName_ = windowTitleField(this, "appNameLabel");
  appName_->setText(q(MVLocalizedString("ApplicationFullName")));
  appName_->setGeometry(70, 26, 260, 24);
  close_ = new QToolButton(this);
  close_->setObjectName("closeButton");
  close_->setText(QStringLiteral("\u2715"));
  close_->setAutoRaise(true);
  close_->setToolTip(QStringLiteral("Close"));
  connect(close_, &QToolButton::clicked, this, [this] {
    // A tick counts only while the box is on show; with the box hidden the callback gets false,
    // even if it is still checked.
    if (onClose) onClose(checkbox_->isVisible() && checkbox_->isChecked());
  });

  separator_ = new QFrame(this);
  separator_->setObjectName("secondLine");
  separator_->setFrameShape(QFrame::HLine);
  separator_->setStyleSheet(QStringLiteral("color: #a9bfd6; background: #a9bfd6;"));

  upgrade_ = new QFrame(this);
  upgrade_->setObjectName("upgradeView");
  styleNotificationPanel(upgrade_, true);
  quotaText_ = label(upgrade_, "mQuotaLabel");
  QFont bold = quotaText_->font();
  bold.setBold(true);
  quotaText_->setFont(bold);
  // QLabel has no clicked signal, so this view lies over the usage text and reports clicks to
  // viewWasClicked() as its delegate.
  quotaCatcher_ = new EventCatcherView(upgrade_);
  quotaCatcher_->setObjectName("quotaLabelEventCatchView");
  quotaCatcher_->setDelegate(this);
  fetch_ = new QPushButton(QStringLiteral("Click here to calculate quota"), upgrade_);
  fetch_->setObjectName("fetchQuotaButton");
  fetch_->setFlat(true);
  fetch_->setCursor(Qt::PointingHandCursor);
  QFont underlined = fetch_->font();
  underlined.setUnderline(true);
  fetch_->setFont(underlined);
  fetch_->setStyleSheet(QStringLiteral("QPushButton { color: #1a5fb4; border: none; text-align: left; }"));
  connect(fetch_, &QPushButton::clicked, this, [this] {
    if (onFetchQuota) onFetchQuota();
  });
  spinner_ = new QProgressBar(upgrade_);
  spinner_->setObjectName("quotaCalculationIndicator");
  // A minimum and maximum of 0 turn the bar into Qt's busy indicator, which needs no value.
  spinner_->setRange(0, 0);
  spinner_->setTextVisible(false);
  level_ = new TSLevelIndicator(upgrade_);
  level_->setObjectName("quotaInd");
  percentText_ = label(upgrade_, "mQuotaPercentLabel", true);
  moreSpace_ = label(upgrade_, "mMoreSpaceLabel", true);
  upgradeButton_ = new QPushButton(QStringLiteral("Upgrade Now"), upgrade_);
  upgradeButton_->setObjectName("upgradeButton");
  styleBrandButton(upgradeButton_);
  connect(upgradeButton_, &QPushButton::clicked, this, [this] {
    if (onUpgrade) onUpgrade();
  });
  // Base width for the children of a row. A child at x 15 that is rowW - 30 wide leaves 15 points
  // free on both sides of a row of this width.
  const int rowW = StatusLayout::kWidth - 20;
  quotaText_->setGeometry(15, 10, rowW - 30, 18);
  level_->setGeometry(15, 32, 200, 16);
  percentText_->setGeometry(15, 54, rowW - 30, 18);
  moreSpace_->setGeometry(15, 80, 115, 40);
  upgradeButton_->setGeometry(136, 70, 153, 48);

  status_ = new QFrame(this);
  status_->setObjectName("backupStatusView");
  styleNotificationPanel(status_, false);
  statusTitle_ = label(status_, "statusTitleTextField");
  statusTitle_->setFont(bold);
  statusTitle_->setGeometry(20, 8, 260, 20);
  username_ = label(status_, "usernameLabel");
  username_->setGeometry(20, 30, rowW - 40, 18);
  // Each pair is a caption and its number. The order success, synced, failure, total must match
  // lines[] in apply(), because the same index is used there and by countLabel() and
  // countNumber().
  const char* names[4][2] = {{"SuccessFileCountLabel", "SuccessFileCountNumberLabel"},
                             {"SyncFileCountLabel", "SyncFileCountNumberLabel"},
                             {"FailureFileCountLabel", "FailureFileCountNumberLabel"},
                             {"TotalFileCountLabel", "totalFileCountNumberLabel"}};
  for (int i = 0; i < 4; ++i) {
    countLabels_[i] = label(status_, names[i][0]);
    countNumbers_[i] = label(status_, names[i][1]);
    countNumbers_[i]->setAlignment(Qt::AlignRight | Qt::AlignTop);
  }
  more_ = new QPushButton(QStringLiteral("[more] "), status_);
  more_->setObjectName("mMoreButton");
  more_->setFlat(true);
  more_->setCursor(Qt::PointingHandCursor);
  more_->setToolTip(QStringLiteral("Session Logs"));
  more_->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; border: none; font-family: 'Helvetica Neue'; font-size: 14px; }")
          .arg(namedColor(QStringLiteral("PrimaryButtonsColor")).name()));
  more_->setGeometry(rowW - 80, 6, 70, 22);
  connect(more_, &QPushButton::clicked, this, [this] {
    if (onMore) onMore();
  });

  message_ = new QFrame(this);
  message_->setObjectName("mNextJobDetailsAndAccountCancelView");
  styleNotificationPanel(message_, false);
  // This line and the account line start in the status panel only for want of a better place:
  // apply() moves them into whichever panel is shown.
  nextJob_ = label(status_, "mNextJobLabel", true);
  account_ = label(status_, "accountCancelLabel");
  account_->setTextFormat(Qt::RichText);
  account_->setTextInteractionFlags(Qt::TextBrowserInteraction);
  // If this were on, QLabel would open the address itself and not emit linkActivated. The callback
  // gets no address, so its receiver decides what to open.
  account_->setOpenExternalLinks(false);
  connect(account_, &QLabel::linkActivated, this, [this](const QString&) {
    if (onAccountLink) onAccountLink();
  });

  sync_ = new QFrame(this);
  sync_->setObjectName("mSyncStatusView");
  styleNotificationPanel(sync_, false);
  syncText_ = label(sync_, "mSyncStatusLabel");
  syncText_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  checkbox_ = new QCheckBox(QStringLiteral("Do not show these notifications"), this);
  checkbox_->setObjectName("dontshowNotificationBtn");
  resize(StatusLayout::kWidth, 300);
}

// A click on the usage text ends in the same callback as the calculate button, so both states of
// the quota row offer the action.
void StatusNotificationWindow::viewWasClicked(QMouseEvent*) {
  if (onFetchQuota) onFetchQuota();
}

// The order of steps matters: texts are set before they are measured, the spinner is placed after
// the widget it stands beside, and the shared lines are made visible after they have moved to
// their panel.
void StatusNotificationWindow::apply(const StatusWindowModel& m, bool fresh) {
  setGeometry(r(m.window));
  close_->setGeometry(m.window.w - 30, 8, 22, 22);

  separator_->setVisible(m.upgradeRowVisible);
  upgrade_->setVisible(m.upgradeRowVisible);
  if (m.upgradeRowVisible) {
    separator_->setGeometry(r(m.separator));
    upgrade_->setGeometry(r(m.upgradeRow));
  }
  const QuotaRowModel& qr = m.quota;
  quotaText_->setText(q(qr.usageText));
  quotaText_->setVisible(!qr.calculateState);
  // The whole usage text is clickable: the catcher takes its width plus 5 points.
  const int textW = QFontMetrics(quotaText_->font()).horizontalAdvance(quotaText_->text()) + 5;
  // A text measuring 100 gets a width of 105. An empty text would get 5 and is raised to 10.
  quotaText_->resize(std::max(textW, 10), 18);
  quotaCatcher_->setGeometry(quotaText_->geometry());
  quotaCatcher_->setVisible(!qr.calculateState);
  // The catcher and the label are siblings in the same place, so the catcher must be on top to
  // receive the mouse.
  quotaCatcher_->raise();
  fetch_->setVisible(qr.calculateState);
  fetch_->setGeometry(15, 10, QFontMetrics(fetch_->font()).horizontalAdvance(fetch_->text()) + 8, 20);
  level_->setVisible(qr.levelVisible && !qr.calculateState);
  level_->setPercentage(qr.level);
  percentText_->setText(q(qr.protectionText));
  moreSpace_->setText(q(qr.moreSpaceText));
  spinner_->setVisible(qr.spinning);
  const QWidget* beside = qr.calculateState ? static_cast<QWidget*>(fetch_) : quotaText_;
  // QRect::right() is the last column inside, x + width - 1. For a usage text 105 wide at x 15
  // that is 119, so the spinner starts at 124.
  spinner_->setGeometry(beside->geometry().right() + 5, 13, 40, 10);

  status_->setVisible(m.backupStatusVisible);
  message_->setVisible(!m.backupStatusVisible);
  // One of the two panels is visible at a time, and host is that one; each takes its frame from
  // its own model field.
  QFrame* host = m.backupStatusVisible ? status_ : message_;
  host->setGeometry(r(m.backupStatusVisible ? m.backupStatusRow : m.messageView));
  statusTitle_->setText(q(m.statusTitle));
  username_->setText(q(m.username));
  const CountLine* lines[4] = {&m.success, &m.synced, &m.failure, &m.total};
  for (int i = 0; i < 4; ++i) {
    countLabels_[i]->setText(q(lines[i]->label));
    countNumbers_[i]->setText(q(lines[i]->number));
    countLabels_[i]->setVisible(lines[i]->visible);
    countNumbers_[i]->setVisible(lines[i]->visible);
    countLabels_[i]->setGeometry(r(lines[i]->labelFrame));
    countNumbers_[i]->setGeometry(r(lines[i]->numberFrame));
  }
  // setParent() hides a widget when its parent really changes, so show() is needed afterwards, and
  // the account line gets its setVisible() after its own move for the same reason. The frames are
  // relative to the new host.
  nextJob_->setParent(host);
  nextJob_->setText(q(m.nextJobText));
  nextJob_->setGeometry(r(m.nextJobLabel));
  nextJob_->show();
  account_->setParent(host);
  // The line needs both the flag and a text. Otherwise it is hidden and its text cleared, so no
  // earlier link stays in the label.
  const bool account = m.accountLineVisible && !m.accountLineText.empty();
  account_->setText(account ? hyperlinkFromString(q(m.accountLineText), QUrl(q(m.accountLineURL)),
                                                  {QStringLiteral("https"), QStringLiteral("http")})
                            : QString());
  account_->setGeometry(r(m.accountLine));
  account_->setVisible(account);

  sync_->setVisible(m.syncRowVisible);
  if (m.syncRowVisible) {
    sync_->setGeometry(r(m.syncRow));
    // Keeps 12 points free left and right: a row 300 wide gives a label of 276. The label takes
    // the full row height because its text is centred vertically.
    syncText_->setGeometry(12, 0, m.syncRow.w - 24, m.syncRow.h);
  }
  syncText_->setText(q(m.syncText));

  checkbox_->setVisible(m.checkboxVisible);
  // The tick is set even when the box is hidden, so one from an earlier display can't carry over
  // into a new one.
  if (fresh) checkbox_->setChecked(m.checkboxOn);
  if (m.checkboxVisible) checkbox_->setGeometry(r(m.checkbox));
}

// The title is set first as the fallback: it stays when there is no picture or its bytes can't be
// decoded. The tooltip keeps the title available when a picture takes the text's place.
void StatusNotificationWindow::applyUpgradeButton(const UpgradeButtonModel& b) {
  upgradeButton_->setText(q(styledButtonTitle(b.title)));
  upgradeButton_->setToolTip(q(b.title));
  if (!b.feedImage.empty()) {
    QPixmap picture;
    if (picture.loadFromData(b.feedImage.data(), static_cast<uint>(b.feedImage.size()))) {
      upgradeButton_->setIcon(QIcon(picture));
      // Leaves a margin round the picture: a frame of 153 by 48 gives an icon size of 145 by 40.
      upgradeButton_->setIconSize(QSize(b.frame.w - 8, b.frame.h - 8));
      upgradeButton_->setText(QString());
    }
  } else {
    // Removes a picture left by an earlier model.
    upgradeButton_->setIcon(QIcon());
  }
}

}  // namespace tarsel::monitor
