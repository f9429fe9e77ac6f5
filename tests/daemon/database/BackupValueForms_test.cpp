// The file NAME and image test of a row, written for every file row: the
// forms the rows are keyed by and the thumbnail flag they carry.

#include <gtest/gtest.h>

#include <string>

#include "daemon/database/backup/BackupValueForms.h"

namespace tarsel {
namespace {

TEST(BackupValueFormsTest, AFilePathGivesItsQuotedLastComponentIntoAReusedBuffer) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/a/b/c.txt", "'c.txt'"}, {"/a/b/", "'b'"},    {"/", "'/'"},          {"plain", "'plain'"},
      {"/a//", "'a'"},          {"/x/it's", "'it's'"}, {"/a/b c/d e", "'d e'"}, {"", "''"},
  };
  std::string reused = "a much longer text than any of the names below";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dbforms::fileName(c.path), c.name);
    dbforms::fileNameInto(reused, c.path);
    EXPECT_EQ(reused, c.name);
    EXPECT_EQ("'" + dbforms::lastPathComponent(c.path) + "'", c.name);
  }
}

TEST(BackupValueFormsTest, AnImageIsKnownByItsExtensionInAnyCase) {
  struct Case {
    const char* path;
    bool image;
  };
  const Case cases[] = {
      {"/a/p.jpg", true},       {"/a/P.JPG", true},      {"/a/p.JpEg", true},    {"/a/p.tiff", true},
      {"/a/p.rle", true},       {"/a/p.gif/", true},     {"/a/p.jpegx", false},  {"/a/p.txt", false},
      {"/a/p.", false},         {"/a/png", false},       {"/a.png/p", false},    {"/a/p.tar.png", true},
      {"/a/.png", true},        {"/", false},            {"", false},            {"/a/p.JP2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dbforms::isSupportedImage(c.path), c.image);
  }
}

}  // namespace
}  // namespace tarsel
