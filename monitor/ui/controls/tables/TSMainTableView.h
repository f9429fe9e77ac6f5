#pragma once
// TSMainTableView: a table whose selected rows are each marked with an outlined
// near-white box instead of the selection colour. Main thread only.

#include <QTableView>

namespace tarsel {

class TSMainTableView : public QTableView {
  Q_OBJECT

 public:
  explicit TSMainTableView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace tarsel
