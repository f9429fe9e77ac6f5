/*
 * Checks what RealMachineIdentity reports from identity files placed under a temporary root, and
 * which values it treats as absent. A TempRoot is made before the object under test, whose default
 * constructor then reads below that root. The last test passes "/" and looks at the running
 * system, so it checks bounds and not exact values.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/machine/RealMachineIdentity.h"
#include "tests/support/TempRoot.h"

namespace tarsel {
namespace {

TEST(RealMachineIdentityTest, ReadsIdentityFilesUnderTheRoot) {
  test::TempRoot root;
  root.writeFile("/sys/class/dmi/id/product_serial", "PF2ABC7/X\n");
  root.writeFile("/sys/class/dmi/id/product_name", "20XW0055GE\n");
  root.writeFile("/sys/class/dmi/id/product_version", "ThinkPad X1 Carbon Gen 9\n");
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // The file itself holds backslashes before the inner quotes, so the reader has to strip the
  // outer quotes and undo the escapes.
  root.writeFile("/etc/machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME=\"Alice's \\\"Work\\\" Laptop\"\n");
  root.writeFile("/etc/hostname", "alice-laptop\n");
  RealMachineIdentity id;
  EXPECT_EQ(id.platformSerialNumber(), "PF2ABC7/X");
  EXPECT_EQ(id.machineId(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(id.computerName(), "Alice's \"Work\" Laptop");
  EXPECT_EQ(id.localHostName(), "alice-laptop");
  EXPECT_EQ(id.hardwareModel(), "20XW0055GE");
  EXPECT_EQ(id.hardwareModelIdentifier(), "ThinkPad X1 Carbon Gen 9");
}

TEST(RealMachineIdentityTest, MissingOrPlaceholderValuesAreAbsent) {
  test::TempRoot root;
  // Made before the files are written: the machine id is absent at first and found later through
  // the same object, so an absent value is not remembered.
  RealMachineIdentity id;
  EXPECT_FALSE(id.platformSerialNumber());
  EXPECT_FALSE(id.machineId());
  EXPECT_FALSE(id.computerName());
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(id.localHostName(), host);  // the root has no /etc/hostname
  for (const char* placeholder : {"To Be Filled By O.E.M.", "Default string", "0", "   ", "Not Specified", "0000000"}) {
    root.writeFile("/sys/class/dmi/id/product_serial", std::string(placeholder) + "\n");
    EXPECT_FALSE(id.platformSerialNumber()) << placeholder;
  }
  // With no /etc/machine-id under this root, the D-Bus copy is what supplies the id.
  root.writeFile("/var/lib/dbus/machine-id", "fedcba98765432100123456789abcdef\n");
  EXPECT_EQ(id.machineId(), "fedcba98765432100123456789abcdef");
}

TEST(RealMachineIdentityTest, RunningSystemFacts) {
  RealMachineIdentity id("/");
  EXPECT_GT(id.physicalMemoryBytes(), 0u);
  EXPECT_GE(id.activeProcessorCount(), 1u);
  EXPECT_FALSE(id.machineArchitecture().empty());
  EXPECT_FALSE(id.kernelRelease().empty());
}

}  // namespace
}  // namespace tarsel
