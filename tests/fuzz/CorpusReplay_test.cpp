// Feeds every fuzz target each seed input of its corpus folder: the inputs that
// once crashed a parser stay tests in the normal sanitizer build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace tarsel::fuzz {

// The map is created on first use, so a target can be registered during static initialization,
// whatever the order in which source files are initialized.
std::map<std::string, TargetFunction>& registeredTargets() {
  static std::map<std::string, TargetFunction> targets;
  return targets;
}

namespace {

std::vector<std::string> targetNames() {
  std::vector<std::string> names;
  for (const auto& [name, fn] : registeredTargets()) names.push_back(name);
  return names;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusReplay, EverySeedInputIsHandledWithoutAbort) {
  // The parameter is both the key in the map and the name of the folder, so a target without a
  // folder of its own fails here.
  const std::filesystem::path folder = std::filesystem::path(TARSEL_FUZZ_CORPUS_DIR) / GetParam();
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "no corpus folder " << folder;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(registeredTargets().at(GetParam())(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size()),
              0);
    ++files;
  }
  // Without this count a folder with no regular files would pass with nothing tested.
  EXPECT_GT(files, 0u) << "empty corpus folder " << folder;
}

// GoogleTest evaluates the generator in InitGoogleTest, after static initialization, so targets
// registered by then are found. The name becomes part of the test name and may therefore hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, ::testing::ValuesIn(targetNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace tarsel::fuzz
