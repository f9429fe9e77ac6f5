#pragma once
// One entry point per parser of outside input, written once and used twice:
//  - in a clang build with TARSEL_BUILD_FUZZ=ON each target file becomes its own
//    libFuzzer program (TARSEL_FUZZING defined, the entry is LLVMFuzzerTestOneInput);
//  - in the normal test build every target file is linked into one GoogleTest
//    program that feeds it each file of fuzz/corpus/<name>/ (the registry below).
//
//   #include "fuzz/FuzzTarget.h"
//   TARSEL_FUZZ_TARGET(engine_record) {
//     ... parse (data, size); never abort on bad input ...
//     return 0;
//   }

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "foundation/paths/SystemRoot.h"

namespace tarsel::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Name → entry of every target linked into the corpus replay test.
std::map<std::string, TargetFunction>& registeredTargets();

struct TargetRegistrar {
  TargetRegistrar(const char* name, TargetFunction fn) { registeredTargets()[name] = fn; }
};

// Points TARSEL_ROOT at a fresh temporary folder, once per process, and
// removes it at exit: targets whose parser writes trace lines must never
// write into the machine's own folders (the fuzzers may run as root).
inline void useScratchRoot() {
  static const bool done = [] {
    char folder[] = "/tmp/tarsel-fuzz-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    static std::string path = folder;
    ::setenv("TARSEL_ROOT", path.c_str(), 1);
    reloadSystemRoot();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    });
    return true;
  }();
  (void)done;
}

}  // namespace tarsel::fuzz

// A property of the parser that must hold for every input (a round trip, a
// result independent of how the bytes were cut): a failure is a finding.
#define TARSEL_FUZZ_CHECK(cond)                                                            \
  do {                                                                                     \
    if (!(cond)) {                                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)

#if defined(TARSEL_FUZZING)
#define TARSEL_FUZZ_TARGET(name)                                                       \
  static int tarselFuzz_##name(const std::uint8_t* data, std::size_t size);            \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {  \
    return tarselFuzz_##name(data, size);                                              \
  }                                                                                    \
  static int tarselFuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define TARSEL_FUZZ_TARGET(name)                                                            \
  static int tarselFuzz_##name(const std::uint8_t* data, std::size_t size);                 \
  static const ::tarsel::fuzz::TargetRegistrar tarselFuzzRegistrar_##name(#name,           \
                                                                           &tarselFuzz_##name); \
  static int tarselFuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
