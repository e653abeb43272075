#!/usr/bin/env python3
"""Keeps the folders depending one way, along the graph written down below.

Every #include of every C/C++ file under the checked folders is resolved as the compiler resolves
it: a quoted name first beside the including file, then along -iquote, -I and -isystem; an angle
name along -I and -isystem. The search paths are those of the file's own compile command in
compile_commands.json; a header takes the paths of the files that include it, and a file no
command reaches (a header nobody includes yet, the Windows pieces that mingw-w64 compiles) takes
those of the nearest compiled file in its folder tree. Lines inside #if branches count as well.
A file may include files of its own folder and of the folders its folder reaches in the graph;
every other project file it reaches is a fault, whatever the spelling: <states/app_state.h>,
"states/app_state.h" and "../states/app_state.h" are the same file.

Usage: scripts/check-includes.py [--build DIR] [--root DIR] [--graph]
  --build  the build folder holding compile_commands.json (default: build-ci)
  --root   the source tree to check (default: this script's tree)
  --graph  print the graph and exit
"""

import argparse
import json
import os
import re
import shlex
import sys

# The folders and what each may include directly; a folder may also include whatever those
# reach. Read from the code: the product's layers in src/ (platform and the native library at the
# bottom, the start-up code of the window at the top), then the pieces built around it.
GRAPH = {
    # The native library: its public header and its Linux and Windows implementations.
    "native": [],
    # Operating-system services behind small interfaces (data protection, installer check); the
    # installer's check and the helper's protocol are the native side's, shared with the helper.
    "platform": ["native"],
    # Configuration, log, localisation, coroutine helpers, observable values, message dialogs.
    "ground": [],
    # The key record, link parsing, subscription and Outline answers.
    "keys": ["ground"],
    # The settings store and the stored key list.
    "store": ["keys", "platform"],
    # sing-box documents and process, the native library binding, adapters, connection check.
    "engine": ["store", "native"],
    # Latency measurement and location choice.
    "latency": ["engine"],
    # The service's HTTP API, the SFTP download and the self-update.
    "backend": ["ground", "platform"],
    # The application state and the states behind every screen.
    "states": ["latency", "backend"],
    # The widgets, the command-line tool and the client's start-up.
    "ui": ["states"],
    "cli": ["states"],
    "app": ["ui"],
    # Local stand-ins of the service's servers, test certificates, network namespaces and a
    # private home (which starts the client's process-wide state afresh); no Qt Test, so the
    # demo service is free of test support.
    "testbed": ["engine"],
    # The demo service.
    "demo": ["testbed", "states"],
    # The benchmarks.
    "bench": ["demo", "states"],
    # The tests and their support.
    "tests": ["app", "cli", "bench", "native"],
}

# Where each folder's files live, relative to the source tree's root; the first match wins.
PLACES = [
    ("native/", "native"),
    ("tools/testbed/", "testbed"),
    ("tools/demo/", "demo"),
    ("scripts/bench/", "bench"),
    ("tests/", "tests"),
]
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(rel):
    """The graph folder of a path relative to the root, or None outside the checked folders."""
    for prefix, folder in PLACES:
        if rel.startswith(prefix):
            return folder
    parts = rel.split("/")
    if parts[0] == "src" and len(parts) > 2:
        return parts[1]
    return None


def reach(graph):
    """Every folder each folder may include: itself and all it reaches."""
    closed = {}

    def visit(folder, path):
        if folder in closed:
            return closed[folder]
        if folder in path:
            sys.exit("check-includes: the graph has a cycle: " + " -> ".join(path + [folder]))
        found = {folder}
        for below in graph[folder]:
            found |= visit(below, path + [folder])
        closed[folder] = found
        return found

    for folder in graph:
        visit(folder, [])
    return closed


