/*
 * Writes record and message lines to their descriptors and applies the output faults on the way.
 * record() checks hang and crash first, then pauses, counts the line and either holds or writes
 * it; error() writes at once and copies to the log if one is open. The Faults object is kept by
 * reference and must outlive the Output. The destructor does not write a held record, so finish()
 * has to run before it.
 */
#include "tools/kovra/Output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "tools/kovra/Files.h"

namespace kovra {

namespace {
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take part of the bytes, so go on from where it stopped.
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void sleepMs(long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

[[noreturn]] void crash() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // A handler or an ignored SIGABRT would keep the process from dying of the signal.
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
  _exit(134);
}

int openAppend(const std::string& path, int fallback) {
  if (path.empty()) return fallback;
  int fd = openForAppend(path);
  if (fd < 0) {
    std::fprintf(stderr, "kovra: cannot open %s\n", path.c_str());
    _exit(11);
  }
  return fd;
}
}  // namespace

Output::Output(const std::string& outPath, const std::string& errPath, const Faults& faults)
    : out_(openAppend(outPath, 1)), err_(openAppend(errPath, 2)), faults_(faults) {}

Output::~Output() {
  // Descriptors 1 and 2 are the fallbacks for an empty path and are not ours to close.
  if (out_ > 2) ::close(out_);
  if (err_ > 2) ::close(err_);
  if (log_ > 2) ::close(log_);
}

void Output::writeLine(int fd, const std::string& line, bool newline) {
  std::string text = newline ? line + "\n" : line;
  if (faults_.splitMs >= 0 && text.size() > 1) {
    // "abc\n" goes out as "ab", then "c\n" after the pause.
    size_t half = text.size() / 2;
    writeAll(fd, text.data(), half);
    sleepMs(faults_.splitMs);
    writeAll(fd, text.data() + half, text.size() - half);
  } else {
    writeAll(fd, text.data(), text.size());
  }
}

void Output::record(const std::string& line) {
  // The count covers earlier records, so with N = 2 two records pass and the third call blocks.
  if (faults_.hangAfter >= 0 && count_ >= faults_.hangAfter) {
    for (;;) pause();  // until someone kills us
  }
  if (faults_.crashAfter >= 0 && count_ >= faults_.crashAfter) {
    finish();
    writeAll(out_, line.data(), line.size() / 2);
    crash();
  }
  sleepMs(faults_.slowMs);
  ++count_;
  if (faults_.noFinalNewline) {
    // Hold each record until the next one shows it was not the last.
    if (holding_) writeLine(out_, held_, true);
    held_ = line;
    holding_ = true;
    return;
  }
  writeLine(out_, line, true);
}

void Output::error(const std::string& line) {
  writeLine(err_, line, true);
  if (log_ >= 0) writeLine(log_, line, true);
}

void Output::alsoLogErrorsTo(const std::string& path) {
  if (log_ > 2) ::close(log_);
  // An empty path or a failed open leaves -1, which makes error() skip the log.
  log_ = path.empty() ? -1 : openForAppend(path);
}

void Output::finish() {
  if (holding_) writeLine(out_, held_, false);
  holding_ = false;
}

std::string xmlEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  // Unsigned, so that bytes of 0x80 and above do not compare as below 0x20; they pass through
  // unchanged, while a tab becomes "&#9;".
  for (unsigned char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20) {
          out += "&#" + std::to_string(c) + ";";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace kovra
