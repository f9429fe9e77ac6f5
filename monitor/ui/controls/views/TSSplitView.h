#pragma once
// TSSplitView: a split view that draws no divider and whose divider stays where
// the program puts it unless setShouldDrag(true) was called. A dragged divider
// keeps within limits that depend on the split view's size: with W x H the size
// and m, M the lowest and highest positions the splitter itself allows,
//   side by side (Qt::Horizontal, vertical dividers): m + 0.40 W + 100 .. M - 0.45 W
//   one above the other (Qt::Vertical):               m + 0.10 H + 100 .. M - 0.20 H
// When the limits cross (a very small view) the divider stays where it is.
// Positions set by the program (setSizes) are not limited. Main thread only.

#include <QSplitter>
#include <utility>

namespace tarsel {

class TSSplitView : public QSplitter {
  Q_OBJECT

 public:
  explicit TSSplitView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

  bool mShouldDrag() const { return shouldDrag_; }
  void setShouldDrag(bool shouldDrag);
  void setMShouldDrag(bool shouldDrag) { setShouldDrag(shouldDrag); }

  // The divider limits for a proposed lowest and highest position.
  qreal constrainMinCoordinate(qreal proposedMin) const;
  qreal constrainMaxCoordinate(qreal proposedMax) const;
  // Where a drag of divider `handleIndex` to `position` puts it.
  int constrainedPosition(int position, int handleIndex) const;
  // The splitter's own limits for divider `handleIndex` (before the rule above).
  std::pair<int, int> dividerRange(int handleIndex) const;

 protected:
  QSplitterHandle* createHandle() override;

 private:
  bool shouldDrag_ = false;
};

}  // namespace tarsel
