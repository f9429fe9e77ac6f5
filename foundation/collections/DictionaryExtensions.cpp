/*
 * Finds, adds and removes entries of dictionary values, and keeps one running size total for the
 * whole process. That total is atomic, but the dictionaries are not guarded here.
 */
#include "foundation/collections/DictionaryExtensions.h"

#include <atomic>

namespace tarsel {

namespace {
std::atomic<double> gTotalSize{0};
}  // namespace

std::vector<std::string> DictionaryExtensions::allKeysThatContainValue(const Value& dictionary,
                                                                      std::string_view value) {
  std::vector<std::string> keys;
  if (!dictionary.isDictionary()) return keys;
  for (const auto& [k, v] : dictionary.dictionary())
    if (v.isString() && v.string() == value) keys.push_back(k);
  return keys;
}

void DictionaryExtensions::setTotalSizeValue(double total) { gTotalSize.store(total); }

double DictionaryExtensions::totalSizeValue() { return gTotalSize.load(); }

void DictionaryExtensions::setSizeObject(Value& dictionary, const Value& size, std::string_view key) {
  if (!dictionary.isNull() && !dictionary.isDictionary()) return;
  // A key already present is neither replaced nor counted again: adding 10 twice under one key
  // raises the total by 10.
  if (dictionary.contains(key)) return;
  dictionary.set(key, size);
  gTotalSize.fetch_add(size.asReal());
}

// Removing entries does not lower the running total.
void DictionaryExtensions::filterUnselectedEntries(Value& dictionary) {
  if (!dictionary.isDictionary()) return;
  auto& d = dictionary.dictionary();
  std::erase_if(d, [](const auto& member) { return !member.second.asBool(false); });
}

}  // namespace tarsel
