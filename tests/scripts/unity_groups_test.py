#!/usr/bin/env python3
"""scripts/unity-groups on small trees: which sources may share a unit."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "unity-groups")


class Tree:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.sources = []

    def source(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        self.sources.append(path)

    def groups(self, apart=()):
        """Each source's unit, or None when it is compiled on its own."""
        with open(os.path.join(self.root, "list"), "w", encoding="utf-8") as f:
            f.write("\n".join(self.sources) + "\n")
        with open(os.path.join(self.root, "apart.cmake"), "w", encoding="utf-8") as f:
            f.write("set(TARSEL_UNITY_APART\n" + "".join(f"  {a}  # why\n" for a in apart) + ")\n")
        out = os.path.join(self.root, "out.cmake")
        subprocess.run([sys.executable, SCRIPT, "--target", "t", "--root", self.root,
                        "--sources", os.path.join(self.root, "list"),
                        "--apart", os.path.join(self.root, "apart.cmake"), "--out", out], check=True)
        found = {}
        with open(out, encoding="utf-8") as f:
            for line in f:
                m = re.match(r'set_source_files_properties\("([^"]+)".*PROPERTIES (\w+) "?([^")]*)"?\)', line)
                if m:
                    rel = os.path.relpath(m.group(1), self.root)
                    found[rel] = m.group(3) if m.group(2) == "UNITY_GROUP" else None
        return found


class UnityGroups(unittest.TestCase):
    def tree(self):
        t = Tree()
        self.addCleanup(t.dir.cleanup)
        return t

    def test_sources_naming_one_file_level_name_never_share_a_unit(self):
        # Each row: a declaration two sources make at file level.
        cases = [
            "void trace(const std::string& line) { log(line); }",
            "constexpr int kPendingColumns = 13;",
            "const char* const kPage =\n    \"x\";",
            "struct Rows {\n  int n;\n};",
            "enum class State { A };",
            "using Args = std::vector<std::string>;",
            "std::string lower(std::string s) {\n  return s;\n}",
            "using tarsel::test::dict;",
            "MVBackupProgressLogger& logger() { return the(); }",
            "template <typename T>\nT valueOr(const T& v) {\n  return v;\n}",
        ]
        for decl in cases:
            with self.subTest(decl=decl):
                t = self.tree()
                t.source("a/One.cpp", "namespace tarsel {\nnamespace {\n\n" + decl + "\n\n}  // namespace\n}\n")
                t.source("a/Two.cpp", "namespace tarsel {\n\n" + decl.replace("13", "14") + "\n\n}\n")
                t.source("a/Three.cpp", "namespace tarsel {\nvoid three() {}\n}\n")
                g = t.groups()
                self.assertNotEqual(g["a/One.cpp"], g["a/Two.cpp"], decl)
                self.assertIsNotNone(g["a/One.cpp"])
                self.assertEqual(g["a/One.cpp"], g["a/Three.cpp"])

    def test_members_parameters_and_comments_do_not_separate_sources(self):
        t = self.tree()
        body = ("// void trace(const std::string& line)\n"
                "bool Foo::createIndex() { return db_.run(Sql::kIndex); }\n"
                "const char* const Foo::Sql::kIndex = \"CREATE index i ON t (NAME)\";\n"
                "Foo::Foo(int text) : text_(text) {}\n"
                "  void indented(const std::string& text);\n")
        t.source("a/One.cpp", body)
        t.source("a/Two.cpp", body.replace("Foo", "Bar"))
        g = t.groups()
        self.assertEqual(g["a/One.cpp"], g["a/Two.cpp"])

    def test_a_macro_or_a_listed_source_is_compiled_on_its_own(self):
        t = self.tree()
        t.source("a/Macro.cpp", "#define FIELD(x) int x;\nFIELD(a)\n")
        t.source("a/Undone.cpp", "#define FIELD(x) int x;\nFIELD(b)\n#undef FIELD\n")
        t.source("a/Listed.cpp", "void listed() {}\n")
        t.source("a/Plain.cpp", "void plain() {}\n")
        g = t.groups(apart=["a/Listed.cpp"])
        self.assertIsNone(g["a/Macro.cpp"])
        self.assertIsNone(g["a/Listed.cpp"])
        self.assertIsNotNone(g["a/Undone.cpp"])
        self.assertEqual(g["a/Undone.cpp"], g["a/Plain.cpp"])

    def test_a_unit_holds_at_most_eight_sources(self):
        t = self.tree()
        for i in range(17):
            t.source(f"a/S{i:02}.cpp", f"void s{i}() {{}}\n")
        g = t.groups()
        sizes = {}
        for unit in g.values():
            sizes[unit] = sizes.get(unit, 0) + 1
        self.assertEqual(sorted(sizes.values()), [1, 8, 8])


if __name__ == "__main__":
    unittest.main()
