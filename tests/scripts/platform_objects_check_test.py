#!/usr/bin/env python3
"""scripts/platform-objects-check on small trees: what it lets through and what it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "platform-objects-check")

PLATFORM_H = """#pragma once
// The daemon's platform services.
struct DaemonPlatform {
  RealClock clock;
  RealSpawner spawner;
  std::shared_ptr<const MountTable> mounts;
};
"""
PLATFORM_CPP = """#include "daemon/wiring/DaemonPlatform.h"
#include "platform/mounts/RealMountTable.h"
DaemonPlatform::DaemonPlatform() {
  mounts = std::make_shared<const tarsel::RealMountTable>();
  events = makeRealFileSystemEvents();
}
"""
MAIN = """int main() {
  DaemonPlatform platform;  // a RealMountTable named in a comment makes nothing
}
"""


class Tree:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("platform/mounts/RealMountTable.h", "class RealMountTable final : public MountTable {\n};\n")
        self.write("platform/processes/RealProcessTable.h", "class RealProcessTable final : public ProcessTable {\n};\n")
        self.write("platform/events/RealFanotifyEvents.h",
                   "std::shared_ptr<FileSystemEvents> makeRealFileSystemEvents();\n")
        self.write("daemon/wiring/DaemonPlatform.h", PLATFORM_H)
        self.write("daemon/wiring/DaemonPlatform.cpp", PLATFORM_CPP)
        self.write("daemon/main.cpp", MAIN)
        # A layer that is handed the table, and a class of a layer named Real... that is no platform class.
        self.write("daemon/core/Layer.cpp",
                   '#include "platform/mounts/RealMountTable.h"\n'
                   "void use(const MountTable& mounts);\n"
                   "class RealJobContext final {};\n"
                   "auto job = std::make_shared<RealJobContext>();\n")

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def check(self):
        done = subprocess.run([sys.executable, CHECK, "--root", self.root], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout.splitlines()

    def close(self):
        self.dir.cleanup()


class PlatformObjectsCheckTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.close()

    def test_a_tree_whose_root_makes_each_service_once_passes(self):
        self.assertEqual(self.tree.check(), (0, []))

    def test_a_layer_making_a_platform_object_is_refused_in_each_form(self):
        cases = [
            ("std::make_shared<RealMountTable>()", "RealMountTable"),
            ("static const tarsel::RealMountTable mounts;", "RealMountTable"),
            ("count(RealProcessTable(), name);", "RealProcessTable"),
            ("RealProcessTable table{\"/proc\"};", "RealProcessTable"),
            ("auto events = makeRealFileSystemEvents();", "makeRealFileSystemEvents"),
            ("auto* t = new RealMountTable;", "RealMountTable"),
        ]
        for code, name in cases:
            with self.subTest(code=code):
                self.tree.write("daemon/core/Fallback.cpp", "void f() {\n  " + code + "\n}\n")
                status, lines = self.tree.check()
                self.assertEqual(status, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith("daemon/core/Fallback.cpp:2: makes " + name), lines)

    def test_a_second_making_in_the_root_is_refused(self):
        self.tree.write("daemon/wiring/DaemonPlatform.cpp",
                        PLATFORM_CPP + "void more() { auto again = std::make_shared<RealMountTable>(); }\n")
        status, lines = self.tree.check()
        self.assertEqual(status, 1)
        self.assertEqual(lines, ["daemon/wiring/DaemonPlatform.cpp:7: makes RealMountTable a second time"])

    def test_the_root_struct_is_made_once_in_main(self):
        for where, text in [("daemon/main.cpp", MAIN + "void twice() { DaemonPlatform other; }\n"),
                            ("daemon/core/Second.cpp", "void f() { DaemonPlatform mine; }\n")]:
            with self.subTest(where=where):
                self.tree.write(where, text)
                status, lines = self.tree.check()
                self.assertEqual(status, 1)
                self.assertIn("DaemonPlatform must be made once, in daemon/main.cpp", "\n".join(lines))
                self.tree.close()
                self.tree = Tree()


if __name__ == "__main__":
    unittest.main()
