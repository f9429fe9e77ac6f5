#pragma once
// SourceListNode: one row of the exclusion lists: a full path or a partial
// name, its check state (1 on, 0 off) and whether it stands for a file.
// compare() puts folders before files; two rows of one kind compare equal,
// so a stable sort keeps their order.

#include <string>

namespace tarsel::monitor {

class SourceListNode {
 public:
  SourceListNode() = default;
  SourceListNode(std::string name, long state, bool isAFile)
      : name_(std::move(name)), state_(state), isAFile_(isAFile) {}

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  long state() const { return state_; }
  void setState(long state) { state_ = state; }
  bool isAFile() const { return isAFile_; }
  void setIsAFile(bool isAFile) { isAFile_ = isAFile; }

  // -1: this row comes first (a folder before a file); 0: same kind; 1: after.
  int compare(const SourceListNode& other) const {
    if (isAFile_ == other.isAFile_) return 0;
    return isAFile_ ? 1 : -1;
  }

 private:
  std::string name_;
  long state_ = 0;
  bool isAFile_ = false;
};

}  // namespace tarsel::monitor
