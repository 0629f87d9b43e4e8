"""Start-up and registration of tavrel._tavrel."""

import importlib
import inspect
import subprocess
import sys
import types
from pathlib import Path

import pytest

# The registered names in registration order; rows join as their classes and
# functions are built.
REGISTERED = [
    "__version__",
    "__build__",
    "TavrelException",
    "ProtocolException",
    "EnvironmentException",
    "SpaceSpec",
    "EnvContract",
    "Space",
    "Tensor",
    "space_spec_from_gym_space",
    "box_space_spec",
    "discrete_space_spec",
    "multi_binary_space_spec",
    "multi_discrete_space_spec",
    "text_space_spec",
    "dict_space_spec",
    "tuple_space_spec",
    "ServeOptions",
    "PyEnvServer",
    "PyVectorEnvServer",
    "PyModel",
    "PyModelClient",
    "PyEnvClient",
    "PyVectorEnvClient",
    "PyViewer",
    "PyVideoWriter",
    "run_cli",
    "_set_python_peer_info",
    "sandbox_start_env",
    "sandbox_stop_env",
    "sandbox_reap_orphans",
    "ENV_METADATA_KEY",
    "MODEL_METADATA_KEY",
    "DESCRIBE_METADATA_KEY",
    "IMAGE_PRIMARY",
    "IMAGE_SECONDARY",
    "INSTRUCTION",
    "JOINT_POS",
    "JOINT_VEL",
    "ACTION_JOINT_POS",
    "ACTION_JOINT_VEL",
    "IMAGE_WRIST",
    "EEF_POS",
    "EEF_ROT",
    "GRIPPER_POS",
    "EEF_POS_2",
    "EEF_ROT_2",
    "GRIPPER_POS_2",
    "ACTION_DELTA_POS",
    "ACTION_DELTA_ROT",
    "ACTION_GRIPPER",
    "ACTION_DELTA_POS_2",
    "ACTION_DELTA_ROT_2",
    "ACTION_GRIPPER_2",
    "ROTATION_DIMS",
    "IMAGE_LAYOUTS",
    "DESCRIBE_SCHEMA_VERSION",
    "Advisory",
    "AdapterPlan",
    "adapters_resolve",
    "adapters_join_check",
    "adapters_spec_normalize",
    "describe_envelope_normalize",
]

# Text signatures of the module functions.
FUNCTION_SIGNATURES = {
    "space_spec_from_gym_space": "(space)",
    "box_space_spec": "(low, high, shape, dtype=None)",
    "discrete_space_spec": "(n, start=0, dtype=None)",
    "multi_binary_space_spec": "(shape, dtype=None)",
    "multi_discrete_space_spec": "(nvec, dtype=None)",
    "text_space_spec": "(max_length, min_length=1, charset=None)",
    "dict_space_spec": "(entries)",
    "tuple_space_spec": "(spaces)",
    "run_cli": "(args)",
    "_set_python_peer_info": "(*, language=None, language_version=None, package_version=None, os=None, "
    "os_version=None, arch=None, framework_versions=None)",
    "sandbox_start_env": "(source, *, base_image=None, tavrel_package=None, packages=None, imports=None, "
    "kwargs_json=None, num_envs=1, vectorization_mode=None, trust_remote_code=False, allow_unpinned_hf=False, "
    "build_memory=None)",
    "sandbox_stop_env": "(*, container_id)",
    "sandbox_reap_orphans": "()",
    "adapters_resolve": "(env_tags_json, observation_space, action_space, model_spec_json)",
    "adapters_join_check": "(env_tags_json, observation_space, action_space)",
    "adapters_spec_normalize": "(side, spec_json, allow_custom, role_policy='passthrough')",
    "describe_envelope_normalize": "(kind, pieces_json, generated_at=None)",
}


