// The stored, Mac and drive forms of paths, checked on worked examples: a file
// name with an apostrophe and a backslash, computer folder STUDIO.
#include <gtest/gtest.h>

#include "daemon/database/local/ServerPathForms.h"

namespace tarsel {
namespace {

namespace pf = pathforms;
// After C++ escaping the text holds a single backslash, in "a\b.txt", and one apostrophe. These
// are the two characters the stored form has to treat specially.
const std::string kFile = "/Users/ann/Docs/Bob's a\\b.txt";

// One row of the table: a label for the failure message, the text the conversion gave, and the
// text it should give.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// The rows are plain string comparisons, so a new rule needs one more line. The literals are
// C++-escaped: "\\\\Users" is a text with two leading backslashes. In the trim pair "//Users/ann"
// turns into two backslashes and gains one more in front, making three. The last argument decides
// whether the third is removed.
TEST(ServerPathForms, WorkedExamples) {
  // Each conversion runs while this array is being built, before the first comparison is made.
  const Case cases[] = {
      {"stored, folder joined, storage-service mark", pf::storedForm(pf::folderJoin("STUDIO", kFile), true, true),
       "\\\\STUDIO\\Users\\ann\\Docs\\Bob''s a!%b.txt"},
      {"stored, no mark, no folder", pf::storedForm(kFile, false, true), "\\\\Users\\ann\\Docs\\Bob''s a\\b.txt"},
      {"trim removes a third backslash", pf::storedForm("//Users/ann", false, true), "\\\\Users\\ann"},
      {"no trim keeps it", pf::storedForm("//Users/ann", false, false), "\\\\\\Users\\ann"},
      {"reverse with the mark", pf::macPath("\\\\STUDIO\\Users\\ann\\Docs\\Bob''s a!%b.txt", true),
       "/STUDIO/Users/ann/Docs/Bob's a\\b.txt"},
      {"level removal", pf::removeLevel("/STUDIO/Users/ann/Docs/Bob's a\\b.txt"), kFile},
      {"level removal of the folder alone", pf::removeLevel("/STUDIO"), "/"},
      {"manager, mpcName with slash", pf::dbManagerStoredForm("/Users/ann", true, "/STUDIO", false),
       "\\\\STUDIO\\Users\\ann"},
      {"manager, mpcName without slash", pf::dbManagerStoredForm("/Users/ann", true, "STUDIO", false),
       "\\STUDIO\\Users\\ann"},
      {"manager, path already under mpcName", pf::dbManagerStoredForm("/STUDIO/a", true, "/STUDIO", false),
       "\\\\STUDIO\\a"},
      {"manager, nil path", pf::dbManagerStoredForm(std::nullopt, true, "/STUDIO", false), "\\\\STUDIO"},
      {"manager, nil path and no name", pf::dbManagerStoredForm(std::nullopt, true, "", false), ""},
      {"drive form", pf::driveForm("/Users/ann", true, "STUDIO", false, ""), "/STUDIO/Users/ann"},
      {"drive form, name without slash", pf::driveForm("STUDIO/Users/ann", true, "STUDIO", false, ""),
       "/STUDIO/Users/ann"},
      {"drive form, already under the folder", pf::driveForm("/STUDIO/Users/ann", true, "STUDIO", false, ""),
       "/STUDIO/Users/ann"},
      {"drive form, nil", pf::driveForm(std::nullopt, true, "STUDIO", false, ""), "\\\\STUDIO"},
      {"drive form, not local", pf::driveForm("/Users/ann", false, "STUDIO", false, ""), "/Users/ann"},
      {"drive form, de-duplicating", pf::driveForm("/Users/ann", true, "STUDIO", true, "root7"),
       "/root7/Users/ann"},
      {"local manager agrees with the drive form",
       pf::localManagerDriveForm("STUDIO/Users/ann", true, false, "", "/STUDIO"), "/STUDIO/Users/ann"},
      {"local manager, de-duplicating", pf::localManagerDriveForm("/Users/ann", true, true, "disk9", "/STUDIO"),
       "/disk9/Users/ann"},
      {"wifi form, nil", pf::wifiDriveForm(std::nullopt, "STUDIO"), "\\\\STUDIO"},
      {"merge wrapper stored", pf::dataBaseWrapperStoredForm("/Users/ann"), "\\\\Users\\ann"},
      {"merge wrapper reverse keeps doubled apostrophes", pf::dataBaseWrapperMacPath("\\\\Users\\ann''s"),
       "Users/ann''s"},
      {"merge wrapper reverse of a short text", pf::dataBaseWrapperMacPath("\\\\"), ""},
      {"merge wrapper nil", pf::dataBaseWrapperStoredForm(std::nullopt), ""},
      {"join with an empty name", pf::folderJoin("", "/Users/ann"), "//Users/ann"},
      {"concatenation", pf::folderConcat("STUDIO", "/Users/ann"), "/STUDIO/Users/ann"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the label tells which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The mark is "!%", which stands in for a backslash belonging to a name. With it "a\b.txt" is
// stored as "a!%b.txt", so each backslash left in the stored text is a separator and can be turned
// back into a slash.
TEST(ServerPathForms, BackslashSurvivesTheRoundTripOnlyWithTheMark) {
  // The same flag has to be given in both directions. The doubled apostrophe and the extra leading
  // backslash are also undone here, so the result equals kFile exactly.
  EXPECT_EQ(pf::macPath(pf::storedForm(kFile, true, true), true), kFile);
  // Without the mark the name's backslash comes back as a separator.
  EXPECT_EQ(pf::macPath(pf::storedForm(kFile, false, true), false), "/Users/ann/Docs/Bob's a/b.txt");
}

}  // namespace
}  // namespace tarsel
