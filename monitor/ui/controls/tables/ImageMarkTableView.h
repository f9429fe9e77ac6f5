#pragma once
// ImageMarkTableView: the common part of the tables whose selected row carries an
// image instead of the style's selection colour. One row is marked (the current
// row when it is selected, else the last selected row); the subclass chooses the
// image and asks for a redraw when its choice changes. Main thread only.

#include <QImage>
#include <QTableView>

namespace tarsel {

class ImageMarkTableView : public QTableView {
  Q_OBJECT

 public:
  // The row that carries the mark; -1 with no selection.
  int markedRow() const;
  // The image the mark is drawn with now.
  virtual const QImage& selectionImage() const = 0;

 protected:
  explicit ImageMarkTableView(QWidget* parent);

  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarsel
