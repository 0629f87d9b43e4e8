"""The entry contract: the C++ exception boundary and the release of
references dropped by native threads."""

import time
import weakref

import pytest


def test_an_escaping_cpp_exception_becomes_runtime_error(hooks):
    with pytest.raises(RuntimeError) as caught:
        hooks.raise_cpp_exception("invariant broken: 42")
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == "invariant broken: 42"


def test_conversion_errors_carry_the_parameter_note(hooks):
    with pytest.raises(TypeError) as caught:
        hooks.raise_cpp_exception(7)
    assert str(caught.value) == "'int' object is not an instance of 'str'"
    assert caught.value.__notes__ == ["while processing 'text'"]


class Probe:
    pass


def _probe_with_callback():
    fired = []
    probe = Probe()
    ref = weakref.ref(probe, lambda _: fired.append(True))
    return probe, ref, fired


def test_drop_on_a_native_thread_is_released_when_the_lock_is_taken_back(hooks):
    probe, ref, fired = _probe_with_callback()
    hooks.hold_reference(probe)
    del probe
    assert ref() is not None
    hooks.drop_held_on_native_thread(release_gil=True)
    assert fired == [True]
    assert ref() is None


def test_drop_on_a_native_thread_is_released_by_the_interpreter_soon(hooks):
    probe, ref, fired = _probe_with_callback()
    hooks.hold_reference(probe)
    del probe
    hooks.drop_held_on_native_thread(release_gil=False)
    deadline = time.monotonic() + 5
    while not fired and time.monotonic() < deadline:
        time.sleep(0.001)
    assert fired == [True]
