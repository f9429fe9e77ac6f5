/*
 * Walks backup entries in one of two ways and turns what it meets into delegate calls. The catalog
 * walk descends with its own visitor, which sums sizes and stores files, while the de-duplicating
 * walk hands its callbacks to ThrottledFolderWalk. Both poll enumerateFolder_, which starts false,
 * so shouldEnumerateFolder(true) has to come before a walk and again after a stop. The two result
 * lists sit behind mu_ and build up over several walks until clearData or a stop empties them.
 */
#include "daemon/enumeration/FolderEnumerator.h"

#include <cerrno>

#include "daemon/enumeration/ThrottledFolderWalk.h"
#include "foundation/logging/MVBackupProgressLogger.h"

namespace tarsel {

namespace {

constexpr auto kCatalogPause = std::chrono::milliseconds(10);
constexpr std::size_t kCatalogPauseEvery = 100;

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

class NoDelegate final : public folderEnumeratorDelegateProtocol {};

// Callers can use the result without a null test: with no delegate set, a shared object with the
// empty defaults answers, so nothing is excluded and reports go nowhere.
folderEnumeratorDelegateProtocol& orNone(folderEnumeratorDelegateProtocol* d) {
  static NoDelegate none;
  return d ? *d : none;
}

}  // namespace

FolderEnumerator::FolderEnumerator(Services services)
    : services_(std::move(services)),
      clock_(&requireClock(services_.clock, "FolderEnumerator")),
      directory_(services_.rights),
      settings_(services_.settings ? *services_.settings : EnumerationSettings::read()) {}

bool FolderEnumerator::isAlias(const std::string& path) const {
  struct stat st{};
  return directory_.statPath(path, st) == 0 && S_ISLNK(st.st_mode);
}

// The flag is tested under the same lock that stopEnumeration holds while it clears flag and list,
// so a file found during a stop cannot slip in after the emptying. A path met twice keeps one
// record, with the later size.
void FolderEnumerator::addFile(const std::string& path, std::uint64_t size) {
  MutexLock lock(mu_);
  if (enumerateFolder_) mFileList_[path] = size;  // a stop empties the list for good
}

// Returns the bytes of the non-folder items below the folder; a stop gives the sum so far, which
// getFolderSize still reports for the entry.
std::uint64_t FolderEnumerator::catalogSize(const std::string& folder, bool isRootVolume) {
  struct CatalogVisitor final : DirectoryWalk::Visitor {
    FolderEnumerator& self;
    bool isRootVolume;
    ThrottledFolderWalk::VolumeFolders volumes;
    std::vector<std::size_t> counted;  // per folder depth
    std::uint64_t sum = 0;
    CatalogVisitor(FolderEnumerator& s, bool root) : self(s), isRootVolume(root) {
      if (root) volumes = ThrottledFolderWalk::VolumeFolders::of(s.services_.mounts.get());
    }
    // The items of a folder listed at depth d have depth d + 1.
    void enteredFolder(const std::string&, std::size_t depth) override {
      // Index depth + 1 has to exist before it is reset. The counts of shallower folders stay, so
      // their pauses carry on once the walk comes back from a subfolder.
      if (counted.size() < depth + 2) counted.resize(depth + 2);
      counted[depth + 1] = 0;
    }
    void listingFailed(const std::string&, int) override {}
    DirectoryWalk::Next visit(const DirectoryWalk::Item& item) override {
      if (!self.enumerateFolder_) return DirectoryWalk::Next::Stop;
      if (item.statError != 0) return DirectoryWalk::Next::SkipDescendants;
      DirectoryWalk::Next next = DirectoryWalk::Next::SkipDescendants;
      if (item.isFolder()) {
        if (contains(item.path, "/.Trashes") || contains(item.path, "/.Trash")) return next;
        // Pseudo mounts are skipped only in a walk from "/", since volumes stays empty otherwise.
        // A folder let through here is entered but adds no size of its own.
        if (!(isRootVolume && volumes.pseudoMounts.count(item.path))) next = DirectoryWalk::Next::Continue;
      } else {
        if (contains(item.path, "/.Trashes/") || contains(item.path, "/.Trash/")) return next;
        const std::uint64_t size = static_cast<std::uint64_t>(item.facts.st_size);
        orNone(self.delegate_).didFoundFile(item.path, item.facts);
        sum += size;
        self.addFile(item.path, size);
      }
      std::size_t& k = counted[item.depth];
      // The count is tested before it grows, so the pause falls on a folder's items 1, 101, 201:
      // 250 counted items cost three pauses, 30 ms.
      if (k % kCatalogPauseEvery == 0) self.clock_->sleepFor(kCatalogPause);
      ++k;
      return self.enumerateFolder_ ? next : DirectoryWalk::Next::Stop;
    }
  } visitor(*this, isRootVolume);
  directory_.walk(folder, visitor);
  return visitor.sum;
}

void FolderEnumerator::getFolderSize(const std::vector<std::string>& entries) {
  auto& delegate = orNone(delegate_);
  for (const auto& entry : entries) {
    if (!enumerateFolder_) break;
    if (isAlias(entry)) continue;
    struct stat st{};
    const int error = directory_.statPath(entry, st);
    std::uint64_t size = 0;
    if (error == 0 && S_ISDIR(st.st_mode)) {
      if (!delegate.shouldExcludeFromEnumerationForFolder(entry, st)) size = catalogSize(entry, entry == "/");
    } else if (error == 0) {
      // An entry that is neither a folder nor a regular file is still recorded and reported, with
      // size 0.
      size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
      addFile(entry, size);
      delegate.didFoundFile(entry, st);
    } else {
      delegate.backupsetFileFolderDoesNotExistDuringEnumeration(entry);
    }
    delegate.didCalculateSizeofFolder(entry, size);
  }
  delegate.didEndCalculation();
}

void FolderEnumerator::getFolderSizeForDedup(const std::vector<std::string>& entries) {
  auto& delegate = orNone(delegate_);
  auto callbacks = ThrottledFolderWalk::callbacksFor(delegate);
  callbacks.permissionDenied = [this](const std::string& folder) {
    MutexLock lock(mu_);
    if (enumerateFolder_) permissionDeniedFolders_.push_back(folder);
  };
  callbacks.stopRequested = [this] { return !enumerateFolder_; };
  auto hooks = ThrottledFolderWalk::hooksFor(delegate);
  ThrottledFolderWalk::walkEntries(entries, services_.mounts.get(), settings_, *clock_, directory_, callbacks, hooks);
  delegate.didEndCalculation();
}

void FolderEnumerator::stopEnumeration() {
  {
    MutexLock lock(mu_);
    enumerateFolder_ = false;
    mFileList_.clear();
    permissionDeniedFolders_.clear();
  }
  MVBackupProgressLogger::progressLogger().logDaemonTrace("Enumeration Stopped in FolderEnumerator", false);
}

void FolderEnumerator::clearData() {
  MutexLock lock(mu_);
  mFileList_.clear();
  permissionDeniedFolders_.clear();
}

std::map<std::string, std::uint64_t> FolderEnumerator::fileListWithSize() const {
  MutexLock lock(mu_);
  return mFileList_;
}

std::vector<std::string> FolderEnumerator::permissionDeniedFolders() const {
  MutexLock lock(mu_);
  return permissionDeniedFolders_;
}

}  // namespace tarsel
