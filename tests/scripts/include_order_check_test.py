#!/usr/bin/env python3
"""scripts/include-order-check on small trees: what it lets through and what it refuses."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "include-order-check")

CMAKE = textwrap.dedent("""\
    # Libraries, lowest first.
    tarsel_library(foundation foundation
      DEPS Threads::Threads)
    tarsel_library(lower lower DEPS foundation)
    tarsel_library(middle area/middle DEPS lower)
    tarsel_library(upper area/upper DEPS middle)
    tarsel_library(side side DEPS foundation)
    # tarsel_library(commented commented DEPS upper)
    add_executable(Program area/main.cpp)
    target_link_libraries(Program PRIVATE
      middle lower foundation)
    """)


class Tree:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.write("CMakeLists.txt", CMAKE)
        # A clean start: each library and two of foundation's folders.
        self.write("foundation/runtime/Clock.h", "#pragma once\n")
        self.write("foundation/logging/Logger.h", '#pragma once\n#include "foundation/runtime/Clock.h"\n')
        self.write("lower/Low.h", '#pragma once\n#include "foundation/logging/Logger.h"\n#include <vector>\n')
        self.write("area/middle/Mid.h", '#pragma once\n#include "lower/Low.h"\n')
        self.write("area/upper/Up.cpp", '#include "area/middle/Mid.h"\n#include "foundation/runtime/Clock.h"\n')
        self.write("side/Side.h", '#pragma once\n#include "foundation/runtime/Clock.h"\n')
        self.write("area/main.cpp", '#include "area/middle/Mid.h"\n')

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


class IncludeOrderCheckTest(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()
        self.addCleanup(self.tree.close)

    def refused(self, files):
        """The lines the check prints for a fresh tree with these files added; it must fail."""
        tree = Tree()
        self.addCleanup(tree.close)
        for rel, text in files.items():
            tree.write(rel, text)
        code, lines = tree.check()
        self.assertEqual(code, 1, lines)
        return lines

    def test_a_tree_in_order_passes_with_links_through_other_libraries(self):
        code, lines = self.tree.check()
        self.assertEqual((code, lines), (0, []))

    def test_includes_against_the_library_order_are_reported_with_file_and_line(self):
        cases = [
            # (file, text, the start of the one line expected)
            ("lower/Bad.cpp", '#include "lower/Low.h"\n\n#include "area/upper/Up.h"\n',
             "lower/Bad.cpp:3: library lower includes area/upper/Up.h of upper"),
            ("side/Bad.cpp", '#include "lower/Low.h"\n',
             "side/Bad.cpp:1: library side includes lower/Low.h of lower"),
            ("foundation/runtime/Bad.cpp", '  #  include "side/Side.h"\n',
             "foundation/runtime/Bad.cpp:1: library foundation includes side/Side.h of side"),
            ("area/middle/Bad.cpp", '#include "tools/Helper.h"\n',
             "area/middle/Bad.cpp:1: library middle includes tools/Helper.h, which belongs to no library"),
            ("area/main.cpp", '#include "area/middle/Mid.h"\n#include "area/upper/Up.h"\n',
             "area/main.cpp:2: the program of area/main.cpp includes area/upper/Up.h of upper"),
            # A file in a subfolder of a library, at any depth, is that library's.
            ("area/middle/channels/deep/Bad.cpp", '#include "../../Mid.h"\n#include "area/upper/Up.h"\n',
             "area/middle/channels/deep/Bad.cpp:2: library middle includes area/upper/Up.h of upper"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                lines = self.refused({"area/upper/Up.h": "#pragma once\n", "tools/Helper.h": "#pragma once\n",
                                      rel: text})
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(expected), lines[0])

    def test_foundation_folders_include_only_lower_layers(self):
        cases = [
            ("foundation/runtime/Loop.cpp", '#include "foundation/logging/Logger.h"\n',
             "foundation/runtime/Loop.cpp:1: foundation/runtime includes foundation/logging/Logger.h, "
             "but foundation/logging is in a layer above foundation/runtime"),
            ("foundation/runtime/Time.cpp", '#include "foundation/paths/Root.h"\n',
             "foundation/runtime/Time.cpp:1: foundation/runtime includes foundation/paths/Root.h, "
             "but foundation/paths is in the same layer as foundation/runtime"),
            ("foundation/wanderer/Thing.h", '#include "foundation/runtime/Clock.h"\n',
             "foundation/wanderer/Thing.h:1: foundation/wanderer has no place in the order"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                lines = self.refused({"foundation/paths/Root.h": "#pragma once\n", rel: text})
                self.assertTrue(any(line.startswith(expected) for line in lines), lines)

    def test_includes_inside_block_comments_and_of_the_same_folder_pass(self):
        self.tree.write("foundation/runtime/Doc.h",
                        '#pragma once\n/*\n#include "foundation/logging/Logger.h"\n*/\n'
                        '#include "foundation/runtime/Clock.h"\n#include "Clock.h"\n')
        code, lines = self.tree.check()
        self.assertEqual((code, lines), (0, []))

    def test_an_unreadable_library_list_is_an_error_of_its_own(self):
        self.tree.write("CMakeLists.txt", "project(Empty)\n")
        code, _ = self.tree.check()
        self.assertEqual(code, 2)

    def test_the_graph_names_each_cycle(self):
        self.tree.write("foundation/runtime/Loop.cpp", '#include "foundation/logging/Logger.h"\n')
        done = subprocess.run([sys.executable, CHECK, "--root", self.tree.root, "--graph"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("logging -> runtime  (1, e.g. foundation/logging/Logger.h:2)", done.stdout)
        self.assertIn("cycle among: logging runtime", done.stdout)


if __name__ == "__main__":
    unittest.main()
