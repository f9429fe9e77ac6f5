/*
 * Replaces QSplitter's dividers with invisible ones that apply the split view's own limits. A drag
 * goes from the handle's mouse events through constrainedPosition(), which narrows the range
 * QSplitter allows, and back to moveSplitter(). The handle asks mShouldDrag() on the press and on
 * every move, so switching dragging off also stops a drag under way.
 */
#include "monitor/ui/controls/views/TSSplitView.h"

#include <QMouseEvent>
#include <QSplitterHandle>
#include <algorithm>
#include <cmath>

namespace tarsel {
namespace {

// The divider of a TSSplitView: paints nothing, and moves only while its split
// view allows dragging, within the split view's limits.
class TSSplitViewHandle : public QSplitterHandle {
 public:
  TSSplitViewHandle(Qt::Orientation orientation, TSSplitView* parent)
      : QSplitterHandle(orientation, parent), split_(parent) {
    updateCursor();
  }

  void updateCursor() {
    if (split_->mShouldDrag()) {
      setCursor(orientation() == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor);
    } else {
      setCursor(Qt::ArrowCursor);
    }
  }

 protected:
  void paintEvent(QPaintEvent* /*event*/) override {}

  void mousePressEvent(QMouseEvent* event) override {
    pressed_ = split_->mShouldDrag() && event->button() == Qt::LeftButton;
    // Remembers where inside the divider the press fell, so that the divider does not jump to the
    // pointer on the first move.
    if (pressed_) offset_ = pick(event->position().toPoint());
    event->accept();
  }

  void mouseMoveEvent(QMouseEvent* event) override {
    if (!pressed_ || !(event->buttons() & Qt::LeftButton) || !split_->mShouldDrag()) return;
    // The handle moves during the drag, so the position is taken relative to the split view, which
    // stays put.
    const QPoint inSplit = split_->mapFromGlobal(event->globalPosition().toPoint());
    const int position = pick(inSplit) - offset_;
    moveSplitter(split_->constrainedPosition(position, split_->indexOf(this)));
  }

  void mouseReleaseEvent(QMouseEvent* event) override {
    pressed_ = false;
    event->accept();
  }

 private:
  int pick(const QPoint& point) const {
    return orientation() == Qt::Horizontal ? point.x() : point.y();
  }

  TSSplitView* split_;
  bool pressed_ = false;
  int offset_ = 0;
};

}  // namespace

TSSplitView::TSSplitView(Qt::Orientation orientation, QWidget* parent)
    : QSplitter(orientation, parent) {
  setOpaqueResize(true);
}

void TSSplitView::setShouldDrag(bool shouldDrag) {
  shouldDrag_ = shouldDrag;
  // The handles set their cursor when created, so existing ones must be told of the change.
  for (int i = 0; i < count(); ++i) {
    if (auto* h = dynamic_cast<TSSplitViewHandle*>(handle(i))) h->updateCursor();
  }
}

qreal TSSplitView::constrainMinCoordinate(qreal proposedMin) const {
  // With a width of 1000 and splitter limits 0 and 990, the divider may go from 500 to 540.
  if (orientation() == Qt::Horizontal) return proposedMin + 0.40 * width() + 100;
  return proposedMin + 0.10 * height() + 100;
}

qreal TSSplitView::constrainMaxCoordinate(qreal proposedMax) const {
  if (orientation() == Qt::Horizontal) return proposedMax - 0.45 * width();
  return proposedMax - 0.20 * height();
}

std::pair<int, int> TSSplitView::dividerRange(int handleIndex) const {
  int min = 0, max = 0;
  getRange(handleIndex, &min, &max);
  return {min, max};
}

int TSSplitView::constrainedPosition(int position, int handleIndex) const {
  const auto [proposedMin, proposedMax] = dividerRange(handleIndex);
  // Both limits round inwards, so a low limit of 500.4 becomes 501 and is never undercut.
  const int low = static_cast<int>(std::ceil(constrainMinCoordinate(proposedMin)));
  const int high = static_cast<int>(std::floor(constrainMaxCoordinate(proposedMax)));
  // At a width of 500 with splitter limits 0 and 495, low is 300 and high 270; std::clamp is
  // undefined for such a pair.
  if (low > high) {
    const QWidget* divider = handle(handleIndex);
    return orientation() == Qt::Horizontal ? divider->x() : divider->y();
  }
  return std::clamp(position, low, high);
}

QSplitterHandle* TSSplitView::createHandle() { return new TSSplitViewHandle(orientation(), this); }

}  // namespace tarsel
