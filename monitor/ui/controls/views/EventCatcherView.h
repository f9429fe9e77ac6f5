#pragma once
// EventCatcherView: a transparent view laid over a text (the quota usage text)
// that tells its delegate of every mouse press and lets the press go on to what
// lies beneath. The pointing-hand cursor shows over the whole view.
// Main thread only.

#include <QWidget>

class QMouseEvent;

namespace tarsel {

// The object told of clicks; not owned by the view, which must be cleared with
// setDelegate(nullptr) or destroyed before it.
class EventCatcherViewDelegateProtocol {
 public:
  virtual ~EventCatcherViewDelegateProtocol() = default;
  virtual void viewWasClicked(QMouseEvent* event) = 0;
};

class EventCatcherView : public QWidget {
  Q_OBJECT

 public:
  explicit EventCatcherView(QWidget* parent = nullptr);

  void setDelegate(EventCatcherViewDelegateProtocol* delegate) { delegate_ = delegate; }
  EventCatcherViewDelegateProtocol* delegate() const { return delegate_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  EventCatcherViewDelegateProtocol* delegate_ = nullptr;
};

}  // namespace tarsel
