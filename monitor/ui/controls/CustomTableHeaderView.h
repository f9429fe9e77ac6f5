#pragma once
// CustomTableHeaderView: a table header drawn on white (the log viewer's records
// table). Main thread only.

#include <QHeaderView>

namespace tarsel {

class CustomTableHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  explicit CustomTableHeaderView(Qt::Orientation orientation = Qt::Horizontal,
                                 QWidget* parent = nullptr);
};

}  // namespace tarsel