class SearchPath:
    """The include search path of one compile command."""

    def __init__(self, command, directory):
        words = shlex.split(command["command"]) if "command" in command else command["arguments"]
        self.quote, self.angle, self.system = [], [], []
        i = 0
        while i < len(words):
            word = words[i]
            for flag, into in (("-iquote", self.quote), ("-isystem", self.system), ("-I", self.angle)):
                if word.startswith(flag):
                    value = word[len(flag):]
                    if not value and i + 1 < len(words):
                        i += 1
                        value = words[i]
                    into.append(os.path.normpath(os.path.join(directory, value)))
                    break
            i += 1
        self.key = (tuple(self.quote), tuple(self.angle), tuple(self.system))

    def borrowed(self, extra):
        search = SearchPath({"arguments": []}, "")
        search.quote, search.angle, search.system = self.quote, self.angle + extra.angle, self.system
        search.key = (tuple(search.quote), tuple(search.angle), tuple(search.system))
        return search

    def resolve(self, includer, form, name):
        dirs = ([os.path.dirname(includer)] + self.quote if form == '"' else []) + self.angle + self.system
        for d in dirs:
            candidate = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(candidate):
                return candidate
        return None


def includes(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    yield number, m.group(1), m.group(2)
    except OSError:
        return


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="Checks that folders include only folders below them.")
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--build", default=None)
    parser.add_argument("--compile-commands", default=None)
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = os.path.realpath(args.root)

    if args.graph:
        for folder, below in GRAPH.items():
            print(f"{folder} -> {', '.join(below) if below else '(nothing)'}")
        return 0

    allowed = reach(GRAPH)
    database = args.compile_commands or os.path.join(args.build or os.path.join(root, "build-ci"),
                                                     "compile_commands.json")
    try:
        with open(database) as f:
            commands = json.load(f)
    except OSError as error:
        print(f"check-includes: cannot read {database}: {error.strerror} "
              "(configure the build first: scripts/build.sh --ci)", file=sys.stderr)
        return 2

    def relative(path):
        path = os.path.realpath(path)
        return os.path.relpath(path, root) if path.startswith(root + os.sep) else None

    # The files to check: every source file under the checked folders.
    checked = []
    for top in ["src", "native", "tools", "scripts/bench", "tests"]:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for name in sorted(filenames):
                if name.endswith(SOURCE_SUFFIXES):
                    checked.append(os.path.join(dirpath, name))
    faults = []
    for path in checked:
        if folder_of(relative(path)) not in GRAPH:
            faults.append(f"{relative(path)}: folder has no place in the graph")

    # Compiled files with their own search paths; the others borrow the nearest one's.
    paths = {}
    for command in commands:
        file = os.path.realpath(os.path.join(command["directory"], command["file"]))
        paths.setdefault(file, []).append(SearchPath(command, command["directory"]))

    # A file no command compiles borrows the search path of the compiled file nearest to it in
    # the tree, plus the two folders the Windows pieces are compiled with (-I native -I src).
    windows = SearchPath({"arguments": ["-I" + os.path.join(root, "native"), "-I" + os.path.join(root, "src")]}, root)

    def nearest(path):
        best, best_length = None, -1
        for file in sorted(paths):
            if relative(file) is None:
                continue
            length = len(os.path.commonpath([file, path]))
            if length > best_length:
                best, best_length = file, length
        return [search.borrowed(windows) for search in paths.get(best, [])] or [windows]

    seen = set()
    pending = [(file, search) for file, searches in paths.items() for search in searches]
    reached = set()
    while pending or checked:
        if not pending:
            path = checked.pop()
            if path in reached:
                continue
            pending = [(path, search) for search in nearest(path)]
            continue
        path, search = pending.pop()
        if (path, search.key) in seen:
            continue
        seen.add((path, search.key))
        reached.add(path)
        rel = relative(path)
        folder = folder_of(rel) if rel else None
        for number, form, name in includes(path):
            target = search.resolve(path, form, name)
            if target is None:
                continue
            target = os.path.realpath(target)
            target_rel = relative(target)
            if target_rel is None:
                continue  # a system or generated header
            target_folder = folder_of(target_rel)
            if target_rel.endswith(SOURCE_SUFFIXES):
                pending.append((target, search))
            # Files outside the checked folders (generated ones in a build folder) are no layer.
            if folder is None or target_folder is None or target_folder == folder:
                continue
            if target_folder not in allowed.get(folder, ()):
                faults.append(f"{rel}:{number}: {folder} may not include {target_folder} "
                              f"({form}{name}{'>' if form == '<' else form} is {target_rel})")

    for fault in sorted(set(faults)):
        print("check-includes: " + fault, file=sys.stderr)
    if faults:
        return 1
    print(f"check-includes: {len(reached)} files include only what their folder may include")
    return 0


if __name__ == "__main__":
    sys.exit(main())
