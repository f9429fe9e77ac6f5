// The dashboard's progress record of a running operation: the attributes in
// their order, the transfer type codes, "(null)" for what the dictionary
// lacks, and every value escaped.

#include "daemon/schedule_logs/reports/RemoteProgressRecord.h"

#include <gtest/gtest.h>

#include "foundation/values/Value.h"

namespace tarsel {
namespace {

TEST(RemoteProgressRecord, TypeCodesOfTheTransferModes) {
  // Square brackets and letter case do not affect the code here: "[Full Backup]" and "Full" both
  // give 1, "[Incremental Restore]" and "INCREMENTAL" both give 2. An unknown or empty mode gives
  // the literal text "(null)", not an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"[Full Backup]", "1"},        {"[Full Restore]", "1"},        {"Full", "1"},
      {"[Incremental Backup]", "2"}, {"[Incremental Restore]", "2"}, {"INCREMENTAL", "2"},
      {"[Sync File]", "4"},          {"[Something]", "(null)"},      {"", "(null)"},
  };
  for (const auto& [mode, code] : cases) EXPECT_EQ(remoteTransferTypeCode(mode), code) << mode;
}

TEST(RemoteProgressRecord, EveryValueIsEscapedAndAMissingOneIsNull) {
  Value d = Value::makeDictionary();
  // This name holds all five characters that XML reserves. The ampersand must be escaped first or
  // in the same pass, otherwise the &quot; made from a quote would turn into &amp;quot;.
  d.set("filename", "/a \"b\" <c> & 'd'.txt");
  d.set("tansferMode", "[Incremental Backup]");
  d.set("Remotefilesize", "12");
  d.set("RemoteCumulativeSize", "34");
  d.set("RemoteTotalSize", "56");
  d.set("RemotePercentage", "61");
  d.set("elapsedtime", "00:00:07");
  d.set("estimatedTime", "00:00:04");
  // RemoteTransferSpeed is left out of the dictionary on purpose, so trfrate alone reads "(null)".
  // The user name comes in as an argument, yet is escaped like the dictionary's values.
  EXPECT_EQ(remoteProgressRecord(d, "Backup", "An\"na", "1"),
            "<item desc=\"\" fname=\"/a &quot;b&quot; &lt;c&gt; &amp; &apos;d&apos;.txt\" type=\"2\" fsize=\"12\" "
            "cumsize=\"34\" totrfsize=\"56\" trfrate=\"(null)\" totpers=\"61\" telapse=\"00:00:07\" "
            "tleft=\"00:00:04\" bckstart=\"0\" opType=\"Backup\" username=\"An&quot;na\" prgtype=\"1\" />");
  // With an empty dictionary only the fixed attributes and the three arguments carry text.
  EXPECT_EQ(remoteProgressRecord(Value::makeDictionary(), "Restore", "Anna", "3"),
            "<item desc=\"\" fname=\"(null)\" type=\"(null)\" fsize=\"(null)\" cumsize=\"(null)\" "
            "totrfsize=\"(null)\" trfrate=\"(null)\" totpers=\"(null)\" telapse=\"(null)\" tleft=\"(null)\" "
            "bckstart=\"0\" opType=\"Restore\" username=\"Anna\" prgtype=\"3\" />");
}

}  // namespace
}  // namespace tarsel
