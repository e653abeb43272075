#!/usr/bin/env python3
"""scripts/check-includes.py against a scratch copy of the tree: it passes on the copy as it is,
and fails, naming the file, the line and the two folders, on each kind of upward or sideways
include planted into it.

Usage: test_check_includes.py --root SOURCE_TREE --build BUILD_DIR
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")

# file, text planted at its end, the folder of the file, the folder it must not include.
CASES = [
    ("angle include of a state in ground",
     "src/ground/log.h", "#include <states/app_state.h>", "ground", "states"),
    ("quoted include of a state in ground",
     "src/ground/config.cpp", '#include "states/app_state.h"', "ground", "states"),
    ("relative include of a state in keys",
     "src/keys/vpn_key.cpp", '#include "../states/app_state.h"', "keys", "states"),
    ("sideways include: the API client of the key record",
     "src/backend/api.cpp", '#include "keys/vpn_key.h"', "backend", "keys"),
    ("a header nothing includes yet",
     "src/engine/stray.h", '#pragma once\n#include "ui/key_card.h"', "engine", "ui"),
    ("an include inside a branch the build never takes",
     "src/ground/log.cpp", '#if 0\n#include "ui/my_app.h"\n#endif', "ground", "ui"),
    ("Windows code only mingw-w64 compiles",
     "src/platform/win/data_protection_win.cpp", '#include "store/preferences.h"', "platform",
     "store"),
    ("the native library reaching into the client",
     "native/linux/routing.cpp", '#include "../../src/ground/log.h"', "native", "ground"),
    ("the demo service taking in Qt Test support",
     "tools/demo/demo_service.cpp", '#include "../../tests/support/test_util.h"', "demo",
     "tests"),
    ("the test bed reaching a screen state",
     "tools/testbed/test_ca.cpp", '#include "states/app_state.h"', "testbed", "states"),
    ("a benchmark including a widget",
     "scripts/bench/ping_cycle.cpp", '#include "ui/key_card.h"', "bench", "ui"),
]


class ScratchTree:
    """A copy of the tree's sources with a compile_commands.json that points into it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="check-includes-")
        self.root = os.path.join(self.dir, "tree")
        root = os.path.realpath(ARGS.root)
        for top in ["src", "native", "tools", "scripts", "tests"]:
            for dirpath, _, filenames in os.walk(os.path.join(root, top)):
                for name in filenames:
                    if name.endswith(SOURCES) or name.endswith(".py"):
                        source = os.path.join(dirpath, name)
                        target = os.path.join(self.root, os.path.relpath(source, root))
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        shutil.copyfile(source, target)
        with open(os.path.join(ARGS.build, "compile_commands.json")) as f:
            text = f.read()
        commands = json.loads(text.replace(root + "/", self.root + "/"))
        self.database = os.path.join(self.dir, "compile_commands.json")
        with open(self.database, "w") as f:
            json.dump(commands, f)

    def plant(self, rel, text):
        path = os.path.join(self.root, rel)
        with open(path, "a") as f:
            f.write("\n" + text + "\n")

    def check(self):
        return subprocess.run(
            [sys.executable, os.path.join(self.root, "scripts", "check-includes.py"),
             "--root", self.root, "--compile-commands", self.database],
            capture_output=True, text=True)

    def remove(self):
        shutil.rmtree(self.dir)


class CheckIncludes(unittest.TestCase):
    def test_passes_on_the_tree_as_it_is(self):
        tree = ScratchTree()
        self.addCleanup(tree.remove)
        result = tree.check()
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_fails_on_each_planted_include(self):
        for name, rel, text, folder, target in CASES:
            with self.subTest(name):
                tree = ScratchTree()
                self.addCleanup(tree.remove)
                tree.plant(rel, text)
                result = tree.check()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                faults = [line for line in result.stderr.splitlines()
                          if f" {rel}:" in line and f"{folder} may not include {target}" in line]
                self.assertEqual(len(faults), 1, result.stderr)

    def test_fails_without_a_compile_database(self):
        tree = ScratchTree()
        self.addCleanup(tree.remove)
        os.remove(tree.database)
        result = tree.check()
        self.assertEqual(result.returncode, 2)
        self.assertIn("compile_commands.json", result.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
