#!/usr/bin/env python3
"""Checks that the modules under src/ keep to their layers.

The layers are the comment lines that group the module list of
src/CMakeLists.txt ("# Foundation: ..."); a module listed there belongs to
the layer of the comment above it, and a module of a sub-folder (such as
scriptlib/engine) to the layer of the listed module that holds it. A
module is a folder under src/ whose CMakeLists.txt defines a library
(tm_cc_library, or an `add_library(trel::<name> ALIAS ...)`).

For every `#include "x/..."` of a file under src/ that names another
module x, the check asks two things:
  - x is not in a layer above the including module's layer;
  - the including module's CMakeLists.txt names x's library (trel::<name>)
    itself, not only through another module.
Each fault is printed as "path:line: what is wrong"; the exit status is 1
when there is one, 0 when there is none.

  python3 scripts/check_layers.py [source root]
"""

import os
import re
import sys

MODULE_LIST = re.compile(r"set\(TM_MODULES\b(.*?)\)", re.S)
LAYER_COMMENT = re.compile(r"#\s*([^:]+):")
LIBRARY_NAME = re.compile(r"tm_cc_library\(\s*NAME\s+(\w+)")
LIBRARY_ALIAS = re.compile(r"add_library\(\s*trel::(\w+)\s+ALIAS\b")
LIBRARY_REF = re.compile(r"trel::(\w+)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cc", ".hpp", ".cpp", ".inc")


class Layout:
    def __init__(self, root):
        self.src = os.path.join(root, "src")
        self.layers = []  # layer names, lowest first
        self.layer_of = {}  # listed module dir -> layer index
        self.modules = {}  # module dir -> (library names, referenced libraries)
        self.faults = []

    def read(self):
        self._read_layers()
        for dirpath, dirs, files in os.walk(self.src):
            dirs.sort()
            if "CMakeLists.txt" not in files or dirpath == self.src:
                continue
            rel = os.path.relpath(dirpath, self.src).replace(os.sep, "/")
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                text = f.read()
            names = set(LIBRARY_NAME.findall(text)) | set(LIBRARY_ALIAS.findall(text))
            if names:
                self.modules[rel] = (names, set(LIBRARY_REF.findall(text)) - names)
        for module in sorted(self.modules):
            if self.layer(module) is None:
                self.faults.append("src/%s/CMakeLists.txt:1: module %s is in no layer of src/CMakeLists.txt"
                                   % (module, module))

    def _read_layers(self):
        path = os.path.join(self.src, "CMakeLists.txt")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        found = MODULE_LIST.search(text)
        if not found:
            self.faults.append("src/CMakeLists.txt:1: no set(TM_MODULES ...) list")
            return
        first_line = text.count("\n", 0, found.start(1)) + 1
        for offset, line in enumerate(found.group(1).split("\n")):
            line = line.strip()
            if not line:
                continue
            comment = LAYER_COMMENT.match(line)
            if comment:
                self.layers.append(comment.group(1).strip())
            elif line.startswith("#"):
                continue
            elif not self.layers:
                self.faults.append("src/CMakeLists.txt:%d: module %s comes before the first layer comment"
                                   % (first_line + offset, line))
            else:
                for module in line.split():
                    self.layer_of[module] = len(self.layers) - 1

    def module_of(self, rel_dir):
        """The module that holds folder rel_dir (the longest module prefix), or None."""
        parts = rel_dir.split("/")
        for n in range(len(parts), 0, -1):
            candidate = "/".join(parts[:n])
            if candidate in self.modules:
                return candidate
        return None

    def layer(self, module):
        parts = module.split("/")
        for n in range(len(parts), 0, -1):
            candidate = "/".join(parts[:n])
            if candidate in self.layer_of:
                return self.layer_of[candidate]
        return None

    def describe(self, module):
        index = self.layer(module)
        return "%s (%s)" % (module, self.layers[index] if index is not None else "no layer")

    def check_includes(self):
        for dirpath, dirs, files in os.walk(self.src):
            dirs.sort()
            rel_dir = os.path.relpath(dirpath, self.src).replace(os.sep, "/")
            module = self.module_of(rel_dir)
            if module is None:
                continue
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    self._check_file(module, "src/%s/%s" % (rel_dir, name), os.path.join(dirpath, name))

    def _check_file(self, module, shown, path):
        names, referenced = self.modules[module]
        own_layer = self.layer(module)
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                found = INCLUDE.match(line)
                if not found or "/" not in found.group(1):
                    continue
                target = self.module_of(found.group(1).rsplit("/", 1)[0])
                if target is None or target == module:
                    continue
                target_layer = self.layer(target)
                if own_layer is not None and target_layer is not None and target_layer > own_layer:
                    self.faults.append('%s:%d: includes "%s": module %s is above module %s'
                                       % (shown, number, found.group(1), self.describe(target),
                                          self.describe(module)))
                target_names = self.modules[target][0]
                if not target_names & referenced:
                    self.faults.append('%s:%d: includes "%s" of module %s, but src/%s/CMakeLists.txt does not '
                                       'name %s in its DEPS'
                                       % (shown, number, found.group(1), target, module,
                                          " or ".join("trel::" + n for n in sorted(target_names))))


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    layout = Layout(root)
    layout.read()
    layout.check_includes()
    for fault in layout.faults:
        print(fault)
    if layout.faults:
        print("%d fault(s) against the layers of src/CMakeLists.txt" % len(layout.faults), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
