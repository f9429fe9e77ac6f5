/*
 * Looks up a menu item by tag, depth first, testing an item before its submenu, so the first of
 * several equal tags wins.
 */
#include "monitor/core/status/MenuModel.h"

namespace tarsel::monitor {

namespace {

template <typename Items>
auto find(Items& items, int tag) -> decltype(&items[0]) {
  for (auto& item : items) {
    // A separator may carry the default tag 0 and must not match.
    if (item.tag == tag && !item.separator) return &item;
    if (auto* inner = find(item.submenu, tag)) return inner;
  }
  return nullptr;
}

}  // namespace

MenuItem* MenuModel::itemWithTag(int tag) { return find(items, tag); }
const MenuItem* MenuModel::itemWithTag(int tag) const { return find(items, tag); }

}  // namespace tarsel::monitor
