/*
 * Draws, measures and hit-tests item cells that hold an icon and a line of text. The static
 * rectangle functions hold the geometry, and painting and editor placement use them.
 * initStyleOption strips the decoration from the style option, so the style handles the text only,
 * while paint and sizeHint fetch the icon again through iconFor and account for it themselves.
 */
#include "monitor/ui/controls/tables/ImageAndTextCell.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <cmath>

namespace tarsel {
namespace {

// The largest pixmap an icon holds, so that scaling into 16 x 16 starts from the
// best source rather than from a copy already shrunk with its aspect kept.
QPixmap largestPixmap(const QIcon& icon) {
  QSize best;
  for (const QSize& size : icon.availableSizes()) {
    if (size.width() * size.height() > best.width() * best.height()) best = size;
  }
  // An icon can report no sizes, as a scalable one may; best is then still invalid and the drawn
  // size is requested.
  if (!best.isValid()) best = QSize(ImageAndTextCell::kIconSide, ImageAndTextCell::kIconSide);
  return icon.pixmap(best);
}

QStyle* styleOf(const QStyleOptionViewItem& option) {
  return option.widget ? option.widget->style() : QApplication::style();
}

}  // namespace

ImageAndTextCell::ImageAndTextCell(QObject* parent) : QStyledItemDelegate(parent) {}

QRect ImageAndTextCell::imageRectForBounds(const QRect& bounds, bool hasIcon) {
  if (!hasIcon) return {};
  // For a height of 21 the offset is ceil(2.5) - 1 = 2. Dividing by 2.0 keeps the half, and a cell
  // lower than 16 px gives a negative offset.
  const int y = bounds.y() + static_cast<int>(std::ceil((bounds.height() - kIconSide) / 2.0)) - 1;
  return QRect(bounds.x() + 3, y, kIconSide, kIconSide);
}

QRect ImageAndTextCell::titleRectForBounds(const QRect& bounds, bool hasIcon) {
  if (!hasIcon) return bounds;
  // With bounds at x 0 and width 100 this covers x 17 to 97. The drawn text starts further right,
  // at 3 + 16 + 3 = 22.
  return QRect(bounds.x() + 17, bounds.y(), bounds.width() - 19, bounds.height());
}

QRect ImageAndTextCell::textDrawRectForBounds(const QRect& bounds, bool hasIcon) {
  if (!hasIcon) return bounds;
  const QRect icon = imageRectForBounds(bounds, true);
  const int left = icon.x() + icon.width() + 3;
  return QRect(left, bounds.y(), bounds.x() + bounds.width() - left, bounds.height());
}

ImageAndTextCell::HitResult ImageAndTextCell::hitTest(const QPoint& point, const QRect& bounds,
                                                      bool hasIcon) {
  // The square tested here starts at the top of the cell, unlike the vertically centred one that
  // is painted. In a cell 100 px wide with an icon, x 0 to 2 and x 98 to 99 hit nothing.
  if (hasIcon && QRect(bounds.x() + 3, bounds.y(), kIconSide, kIconSide).contains(point)) {
    return HitResult::ContentArea;
  }
  return titleRectForBounds(bounds, hasIcon).contains(point) ? HitResult::ContentArea
                                                             : HitResult::None;
}

QIcon ImageAndTextCell::iconFor(const QModelIndex& index) {
  const QVariant value = index.data(Qt::DecorationRole);
  switch (value.typeId()) {
    case QMetaType::QIcon:
      return value.value<QIcon>();
    case QMetaType::QPixmap:
      return QIcon(value.value<QPixmap>());
    case QMetaType::QImage:
      return QIcon(QPixmap::fromImage(value.value<QImage>()));
    // Other decoration types, such as a colour, count as no icon, so the cell is laid out as plain
    // text.
    default:
      return {};
  }
}

void ImageAndTextCell::initStyleOption(QStyleOptionViewItem* option,
                                       const QModelIndex& index) const {
  QStyledItemDelegate::initStyleOption(option, index);
  // Both the feature flag and the icon are cleared, or the style would reserve room for a second
  // icon beside the one painted here.
  option->features &= ~QStyleOptionViewItem::HasDecoration;
  option->icon = QIcon();
  option->decorationSize = QSize();
  // One line, cut at the tail, even in a view that wraps its texts.
  option->features &= ~QStyleOptionViewItem::WrapText;
  option->textElideMode = Qt::ElideRight;
}

void ImageAndTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
  QStyleOptionViewItem opt = option;
  initStyleOption(&opt, index);
  QStyle* style = styleOf(opt);
  const QIcon icon = iconFor(index);
  if (icon.isNull()) {
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
    return;
  }
  // The row's background (selection included) spans the icon too.
  style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, opt.widget);

  const QIcon::Mode mode = !(opt.state & QStyle::State_Enabled) ? QIcon::Disabled : QIcon::Normal;
  QPixmap pixmap = largestPixmap(icon);
  // The disabled look is generated by the icon, so the pixmap is fetched again at the same logical
  // size in that mode.
  if (mode == QIcon::Disabled) pixmap = icon.pixmap(pixmap.deviceIndependentSize().toSize(), mode);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawPixmap(imageRectForBounds(opt.rect, true), pixmap);
  painter->restore();

  QStyleOptionViewItem text = opt;
  text.rect = textDrawRectForBounds(opt.rect, true);
  // The panel above has already filled the whole cell with the model's background; a second fill
  // would darken a translucent brush under the text.
  text.backgroundBrush = Qt::NoBrush;
  style->drawControl(QStyle::CE_ItemViewItem, &text, painter, opt.widget);
}

QSize ImageAndTextCell::sizeHint(const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  // The base method calls the overridden initStyleOption, so its size leaves the icon out. A text
  // cell 50 px wide becomes 53, or 69 with an icon.
  QSize size = QStyledItemDelegate::sizeHint(option, index);
  size.rwidth() += 3;
  if (!iconFor(index).isNull()) size.rwidth() += kIconSide;
  return size;
}

void ImageAndTextCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
  editor->setGeometry(titleRectForBounds(option.rect, !iconFor(index).isNull()));
}

}  // namespace tarsel
