#pragma once
// The two rules that spread a batch of files over two engine lists. The
// balancer goes by bytes: each file goes to the list holding fewer bytes so
// far (a tie to the first). The alternator deals entry by entry, the first
// entry to the list it is told, the next to the other, and so on. With both,
// a list that reaches `listLimit` entries goes out at once and starts again
// from nothing, and what is left goes out at the end, the first list before
// the second. The enumeration creators and both two-engine managers take the
// rules with their own list size.
//
// Not thread-safe: one balancer or alternator per batch, on the caller's thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsel {

// The two lists and their limit, shared by both rules.
class TwoLists {
 public:
  // `write(entries, list)`: a full or final list (list 0 or 1), never empty.
  using Writer = std::function<void(std::vector<std::string>& entries, int list)>;

  // The lists still holding entries, the first one first.
  void finish() {
    flushList(0);
    flushList(1);
  }

 protected:
  TwoLists(std::size_t listLimit, Writer write) : limit_(listLimit ? listLimit : 1), write_(std::move(write)) {}

  bool isEmpty(int list) const { return lists_[list].empty(); }
  // The entry put on `list`, the limit not looked at.
  void hold(int list, std::string entry) { lists_[list].push_back(std::move(entry)); }
  // The entry put on `list`; true when that made the list full and it went out.
  bool put(int list, std::string entry) {
    hold(list, std::move(entry));
    if (lists_[list].size() < limit_) return false;
    flushList(list);
    return true;
  }

 private:
  void flushList(int list) {
    if (!lists_[list].empty()) write_(lists_[list], list);
    lists_[list].clear();
  }
  std::size_t limit_;
  Writer write_;
  std::vector<std::string> lists_[2];
};

class TwoListBalancer : public TwoLists {
 public:
  TwoListBalancer(std::size_t listLimit, Writer write) : TwoLists(listLimit, std::move(write)) {}

  void add(std::string path, std::uint64_t size) {
    const int list = bytes_[0] <= bytes_[1] ? 0 : 1;
    bytes_[list] += size;
    if (put(list, std::move(path))) bytes_[list] = 0;
  }

 private:
  std::uint64_t bytes_[2] = {0, 0};
};

class TwoListAlternator : public TwoLists {
 public:
  // `firstList` (0 or 1) takes the first entry. A `head` begins every list
  // and counts towards its limit.
  TwoListAlternator(std::size_t listLimit, int firstList, Writer write, std::optional<std::string> head = std::nullopt)
      : TwoLists(listLimit, std::move(write)), next_(firstList == 1 ? 1 : 0), head_(std::move(head)) {}

  void add(std::string entry) {
    if (head_ && isEmpty(next_)) hold(next_, *head_);
    put(next_, std::move(entry));
    next_ = 1 - next_;
  }

 private:
  int next_;
  std::optional<std::string> head_;
};

}  // namespace tarsel
