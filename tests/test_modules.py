"""Every module the build lists is built, installed and imports: a missing or
broken kit module fails the suite instead of skipping tests."""
import json
import os
import re
import subprocess
import sys
import sysconfig
import textwrap

import pybind11

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LISTED = re.compile(r"^\s*kavrel_module\(\s*(\S+)\s+(\S+)\s*\)", re.M)
HELPER = re.compile(r"^\s*target_sources\(\s*\S+\s+PRIVATE\s+(\S+\.cpp)\s*\)", re.M)


def listed_modules():
    with open(os.path.join(ROOT, "src", "modules.cmake")) as f:
        return LISTED.findall(f.read())


def test_every_source_is_listed_once_at_its_import_path():
    listed = listed_modules()
    assert len(listed) == len({name for name, _ in listed})
    for name, source in listed:
        assert source == "src/" + name.replace(".", "/") + ".cpp"
    sources = {os.path.relpath(os.path.join(d, f), ROOT)
               for d, _, files in os.walk(os.path.join(ROOT, "src", "kavrel")) for f in files if f.endswith(".cpp")}
    # Python-free machinery, and the further rooms of a module, are compiled into the module that uses them.
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        helpers = set(HELPER.findall(f.read()))
    assert helpers and not helpers & {source for _, source in listed}
    assert sources == {source for _, source in listed} | helpers


def test_every_listed_module_imports_as_an_extension_module():
    # In a subprocess: a module that crashes on import fails this test, not the run.
    names = [name for name, _ in listed_modules()]
    code = ("import importlib, importlib.machinery, sys\n"
            "bad = []\n"
            "for name in sys.argv[1:]:\n"
            "    try:\n"
            "        mod = importlib.import_module(name)\n"
            "        if not mod.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):\n"
            "            bad.append(f'{name}: not an extension module: {mod.__file__}')\n"
            "    except Exception as e:\n"
            "        bad.append(f'{name}: {type(e).__name__}: {e}')\n"
            "print('\\n'.join(bad))\n"
            "sys.exit(1 if bad else 0)\n")
    done = subprocess.run([sys.executable, "-c", code, *names], capture_output=True, text=True, cwd=ROOT)
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_module_whose_init_failed_imports_whole_once_the_cause_is_gone():
    # Nearly every module wires its logger: with the logger unimportable their
    # inits fail; once it is back, each one imports with every name a first
    # import gives (compared with a process where nothing was blocked).
    names = [name for name, _ in listed_modules() if name != "kavrel.utils.logger"]
    code = textwrap.dedent(
        """
        import importlib, json, sys
        blocked, names = sys.argv[1], sys.argv[2:]
        if blocked:
            sys.modules[blocked] = None
        failed = []
        for name in names:
            try:
                importlib.import_module(name)
            except ImportError:
                failed.append(name)
        sys.modules.pop(blocked, None)
        print(json.dumps([failed, {name: sorted(vars(importlib.import_module(name))) for name in names}]))
        """
    )
    runs = [subprocess.Popen([sys.executable, "-c", code, blocked, *names], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, cwd=ROOT) for blocked in ("kavrel.utils.logger", "")]
    outs = [run.communicate(timeout=300) for run in runs]
    assert [run.returncode for run in runs] == [0, 0], [err[-3000:] for _, err in outs]
    (failed, again), (none, first) = (json.loads(out) for out, _ in outs)
    assert none == [] and "kavrel.grpc.server.eventsink" in failed and "kavrel.ray.envhub" in failed
    assert {name: again[name] for name in failed} == {name: first[name] for name in failed}


def test_every_source_includes_the_toolkit_before_pybind11():
    # kv.hpp redefines Py_DECREF for pybind11's handles too, so it must come
    # first; the build's precompiled header hides a source that does not, so
    # each source is preprocessed here without it.
    flags = ["c++", "-std=c++20", "-E", "-fdirectives-only", "-I", os.path.join(ROOT, "src", "bind"),
             "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"]]
    late = subprocess.run([*flags, "-x", "c++", "-"], input='#include <pybind11/pybind11.h>\n#include "kv.hpp"\n',
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert late.returncode != 0 and "kv.hpp must be included before any pybind11 header" in late.stderr
    sources = sorted(os.path.join(d, f) for d, _, files in os.walk(os.path.join(ROOT, "src"))
                     for f in files if f.endswith(".cpp"))
    done = subprocess.run([*flags, *sources], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
