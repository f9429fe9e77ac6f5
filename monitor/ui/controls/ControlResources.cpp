#include "monitor/ui/controls/ControlResources.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <mutex>

// The resource file is compiled into a static library, so nothing would pull in
// its registration: it is registered on first use instead. Q_INIT_RESOURCE must
// stand outside any namespace.
static void registerMonitorUiResources() { Q_INIT_RESOURCE(monitor_ui); }

namespace tarsel {
namespace {

void ensureRegistered() {
  static std::once_flag once;
  std::call_once(once, registerMonitorUiResources);
}

}  // namespace

QImage imageNamed(const QString& name) {
  ensureRegistered();
  if (name.isEmpty() || name.contains(QLatin1Char('/'))) return {};
  const QString base = QStringLiteral(":/monitor/images/") + name;
  QImage image(base);
  if (image.isNull() && !name.contains(QLatin1Char('.'))) image.load(base + QStringLiteral(".png"));
  return image;
}

QColor namedColor(const QString& name) {
  ensureRegistered();
  static const QJsonObject table = [] {
    QFile file(QStringLiteral(":/monitor/colours.json"));
    if (!file.open(QIODevice::ReadOnly)) return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
  }();
  const QJsonValue value = table.value(name);
  return value.isString() ? QColor(value.toString()) : QColor();
}

}  // namespace tarsel
