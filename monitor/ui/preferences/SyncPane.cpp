/*
 * Shows one account's sync switch and folder and sends changes to SyncViewController. No change
 * callback is set here, so load() and the folder button call show() themselves to copy the
 * controller's state into the widgets.
 */
#include "monitor/ui/preferences/SyncPane.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/utils/TextCase.h"

namespace tarsel::monitor {

// services is copied into services_ and then moved into the controller. This relies on services_
// being declared before controller_, as members are initialised in declaration order.
SyncPane::SyncPane(PreferenceServices services, QWidget* parent)
    : QWidget(parent), services_(services), controller_(std::move(services)) {
  setObjectName("syncPane");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  enable_ = new QCheckBox(QStringLiteral("Sync files of this account with this computer"), this);
  enable_->setObjectName("enableDisableSyncButton");
  layout->addWidget(enable_);
  auto* line = new QHBoxLayout();
  line->addWidget(new QLabel(QStringLiteral("Sync folder:"), this));
  folder_ = new QLineEdit(this);
  folder_->setObjectName("sycnHomePathField");
  folder_->setReadOnly(true);
  folder_->setMinimumWidth(300);
  choose_ = new QPushButton(QStringLiteral("Choose\u2026"), this);
  choose_->setObjectName("chooseSyncLocation");
  line->addWidget(folder_, 1);
  line->addWidget(choose_);
  layout->addLayout(line);
  layout->addStretch(1);

  // Cancelling gives an empty string, which the button handler below takes as no choice, leaving
  // the controller untouched.
  chooseFolder = [this]() -> std::string {
    QFileDialog dialog(this, QStringLiteral("Choose"), QString::fromStdString(services_.home));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return "";
    return dialog.selectedFiles().first().toStdString();
  };
  connect(choose_, &QPushButton::clicked, this, [this] {
    if (!chooseFolder) return;
    const std::string folder = chooseFolder();
    if (folder.empty()) return;
    controller_.openPanelDidEnd(folder);
    show();
  });
  connect(enable_, &QCheckBox::toggled, this, [this](bool on) {
    if (!updating_) controller_.enableDisableSync(on);
  });
}

// The account is set before its preference is read, and show() comes last to draw the result.
void SyncPane::load(const std::string& account) {
  controller_.setUserName(lowercaseText(account));
  controller_.loadSyncPreference();
  show();
}

// Hides QWidget::show(): inside this class, show() refreshes the controls and does not make the
// pane visible. With an empty user name both the check box and the button are disabled. updating_
// stops setChecked() from calling enableDisableSync().
void SyncPane::show() {
  updating_ = true;
  enable_->setEnabled(!controller_.userName().empty());
  choose_->setEnabled(!controller_.userName().empty());
  enable_->setChecked(controller_.syncOn());
  folder_->setText(QString::fromStdString(controller_.folderField()));
  updating_ = false;
}

}  // namespace tarsel::monitor