def test_imports_from_the_build_tree_with_its_identity(tavrel_module):
    where = Path(tavrel_module.__file__).parent
    assert (where.parent.name, where.name) == ("python", "tavrel")
    assert tavrel_module.__name__ == "tavrel._tavrel"
    assert tavrel_module.__doc__ == ""
    assert tavrel_module.__version__ == "0.1.0-rc.8"
    assert tavrel_module.__build__ == "2026.06-0.1.0-rc.8"
    assert type(tavrel_module.__all__) is list
    assert all(type(name) is str for name in tavrel_module.__all__)
    assert tavrel_module.__all__ == REGISTERED


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("TavrelException", RuntimeError, "Base exception for Tavrel errors"),
        ("ProtocolException", "TavrelException", "Protocol-level errors (generation mismatch, invalid messages)"),
        ("EnvironmentException", "TavrelException", "Environment-level errors (from the spaces environment)"),
    ],
)
def test_exception_classes(tavrel_module, name, base, doc):
    cls = getattr(tavrel_module, name)
    expected_base = getattr(tavrel_module, base) if isinstance(base, str) else base
    assert cls.__bases__ == (expected_base,)
    assert cls.__module__ == "_tavrel"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    assert issubclass(cls, RuntimeError)


def test_reimport_gives_a_new_module_with_the_same_classes(tavrel_module):
    package = sys.modules["tavrel"]
    try:
        del sys.modules["tavrel._tavrel"]
        again = importlib.import_module("tavrel._tavrel")
        assert again is not tavrel_module
        for name in ("TavrelException", "ProtocolException", "EnvironmentException"):
            assert getattr(again, name) is getattr(tavrel_module, name)
        assert again.__all__ == tavrel_module.__all__
        assert again.__all__ is not tavrel_module.__all__
    finally:
        sys.modules["tavrel._tavrel"] = tavrel_module
        package._tavrel = tavrel_module


def test_only_the_init_functions_are_exported(tavrel_module):
    listing = subprocess.run(["nm", "-D", "--defined-only", tavrel_module.__file__],
                             check=True, capture_output=True, text=True).stdout
    functions = sorted(line.split()[-1] for line in listing.splitlines()
                       if len(line.split()) == 3 and line.split()[1] in "TtWwi")
    assert functions == ["PyInit__tavrel", "PyInit__testing"]


@pytest.mark.parametrize("name, signature", sorted(FUNCTION_SIGNATURES.items()))
def test_function_signatures(tavrel_module, name, signature):
    function = getattr(tavrel_module, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == tavrel_module.__name__
    assert function.__self__ is tavrel_module


class TestAddStep:
    """The add step every name goes through, on a scratch module."""

    def test_missing_all_becomes_a_new_list(self, hooks):
        module = types.ModuleType("scratch")
        hooks.module_add_str(module, "x", "1")
        hooks.module_add_str(module, "y", "2")
        assert module.__all__ == ["x", "y"]
        assert (module.x, module.y) == ("1", "2")

    def test_a_list_subclass_is_used_as_it_is(self, hooks):
        class Names(list):
            pass

        module = types.ModuleType("scratch")
        names = Names(["a"])
        module.__all__ = names
        hooks.module_add_str(module, "x", "1")
        assert module.__all__ is names
        assert names == ["a", "x"]

    def test_a_tuple_is_refused(self, hooks):
        module = types.ModuleType("scratch")
        module.__all__ = ("a",)
        with pytest.raises(TypeError) as caught:
            hooks.module_add_str(module, "x", "1")
        assert str(caught.value) == "'tuple' object is not an instance of 'list'"
        assert not hasattr(module, "x")

    def test_a_failing_attribute_set_leaves_the_name_in_all(self, hooks):
        class Refusing(types.ModuleType):
            def __setattr__(self, name, value):
                if name != "__all__":
                    raise ValueError(f"no {name}")
                super().__setattr__(name, value)

        module = Refusing("scratch")
        with pytest.raises(ValueError, match="no x"):
            hooks.module_add_str(module, "x", "1")
        assert module.__all__ == ["x"]
