"""Every module the build lists is built, installed and imports: a missing or
broken kit module fails the suite instead of skipping tests."""
import os
import re
import subprocess
import sys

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
    # Python-free machinery is compiled into the modules that use it.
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
