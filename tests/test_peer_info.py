"""_set_python_peer_info: the process-wide identity override."""

import pytest


@pytest.fixture
def set_peer_info(tavrel_module):
    yield tavrel_module._set_python_peer_info
    tavrel_module._set_python_peer_info()


@pytest.fixture
def detected(hooks, set_peer_info):
    set_peer_info()
    return hooks.local_peer_info()


def test_docstring(tavrel_module):
    doc = tavrel_module._set_python_peer_info.__doc__
    assert doc.splitlines()[0] == "Install the process-wide handshake [`PeerInfoOverride`] from Python."
    assert "tavrel._peer_info.collect_peer_info" in doc


def test_each_call_replaces_the_whole_override(hooks, set_peer_info, detected):
    set_peer_info(language="python", language_version="3.10.12")
    info = hooks.local_peer_info()
    assert (info["language"], info["language_version"]) == ("python", "3.10.12")
    set_peer_info(package_version="1.2")
    info = hooks.local_peer_info()
    assert (info["language"], info["language_version"]) == (detected["language"], detected["language_version"])
    assert info["package_version"] == "1.2"
    set_peer_info()
    assert hooks.local_peer_info() == detected


def test_every_field_is_installed(hooks, set_peer_info, detected):
    set_peer_info(language="python", language_version="3.11.2", package_version="0.2", os="linux",
                  os_version="6.1", arch="aarch64", framework_versions={"numpy": "1.24.2", "torch": "2.1"})
    info = hooks.local_peer_info()
    assert info == dict(detected, language="python", language_version="3.11.2", package_version="0.2",
                        os="linux", os_version="6.1", arch="aarch64",
                        framework_versions={"numpy": "1.24.2", "torch": "2.1"})


def test_empty_and_none_fall_back_to_the_detected_values(hooks, set_peer_info, detected):
    set_peer_info(arch="", framework_versions=None, language=None)
    assert hooks.local_peer_info() == detected


@pytest.mark.parametrize(
    "kwargs, message, note",
    [
        ({"framework_versions": {"numpy": 2}}, "'int' object is not an instance of 'str'", "framework_versions"),
        ({"framework_versions": {1: "x"}}, "'int' object is not an instance of 'str'", "framework_versions"),
        ({"framework_versions": [("numpy", "1")]}, "'list' object is not an instance of 'dict'",
         "framework_versions"),
        ({"os": b"linux"}, "'bytes' object is not an instance of 'str'", "os"),
        ({"language": "python", "arch": 64}, "'int' object is not an instance of 'str'", "arch"),
    ],
)
def test_wrong_types_install_nothing(hooks, set_peer_info, kwargs, message, note):
    set_peer_info(package_version="9")
    with pytest.raises(TypeError) as caught:
        set_peer_info(**kwargs)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{note}'"]
    info = hooks.local_peer_info()
    assert info["package_version"] == "9"
    assert info["language"] != "python"


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("python",), {}, "_set_python_peer_info() takes 0 positional arguments but 1 was given"),
        ((), {"lang": "python"}, "_set_python_peer_info() got an unexpected keyword argument 'lang'"),
    ],
)
def test_binding_errors(set_peer_info, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        set_peer_info(*args, **kwargs)
    assert str(caught.value) == message
