#include "monitor/ui/QtRunLoopBridge.h"

#include <QMetaObject>
#include <algorithm>
#include <chrono>

namespace tarsel::monitor {

QtRunLoopBridge::QtRunLoopBridge(RunLoop& loop) : loop_(loop) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { pump(); });
  QObject* context = &context_;
  auto queued = pumpQueued_;
  loop_.setWakeHook([this, context, queued] {
    // At most one pump waits in Qt's queue at a time.
    if (queued->exchange(true)) return;
    QMetaObject::invokeMethod(context, [this] { pump(); }, Qt::QueuedConnection);
  });
  pump();
}

QtRunLoopBridge::~QtRunLoopBridge() {
  loop_.setWakeHook(nullptr);
  timer_.stop();
}

void QtRunLoopBridge::pump() {
  pumpQueued_->store(false);
  // Tasks may post more tasks; those come in a later pump so Qt's own events
  // are not starved.
  loop_.runPending();
  if (auto next = loop_.timeUntilNextTimer()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next).count();
    timer_.start(static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000)));
  } else {
    timer_.stop();
  }
}

}  // namespace tarsel::monitor
