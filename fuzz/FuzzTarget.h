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
#include <map>
#include <string>

namespace tarsel::fuzz {

using TargetFunction = int (*)(const std::uint8_t* data, std::size_t size);

// Name → entry of every target linked into the corpus replay test.
std::map<std::string, TargetFunction>& registeredTargets();

struct TargetRegistrar {
  TargetRegistrar(const char* name, TargetFunction fn) { registeredTargets()[name] = fn; }
};

}  // namespace tarsel::fuzz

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
