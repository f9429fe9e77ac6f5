/*
 * Creates the four preference panes, puts them in tabs and passes the window's opening and closing
 * on to them. Each pane gets the same services, and Qt's parent links own them all. Only the sync
 * pane needs the account name, and only the network pane has work to do on closing.
 */
#include "monitor/ui/preferences/PreferencePanes.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "monitor/ui/preferences/AdvancePane.h"
#include "monitor/ui/preferences/ExcludePane.h"
#include "monitor/ui/preferences/NetworkPane.h"
#include "monitor/ui/preferences/SyncPane.h"

namespace tarsel::monitor {

PreferencePanes::PreferencePanes(PreferenceServices services, QWidget* parent) : QWidget(parent) {
  setObjectName("preferencePanes");
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("preferenceTabs");
  network_ = new NetworkPane(services, tabs_);
  exclude_ = new ExcludePane(services, tabs_);
  advance_ = new AdvancePane(services, tabs_);
  sync_ = new SyncPane(services, tabs_);
  for (QWidget* pane : {static_cast<QWidget*>(network_), static_cast<QWidget*>(exclude_),
                        static_cast<QWidget*>(advance_), static_cast<QWidget*>(sync_)})
    pane->setContentsMargins(12, 12, 12, 12);
  // The order of these calls must match the Tab enum, since showTab() uses its value as the tab
  // index: kAdvanced is 2 and selects the third tab added.
  tabs_->addTab(network_, QStringLiteral("Network"));
  tabs_->addTab(exclude_, QStringLiteral("Exclusions"));
  tabs_->addTab(advance_, QStringLiteral("Advanced"));
  tabs_->addTab(sync_, QStringLiteral("Sync"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tabs_);
}

void PreferencePanes::load(const std::string& account) {
  network_->load();
  exclude_->load();
  advance_->load();
  sync_->load(account);
}

void PreferencePanes::saveOnClose() { network_->saveOnClose(); }

void PreferencePanes::showTab(Tab tab) { tabs_->setCurrentIndex(tab); }

}  // namespace tarsel::monitor
