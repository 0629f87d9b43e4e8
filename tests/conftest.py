"""Test set-up: makes tavrel._tavrel importable from the build tree.

Without an installed package, the source package (python/) and the built
module (<build>/python, $TAVREL_BUILD_DIR defaulting to build/release) are
put on sys.path, as `PYTHONPATH=python:<build>/python` would. A module that
still does not import fails the whole run: a suite that silently skips
everything would pass while testing nothing.
"""

import importlib
import importlib.util
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def build_dir():
    path = Path(os.environ.get("TAVREL_BUILD_DIR", ROOT / "build" / "release"))
    return path if path.is_absolute() else ROOT / path


def _import_module():
    try:
        return importlib.import_module("tavrel._tavrel"), None
    except ImportError as error:
        return None, error


_module, _error = _import_module()
if _module is None:
    for entry in (str(build_dir() / "python"), str(ROOT / "python")):
        if entry not in sys.path:
            sys.path.insert(0, entry)
    # A package imported before the paths existed keeps its old __path__.
    for name in [name for name in sys.modules if name == "tavrel" or name.startswith("tavrel.")]:
        del sys.modules[name]
    importlib.invalidate_caches()
    _module, _error = _import_module()
if _module is None:
    pytest.exit(f"tavrel._tavrel does not import from {build_dir()}: {_error!r}", returncode=4)


@pytest.fixture(scope="session")
def tavrel_module():
    return importlib.import_module("tavrel._tavrel")


@pytest.fixture(scope="session")
def t(tavrel_module):
    """The module under its short name, as the model tests use it."""
    return tavrel_module


# Two Box spaces the model tests share: three values in [-1, 1] and two in
# [-10, 10], both float32.
@pytest.fixture(scope="session")
def box3(t):
    return t.box_space_spec(-1.0, 1.0, [3], "float32")


@pytest.fixture(scope="session")
def box2(t):
    return t.box_space_spec(-10.0, 10.0, [2], "float32")


@pytest.fixture(scope="session")
def hooks(tavrel_module):
    """tavrel._testing, loaded from the extension module's own file so that
    it shares the module's process-wide classes and slots."""
    name = "tavrel._testing"
    if name in sys.modules:
        return sys.modules[name]
    spec = importlib.util.spec_from_file_location(name, tavrel_module.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules[name] = module
    return module


@pytest.fixture
def fake_gym(monkeypatch):
    """Puts the Gymnasium and Gym stand-ins under tests/fakes first on the
    path; `monkeypatch.setitem(sys.modules, "gymnasium", None)` then selects
    gym, and both None neither."""
    monkeypatch.syspath_prepend(str(Path(__file__).resolve().parent / "fakes"))
    import gymnasium

    return gymnasium
