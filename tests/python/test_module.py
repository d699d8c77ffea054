import importlib
import sys

import _ferrowick


def test_docstring_and_public_names():
    assert _ferrowick.__doc__ == "Ferrowick: Attentive GBDT Python bindings"
    public = sorted(n for n in dir(_ferrowick) if not n.startswith("_"))
    assert public == ["Booster", "Config", "Dataset"]


def test_reimport_returns_the_same_module():
    first = sys.modules.pop("_ferrowick")
    try:
        again = importlib.import_module("_ferrowick")
        assert again is first
        assert again.Config is first.Config
    finally:
        sys.modules["_ferrowick"] = first


def test_only_the_module_initialiser_is_exported():
    import subprocess

    path = _ferrowick.__file__
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True)
    if out.returncode != 0:
        return
    exported = [line.split()[-1] for line in out.stdout.splitlines() if " T " in line]
    assert exported == ["PyInit__ferrowick"]
