"""The package's own extension module `vesk._native` and the heights audit over it."""

import inspect

import pytest

import _vesk
import vesk_pkg  # noqa: F401  (puts this tree's package first)

from vesk import _native

# name -> parameters of its text signature
NATIVE = {"version": []}


def test_native_is_the_packages_module_beside_vesk():
    assert _native.__name__ == "vesk._native"
    assert _native.__file__.endswith(".abi3.so")
    assert _native.version() == _vesk.version()
    assert sorted(n for n in vars(_native) if not n.startswith("__")) == sorted(NATIVE)
    for name, params in NATIVE.items():
        fn = getattr(_native, name)
        assert fn.__module__ == "vesk._native"
        assert list(inspect.signature(fn).parameters) == params
        assert fn.__doc__.strip()


def test_native_binds_arguments_as_vesk_does():
    with pytest.raises(TypeError, match=r"^vesk\._native\.version\(\) takes no arguments \(1 given\)$"):
        _native.version(1)
