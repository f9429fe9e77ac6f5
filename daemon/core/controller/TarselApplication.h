#pragma once
// TarselApplication: the daemon's application object. It receives the two
// commands an administrator may send the daemon (cancel the running scheduled
// backup, show its progress) and hands each to its delegate, the daemon
// controller. The commands arrive as requests on the local socket under the
// names kCancelBackupCommand and kShowProgressCommand, and only from root.
//
// Threads: called on the daemon's main queue.

#include <string_view>

namespace tarsel {

class TarselApplication;

class TarselApplicationDelegate {
 public:
  virtual ~TarselApplicationDelegate() = default;
  virtual void cancelBackupProcess(TarselApplication& sender) = 0;
  virtual void showProgress(TarselApplication& sender) = 0;
};

class TarselApplication {
 public:
  static constexpr std::string_view kCancelBackupCommand = "CancelBackupCommand";
  static constexpr std::string_view kShowProgressCommand = "ShowProgressCommand";

  // The delegate outlives the application object (the daemon controller owns it).
  void setDelegate(TarselApplicationDelegate* delegate) { delegate_ = delegate; }
  TarselApplicationDelegate* delegate() const { return delegate_; }

  void handleCancelBackupCommand();
  void handleShowProgressCommand();

 private:
  TarselApplicationDelegate* delegate_ = nullptr;
};

}  // namespace tarsel
