"""help() on any module of the package reads like a reference: every extension module, every class it
defines and every operation made in C++ has a docstring that says what it does for its caller (for an
operation, a line after the signature pybind11 writes)."""
import importlib
import importlib.machinery
import inspect
from pathlib import Path

import pytest

import xv


def extension_modules():
    """The dotted names of every extension module the installed package holds."""
    root = Path(xv.__file__).parent
    names = []
    for path in sorted(root.rglob("*")):
        for suffix in importlib.machinery.EXTENSION_SUFFIXES:
            if path.name.endswith(suffix):
                rel = path.relative_to(root.parent).as_posix()[: -len(suffix)]
                names.append(rel.replace("/", "."))
                break
    return names


MODULES = extension_modules()


def own_text(doc, name):
    """The docstring without the signature lines pybind11 puts first ("name(a: object) -> object")."""
    lines = (doc or "").strip().splitlines()
    while lines and (lines[0].startswith(name + "(") or not lines[0].strip()):
        lines.pop(0)
    return "\n".join(lines).strip()


def operations(cls):
    """(name, function) for every operation in the class's own namespace."""
    for name, value in vars(cls).items():
        if isinstance(value, (classmethod, staticmethod)):
            yield name, value.__func__
        elif isinstance(value, property):
            yield name, value.fget
        elif type(value).__name__ in ("instancemethod", "builtin_function_or_method", "function"):
            yield name, getattr(value, "__func__", value)


def test_every_extension_module_is_found():
    # a broken search would make the test below pass on nothing
    assert len(MODULES) > 50
    assert "xv.arm.cutoverlib" in MODULES and "xv._traffic_cutover" in MODULES


@pytest.mark.parametrize("name", MODULES)
def test_module_classes_and_operations_say_what_they_do(name):
    module = importlib.import_module(name)
    missing = []
    if not (module.__doc__ or "").strip():
        missing.append(f"module {name}")
    for attr, value in vars(module).items():
        if inspect.isclass(value) and value.__module__ == name:
            if not (value.__dict__.get("__doc__") or "").strip():
                missing.append(f"class {attr}")
            for op, fn in operations(value):
                if not own_text(fn.__doc__, fn.__name__ if hasattr(fn, "__name__") else op):
                    missing.append(f"{attr}.{op}")
        elif type(value).__name__ == "builtin_function_or_method" and getattr(value, "__module__", None) == name:
            if not own_text(value.__doc__, value.__name__):
                missing.append(f"function {attr}")
    assert not missing, f"{name}: no docstring for " + ", ".join(missing)
