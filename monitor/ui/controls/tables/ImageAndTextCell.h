#pragma once
// ImageAndTextCell: an item delegate that shows a small icon before the text of
// its cell (the log viewer's "Operation" column). The icon is the model's
// Qt::DecorationRole of the index (QIcon, QPixmap or QImage); whatever its own
// size, it is drawn into a 16 x 16 square 3 px in from the cell's left edge. The
// text follows it, elided at the tail. Without an icon the cell lays out and
// draws like a plain text cell and asks for 3 px more width.
//
// Main thread only (it paints). Owned by its view or by the caller.

#include <QIcon>
#include <QStyledItemDelegate>

namespace tarsel {

class ImageAndTextCell : public QStyledItemDelegate {
  Q_OBJECT

 public:
  static constexpr int kIconSide = 16;

  enum class HitResult { None, ContentArea };

  explicit ImageAndTextCell(QObject* parent = nullptr);

  // Geometry for a cell given `bounds`.
  // Icon: x + 3, y + ceil((height - 16) / 2) - 1, 16 x 16; empty without an icon.
  static QRect imageRectForBounds(const QRect& bounds, bool hasIcon);
  // Title: x + 17, width - 19, the full height with an icon; `bounds` without.
  static QRect titleRectForBounds(const QRect& bounds, bool hasIcon);
  // Where the text is drawn: from 3 px after the icon to the right edge.
  static QRect textDrawRectForBounds(const QRect& bounds, bool hasIcon);
  // A point in the 16 x 16 square at (x + 3, y) is a hit on the cell's content
  // when the cell has an icon; otherwise a point inside the title rectangle is.
  static HitResult hitTest(const QPoint& point, const QRect& bounds, bool hasIcon);

  // The icon of `index`, null when it has none.
  static QIcon iconFor(const QModelIndex& index);

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  // The plain text cell's size plus 3 in width, plus 16 more with an icon.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // Editing happens in the title rectangle.
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override;

 protected:
  // The text part of the cell: the decoration is laid out by this class alone.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

}  // namespace tarsel
