/*
 * Decides whether a changed path matters by testing it against a snapshot of watched folders and
 * excluded file types. The two setters copy the current snapshot, change their own half and swap
 * in the new pointer. A test fetches that pointer once, so the lock is never held while paths are
 * compared.
 */
#include "daemon/enumeration/DataFilter.h"

#include "foundation/utils/TextCase.h"

namespace tarsel {

void DataFilter::SetFolderWatchList(const std::vector<std::string>& folders) {
  auto lists = std::make_shared<Lists>(*this->lists());
  lists->folders.clear();
  for (const auto& f : folders) {
    std::string folder = lowercaseText(f);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (!folder.empty()) lists->folders.push_back(std::move(folder));
  }
  MutexLock lock(mu_);
  lists_ = std::move(lists);
}

void DataFilter::SetExcludeFiles(const std::vector<std::string>& types) {
  auto lists = std::make_shared<Lists>(*this->lists());
  lists->types = std::set<std::string, std::less<>>(types.begin(), types.end());
  MutexLock lock(mu_);
  lists_ = std::move(lists);
}

std::shared_ptr<const DataFilter::Lists> DataFilter::lists() const {
  MutexLock lock(mu_);
  return lists_;
}

// Searching backwards for either character stops at the last component: "/a/b.tar.gz" gives ".gz",
// while "/a.d/file" meets the "/" first and has no type.
std::optional<std::string_view> DataFilter::LocateFileType(std::string_view path) {
  const auto at = path.find_last_of("./");
  if (at == std::string_view::npos) return path;
  if (path[at] == '/') return std::nullopt;
  return path.substr(at);
}

bool DataFilter::FileChangeEvent(std::string_view path) const {
  const auto current = lists();
  const auto& folders = current->folders;
  if (folders.empty() || path.empty()) return false;
  const std::string p = lowercaseText(path);
  auto inside = [&p](const std::string& f) {
    if (f == "/") return true;
    // The character after the prefix must be "/", so "/home/al" takes in "/home/al/x" but not
    // "/home/alice".
    return p.size() >= f.size() && p.compare(0, f.size(), f) == 0 && (p.size() == f.size() || p[f.size()] == '/');
  };
  const std::size_t n = folders.size();
  // The remembered index may come from a longer list, hence the modulo: 5 with three folders
  // starts at 2. A stale value changes only the order of the tests, not the answer.
  const std::size_t start = mIterateIndex_.load() % n;
  bool found = false;
  for (std::size_t i = 0; i < n && !found; ++i) {
    const std::size_t index = (start + i) % n;
    if (inside(folders[index])) {
      mIterateIndex_ = index;
      found = true;
    }
  }
  if (!found) return false;
  if (!current->types.empty()) {
    if (auto type = LocateFileType(path); type && current->types.count(*type)) return false;
  }
  return true;
}

}  // namespace tarsel
