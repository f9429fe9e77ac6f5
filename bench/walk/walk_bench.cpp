// walk: the backup-set walk of the enumeration backups over a generated tree.
//   walk_bench generate TREE [FILES] [FOLDERS]   makes the tree (FOLDERS + 1
//       folders up to 6 deep, FILES files spread over them, a few hidden)
//   walk_bench walk TREE ROOT                    walks TREE with the default
//       and user exclusions of an account whose settings lie under the system
//       root ROOT (the enumeration settings there turn the pauses off) and
//       prints "size mtime path" per file kept, as
//       find TREE -type f -printf '%s %T@ %p\n' does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon/enumeration/TarselFileSystemEnumerator.h"
#include "daemon/enumeration/TarselOperationFileExcludeController.h"
#include "foundation/paths/SystemRoot.h"
#include "platform/FakeAccounts.h"
#include "platform/mounts/FakeMountTable.h"

namespace {

using namespace tarsel;
namespace fs = std::filesystem;

int generate(const std::string& tree, long files, long folders) {
  std::mt19937 random(20261213);
  struct Folder {
    std::string path;
    int depth;
  };
  std::vector<Folder> all{{tree, 0}};
  fs::create_directories(tree);
  for (long i = 0; i < folders; ++i) {
    // A parent among the folders that may still hold a deeper one.
    const Folder* parent;
    do parent = &all[random() % all.size()];
    while (parent->depth >= 5);
    Folder f{parent->path + "/folder" + std::to_string(i), parent->depth + 1};
    fs::create_directory(f.path);
    all.push_back(std::move(f));
  }
  std::string content(256, 'x');
  for (long i = 0; i < files; ++i) {
    const auto& folder = all[static_cast<std::size_t>(i) % all.size()];
    const std::string name = (i % 97 == 0 ? "/.hidden" : "/file") + std::to_string(i) + ".dat";
    const int fd = ::open((folder.path + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    (void)!::write(fd, content.data(), static_cast<std::size_t>(i % 256));
    ::close(fd);
  }
  return 0;
}

// Writes one line per file kept, as find's -printf '%s %T@ %p\n' does.
class Printer final : public fileSystemEnumeratorProtocol {
 public:
  explicit Printer(const TarselOperationFileExcludeController& rules) : rules_(rules) { buffer_.reserve(1 << 20); }
  ~Printer() override { flush(); }

  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string&) override {}
  bool shouldExcludeFromEnumerationForFolder(const std::string& path, const struct stat& facts) override {
    return rules_.isPathExcluded(path, &facts);
  }
  bool shouldExcludeEntryFromEnumeration(const std::string& path, std::size_t parentLength,
                                         const struct stat& facts) override {
    return rules_.isEntryExcluded(path, parentLength, facts);
  }
  void didFoundFile(const std::string& path, const struct stat& st) override {
    char number[32];
    auto put = [&](auto value) {
      auto r = std::to_chars(number, number + sizeof number, value);
      buffer_.append(number, r.ptr);
    };
    put(static_cast<long long>(st.st_size));
    buffer_ += ' ';
    put(static_cast<long long>(st.st_mtim.tv_sec));
    buffer_ += '.';
    std::snprintf(number, sizeof number, "%09ld", static_cast<long>(st.st_mtim.tv_nsec));
    buffer_ += number;
    buffer_ += "0 ";
    buffer_ += path;
    buffer_ += '\n';
    ++files_;
    if (buffer_.size() > (1u << 20) - 8192) flush();
  }
  void didEndEnumeration() override { flush(); }
  long files() const { return files_; }

 private:
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(1, buffer_.data() + done, buffer_.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  const TarselOperationFileExcludeController& rules_;
  std::string buffer_;
  long files_ = 0;
};

int walk(const std::string& tree, const std::string& root) {
  ::setenv("TARSEL_ROOT", root.c_str(), 1);
  reloadSystemRoot();
  auto accounts = std::make_shared<FakeAccounts>();
  accounts->add("bench", ::getuid(), root + "/home/bench");
  TarselOperationFileExcludeController rules({accounts, std::make_shared<FakeMountTable>()});
  rules.setUserName("acct");
  rules.setProfileName("bench");
  rules.initializeExcludeDictionary();
  TarselFileSystemEnumerator::Services services;
  services.rights = MeasuringUser{"", ::getuid(), ::getgid()};
  RealClock clock;  // the enumeration settings turn the pauses off
  services.clock = &clock;
  TarselFileSystemEnumerator walker(services);
  Printer printer(rules);
  walker.setDelegate(&printer);
  walker.enumerateSet({tree});
  return printer.files() > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc >= 3)
    return generate(argv[2], argc > 3 ? std::atol(argv[3]) : 200000, argc > 4 ? std::atol(argv[4]) : 2000);
  if (mode == "walk" && argc >= 4) return walk(argv[2], argv[3]);
  std::fprintf(stderr, "usage: walk_bench generate TREE [FILES] [FOLDERS] | walk TREE ROOT\n");
  return 2;
}
