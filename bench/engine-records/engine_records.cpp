// engine_records: generates an engine output file, or reads one the way the
// daemon does: line by line, each line of 76 characters or more parsed into
// one reused transfer record, counting the records that name a file.
//
//   engine_records generate FILE LINES
//   engine_records parse FILE

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/engine/FileTransferData.h"
#include "foundation/engine/MVSYNCParser.h"

namespace {

int generate(const char* path, long lines) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 1;
  std::string line;
  for (long i = 0; i < lines; ++i) {
    // Names as a backup set holds them: folders, blanks, now and then an
    // entity or a character beyond ASCII.
    std::string name = "Users/alice/Documents/Project " + std::to_string(i % 97) + "/report-" + std::to_string(i);
    if (i % 10 == 0) name += " &amp; notes";
    if (i % 13 == 0) name += " caf\xC3\xA9";
    name += ".txt";
    const long size = 1000 + (i * 7919) % 1000000;
    line = "<item offset=\"" + std::to_string(size) + "\" size=\"" + std::to_string(size) + "\" tottrf_sz=\"" +
           std::to_string(size * (i + 1)) + "\" tot_sz=\"987654321\" cum_size=\"" + std::to_string(size) +
           "\" per=\"100\" rate_trf=\"1.00 MB/s\" remain_time=\"00:00:00\" trf_type=\"" +
           (i % 3 == 0 ? "FULL" : i % 3 == 1 ? "INCREMENTAL" : "SYNC") + "\" fname=\"" + name +
           "\" file_ver=\"1\" mod_time=\"1709672823\" chk=\"0cc175b9c0f1b6a831c399e269772661\" complete_seekid=\"" +
           std::to_string(1000000 + i) + "\" version=\"1\" checksum_changed=\"0\" "
           "initial_checksum=\"0cc175b9c0f1b6a831c399e269772661\"/>\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int parse(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  tarsel::FileTransferData record;
  record.setRefersToLine(true);  // as the daemon's transfer parser: read before the next line
  long lines = 0, records = 0, rejected = 0;
  auto handle = [&](std::string_view line) {
    ++lines;
    if (line.size() < 76) return;
    if (tarsel::MVSYNCParser::ParseLineStr(line, record, 0) == 0 && record.fname.isSet())
      ++records;
    else
      ++rejected;
  };
  // Large reads, as the runners' tail reads do; a line cut by the end of a
  // block is carried to the next.
  std::vector<char> buf(4 << 20);
  size_t carried = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + carried, buf.size() - carried);
    if (n < 0) return 1;
    size_t filled = carried + static_cast<size_t>(n);
    if (n == 0) {
      if (filled) handle(std::string_view(buf.data(), filled));
      break;
    }
    size_t pos = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + pos, '\n', filled - pos);
      if (!nl) break;
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      handle(std::string_view(buf.data() + pos, end - pos));
      pos = end + 1;
    }
    carried = filled - pos;
    if (carried == buf.size()) buf.resize(buf.size() * 2);  // one line longer than the buffer
    std::memmove(buf.data(), buf.data() + pos, carried);
  }
  ::close(fd);
  std::printf("%ld lines, %ld records, %ld rejected\n", lines, records, rejected);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2], std::atol(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "parse") == 0) return parse(argv[2]);
  std::fprintf(stderr, "usage: engine_records generate FILE LINES | parse FILE\n");
  return 2;
}
