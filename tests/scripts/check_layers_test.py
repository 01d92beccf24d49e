#!/usr/bin/env python3
"""scripts/check_layers.py on small source trees, one fault at a time."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.environ.get("TM_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                      "scripts", "check_layers.py")

# A tree of three layers: base below net below app; app/sub is a sub-module
# of app, so it is in app's layer.
MODULES = textwrap.dedent("""\
    set(TM_MODULES
      # Foundation: values
      base
      # Transport: sockets
      net
      # Programs: the entry
      app)
    """)

TREE = {
    "src/CMakeLists.txt": MODULES,
    "src/base/CMakeLists.txt": "tm_cc_library(NAME base SRCS a.cc)\n",
    "src/base/a.h": "#pragma once\n#include <string>\n",
    "src/net/CMakeLists.txt": "tm_cc_library(\n  NAME net\n  DEPS\n    trel::base)\n",
    "src/net/sock.h": '#pragma once\n#include "base/a.h"\n',
    "src/app/CMakeLists.txt": "add_subdirectory(sub)\ntm_cc_library(NAME app DEPS trel::net trel::base trel::app_sub)\n",
    "src/app/main.cc": '#include "app/sub/x.h"\n#include "net/sock.h"\n#include "base/a.h"\n#include "main.h"\n',
    "src/app/sub/CMakeLists.txt": "tm_cc_library(NAME app_sub DEPS trel::base)\n",
    "src/app/sub/x.h": '#include "base/a.h"\n',
}


def run(changes):
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**TREE, **changes}.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_its_layers_passes(self):
        self.assertEqual(run({}), (0, ""))

    def test_each_fault_is_named_with_file_and_line(self):
        cases = [
            ("an include of a module above", {"src/base/a.h": '#pragma once\n\n#include "net/sock.h"\n'},
             'src/base/a.h:3: includes "net/sock.h": module net (Transport) is above module base (Foundation)'),
            ("a sub-module sits in its parent's layer", {"src/net/sock.h": '#include "app/sub/x.h"\n'},
             'src/net/sock.h:1: includes "app/sub/x.h": module app/sub (Programs) is above module net (Transport)'),
            ("an include only reached through another module's DEPS",
             {"src/app/sub/x.h": '#include "base/a.h"\n#include "net/sock.h"\n'},
             'src/app/sub/x.h:2: includes "net/sock.h" of module net, but src/app/sub/CMakeLists.txt does not '
             "name trel::net in its DEPS"),
            ("a module in no layer", {"src/tools/CMakeLists.txt": "tm_cc_library(NAME tools)\n"},
             "src/tools/CMakeLists.txt:1: module tools is in no layer of src/CMakeLists.txt"),
        ]
        for name, changes, fault in cases:
            with self.subTest(name):
                code, out = run(changes)
                self.assertEqual(code, 1)
                self.assertIn(fault, out.splitlines())

    def test_only_names_of_modules_count(self):
        # <...> includes, a file of the module's own folder and a path that
        # names no module are not checked.
        code, out = run({"src/base/a.h": '#include <net/sock.h>\n#include "a.h"\n#include "gen/x.pb.h"\n'})
        self.assertEqual((code, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
