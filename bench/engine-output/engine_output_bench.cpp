// engine_output_bench: generates an engine output file, or runs the engine
// output parser over one, as the engine operation does: the file read in
// pieces, every piece handed to the parser, every result counted by a stand-in
// engine operation. Pacing is off: the pauses are deliberate and not what is
// measured.
//
//   engine_output_bench generate LINES FILE
//   engine_output_bench parse FILE

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/operations/progress/TarselCoreOperationOutputParserController.h"
#include "daemon/operations/errors/TarselOperationErrorDataModel.h"
#include "foundation/runtime/Clock.h"

namespace {

using tarsel::TarselCoreOperationOutputParserController;
using tarsel::TarselCoreOperationParserDelegate;

// Counts what an engine operation would count.
class CountingEngine : public TarselCoreOperationParserDelegate {
 public:
  long long transferred = 0, inSync = 0, progressOnly = 0;
  double bytes = 0, quota = 0;
  int engineOperationType() const override { return 0; }
  int engineOperationDetailedType() const override { return 0; }
  std::int64_t engineNumber() const override { return 1; }
  int accountType() const override { return 1; }
  std::string serverRoot() const override { return "root"; }
  bool containsFileInBackupList(std::string_view) const override { return false; }
  void addSkippingNonRegularFile(std::string_view) override {}
  bool shouldSlowDownProgress() const override { return false; }
  void parserDidReceiveProgressForFileData(const tarsel::TarselFileProgressResult& r) override {
    if (!r.syncFile) {
      ++progressOnly;
    } else if (*r.syncFile) {
      ++inSync;
    } else {
      ++transferred;
      bytes += r.progressData.filesize.value_or(0);
      quota += r.progressData.totalQuotaSize;
    }
  }
  bool notifySpecialFailureState() const override { return false; }
  std::int64_t filePermissionError() const override { return 0; }
  void setFilePermissionError(std::int64_t) override {}
  void willSendToCollectLinkFailedDetails(const tarsel::Value&) override {}
};

int generate(long long lines, const char* path) {
  FILE* f = std::fopen(path, "w");
  if (!f) {
    std::perror(path);
    return 1;
  }
  static const char* kKinds[] = {"FULL", "INCREMENTAL", "FULL", "FULL", "SYNC"};
  for (long long i = 0; i < lines; ++i) {
    long long size = 1000 + (i * 7919) % 5000000;
    const char* kind = kKinds[i % 5];
    // Most files finish in one record; every tenth also reports progress first.
    const char* per = (i % 10 == 3) ? "42.5" : "100";
    std::fprintf(f,
                 "<item offset=\"%lld\" size=\"%lld\" tottrf_sz=\"%lld\" tot_sz=\"%lld\" cum_size=\"%lld\" "
                 "per=\"%s\" rate_trf=\"1.25MB/s\" remain_time=\"00:00:00\" trf_type=\"%s\" "
                 "fname=\"Users/alice/Documents/Projects &amp; Notes/folder%03lld/file%07lld.txt\" file_ver=\"1\" "
                 "mod_time=\"1709672823\" chk=\"%032llx\" complete_seekid=\"%lld\" version=\"1\" "
                 "checksum_changed=\"0\" initial_checksum=\"\"/>\n",
                 size, size, i * 1000, size, i * 1000, per, kind, i % 1000, i,
                 static_cast<unsigned long long>(i) * 2654435761ULL, 100000 + i);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int parse(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  CountingEngine engine;
  // The parser's clock only times the pauses, which are off here.
  tarsel::RealClock clock;
  TarselCoreOperationOutputParserController parser(clock);
  parser.setOpDelegate(&engine);
  parser.setPacingEnabled(false);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    parser.parseOutputForEngine(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::printf("transferred %lld in-sync %lld progress %lld bytes %.0f quota %.0f\n", engine.transferred,
              engine.inSync, engine.progressOnly, engine.bytes, engine.quota);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return generate(std::atoll(argv[2]), argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2]);
  std::fprintf(stderr, "usage: %s generate LINES FILE | parse FILE\n", argv[0]);
  return 2;
}
