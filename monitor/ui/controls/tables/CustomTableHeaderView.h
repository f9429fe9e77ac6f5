#pragma once
// CustomTableHeaderView: a table header drawn on white (the log viewer's records
// table). Its sort arrow points up for an ascending column and down for a
// descending one (newest first shows a downward arrow); Qt's own header draws
// them the other way round. Main thread only.

#include <QHeaderView>

namespace tarsel {

class CustomTableHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  explicit CustomTableHeaderView(Qt::Orientation orientation = Qt::Horizontal,
                                 QWidget* parent = nullptr);

 protected:
  void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override;
};

}  // namespace tarsel
