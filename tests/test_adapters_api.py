"""The adapters doors of the module: the constants, reading and normalising
adapter documents and describe envelopes, resolving a plan, and the
AdapterPlan and Advisory classes."""

import json
import sys

import numpy as np
import pytest

UNSUPPORTED = "unsupported adapter value type; expected Tensor, str, bytes, number, list, tuple, or dict"
LIMIT = 4194304

ENV_TAGS = json.dumps({
    "observation": {
        "cam": {"type": "image", "role": "image/primary"},
        "joints": {"type": "state", "role": "proprio/joint_pos"},
    },
    "action": {"components": [{"role": "action/joint_pos", "dim": 7}]},
})

MODEL_SPEC = json.dumps({
    "input": {
        "image": {"type": "image", "role": "image/primary", "height": 4, "width": 4},
        "state": {"type": "state", "components": ["proprio/joint_pos"]},
    },
    "output": {"components": [{"role": "action/joint_pos", "dim": 7}]},
})


JOINT_ACTION = [{"role": "action/joint_pos", "dim": 7}]


def model_spec(input_tree, components=JOINT_ACTION):
    return json.dumps({"input": input_tree, "output": {"components": list(components)}})


def custom(transform="pkg.mod:fn"):
    return {"type": "custom", "transform": transform}


@pytest.fixture(scope="module")
def spaces(tavrel_module):
    t = tavrel_module
    observation = t.dict_space_spec({
        "cam": t.box_space_spec(0, 255, [8, 8, 3], "uint8"),
        "joints": t.box_space_spec(-1, 1, [7], "float32"),
    })
    return observation, t.box_space_spec(-1, 1, [7], "float32")


@pytest.fixture(scope="module")
def plan(tavrel_module, spaces):
    return tavrel_module.adapters_resolve(ENV_TAGS, *spaces, MODEL_SPEC)


def tensor(t, array):
    return t.Tensor(array.tobytes(), list(array.shape), str(array.dtype))


def observation(t):
    return {
        "cam": tensor(t, np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3)),
        "joints": tensor(t, np.linspace(-1, 1, 7, dtype=np.float32)),
    }


class TestModuleSurface:
    def test_constants(self, tavrel_module):
        t = tavrel_module
        assert list(t.ROTATION_DIMS.items()) == [
            ("axis_angle", 3), ("euler_xyz", 3), ("quat_wxyz", 4), ("quat_xyzw", 4), ("rot6d", 6),
            ("rot6d_rowmajor", 6)]
        assert t.IMAGE_LAYOUTS == ["hwc", "chw"]
        assert type(t.DESCRIBE_SCHEMA_VERSION) is int and t.DESCRIBE_SCHEMA_VERSION == 1
        assert (t.ENV_METADATA_KEY, t.MODEL_METADATA_KEY, t.DESCRIBE_METADATA_KEY) == (
            "tavrel.adapters.v1.env_tags", "tavrel.adapters.v1.model_spec", "tavrel.describe.v1")
        # The names are the module's own and do not always echo the role.
        assert (t.GRIPPER_POS, t.ACTION_DELTA_POS, t.INSTRUCTION) == (
            "proprio/gripper", "action/delta_eef_pos", "text/instruction")

    @pytest.mark.parametrize("name", ["Advisory", "AdapterPlan"])
    def test_classes_cannot_be_made_or_subclassed(self, tavrel_module, name):
        cls = getattr(tavrel_module, name)
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert cls.__module__ == "tavrel._tavrel"

    def test_docstrings_and_signatures(self, tavrel_module):
        t = tavrel_module
        assert t.Advisory.__doc__.startswith("One non-fatal adapter advisory: a message plus a severity tier.\n")
        assert t.AdapterPlan.__doc__ == "A resolved adapter plan handle backed by the `tavrel-adapters` core."
        assert t.Advisory.message.__doc__ == "The human-readable note."
        first_lines = {
            t.adapters_resolve: "Resolve env tags + spaces and a model spec into a plan handle.",
            t.adapters_join_check: "Validate env tags against the env's observation/action spaces.",
            t.describe_envelope_normalize: "Build the canonical describe-envelope JSON string from gathered pieces.",
            t.AdapterPlan.describe: "Human-readable summary of the resolved transformations.",
            t.AdapterPlan.advisories: "Per-env data-loss / fabrication notes (zero-filled camera, aspect crop):",
            t.AdapterPlan.referenced_obs_keys: "The top-level observation keys this adapter reads.",
            t.AdapterPlan.custom_inputs: "`(segments, transform)` pairs for custom-input holes, plan order.",
            t.AdapterPlan.transform_obs: "Apply the observation plans to a canonical value-tree observation map.",
            t.AdapterPlan.transform_action: "Apply the action plan to a canonical value-tree model action.",
        }
        for entry, line in first_lines.items():
            assert entry.__doc__.splitlines()[0] == line, entry
        assert list(vars(t.AdapterPlan)).index("describe") < list(vars(t.AdapterPlan)).index("transform_action")
        assert t.AdapterPlan.transform_obs.__text_signature__ == "($self, raw_obs)"
        assert t.AdapterPlan.describe.__text_signature__ == "($self)"

    def test_arguments_bind_by_keyword_and_wrong_types_name_the_argument(self, tavrel_module, spaces):
        t = tavrel_module
        plan = t.adapters_resolve(model_spec_json=MODEL_SPEC, action_space=spaces[1], env_tags_json=ENV_TAGS,
                                  observation_space=spaces[0])
        assert plan.referenced_obs_keys() == ["cam", "joints"]
        with pytest.raises(TypeError) as caught:
            t.adapters_spec_normalize("env", b"{}", False)
        assert "spec_json" in "".join(getattr(caught.value, "__notes__", []))
        with pytest.raises(TypeError) as caught:
            t.adapters_spec_normalize("env", "{}", 1)
        assert "allow_custom" in "".join(caught.value.__notes__)
        with pytest.raises(TypeError):
            t.adapters_spec_normalize("env", "{}")


class TestDocumentReading:
    """Through adapters_spec_normalize, the door that reads a document alone."""

    @pytest.mark.parametrize("side, label", [("env", "env tags"), ("model", "model spec")])
    def test_size_limit(self, tavrel_module, side, label):
        document = ENV_TAGS if side == "env" else MODEL_SPEC
        exact = document + " " * (LIMIT - len(document))
        canonical = tavrel_module.adapters_spec_normalize(side, exact, True)
        assert json.loads(canonical) == json.loads(tavrel_module.adapters_spec_normalize(side, document, True))
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_spec_normalize(side, exact + " ", True)
        assert str(caught.value) == f"invalid {label}: spec is {LIMIT + 1} bytes, over the {LIMIT}-byte limit"

    @pytest.mark.parametrize("side, text, expected", [
        ("model", MODEL_SPEC + " x", "invalid model spec: trailing characters"),
        ("env", "nonsense", "invalid env tags: expected ident"),
        ("env", json.dumps({"observation": {}, "action": {"components": [{"dim": "three"}]}}),
         "invalid env tags at action.components[0]"),
        ("env", json.dumps({"observation": {}, "action": {"components": [{"dim": 1}, {"dim": 2, "range": 5}]}}),
         "invalid env tags at action.components[1]"),
        ("env", json.dumps({"observation": {"a": [{"type": "text", "role": 5}]}, "action": {"components": []}}),
         "invalid env tags at observation: invalid type: integer `5`, expected a string"),
    ])
    def test_failures_name_the_label_and_the_path(self, tavrel_module, side, text, expected):
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_spec_normalize(side, text, True)
        assert str(caught.value).startswith(expected)
        assert " at line " not in str(caught.value)

    def test_blank_tail_is_read(self, tavrel_module):
        assert tavrel_module.adapters_spec_normalize("env", ENV_TAGS + " \n\t\r", False)

    @pytest.mark.parametrize("arrays, refused", [(125, False), (126, True)])
    def test_nesting_depth(self, tavrel_module, arrays, refused):
        leaf = json.dumps({"type": "text", "role": "text/instruction"})
        text = '{"action": {"components": []}, "observation": ' + "[" * arrays + leaf + "]" * arrays + "}"
        if refused:
            with pytest.raises(ValueError, match="recursion limit exceeded"):
                tavrel_module.adapters_spec_normalize("env", text, False)
        else:
            tavrel_module.adapters_spec_normalize("env", text, False)


class TestSpecNormalize:
    def test_role_policy_is_settled_before_the_side(self, tavrel_module):
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_spec_normalize("ENV", ENV_TAGS, False, "Strict")
        assert str(caught.value) == 'unknown role_policy "Strict"; expected "passthrough", "strict", or "forbid"'

    @pytest.mark.parametrize("side, shown", [("ENV", '"ENV"'), ('a"b', '"a\\"b"'), ("m\n", '"m\\n"')])
    def test_unknown_side_is_quoted(self, tavrel_module, side, shown):
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_spec_normalize(side, ENV_TAGS, False)
        assert str(caught.value) == f'unknown spec side {shown}; expected "env" or "model"'

    def test_first_custom_leaf_in_key_order_refuses_publication(self, tavrel_module):
        spec = model_spec({"b": custom("pkg.b:fn"), "a": [{"type": "text", "role": "text/instruction"},
                                                          custom("pkg.a:fn")]})
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_spec_normalize("model", spec, False)
        assert str(caught.value) == (
            "custom input carries an entrypoint (pkg.a:fn) and cannot be published in v1 contract metadata; "
            "resolve the spec locally")
        canonical = tavrel_module.adapters_spec_normalize("model", spec, True)
        assert json.loads(canonical)["input"]["b"] == {"type": "custom", "transform": "pkg.b:fn"}
        # Canonical text is a fixed point, and compact.
        assert tavrel_module.adapters_spec_normalize("model", canonical, True) == canonical
        assert " " not in canonical

    def test_env_side_ignores_allow_custom(self, tavrel_module):
        assert (tavrel_module.adapters_spec_normalize("env", ENV_TAGS, False)
                == tavrel_module.adapters_spec_normalize("env", ENV_TAGS, True))

    @pytest.mark.parametrize("policy, passes", [("passthrough", True), ("strict", True), ("forbid", False)])
    def test_escape_roles_by_policy(self, tavrel_module, policy, passes):
        for side, text, label in [
            ("env", json.dumps({"observation": {"s": {"type": "state", "role": "x/custom_sensor"}},
                                "action": {"components": []}}), "env tags"),
            ("model", model_spec({"type": "state", "components": [{"role": "x/custom_sensor", "dim": 2}]}),
             "model spec"),
        ]:
            if passes:
                tavrel_module.adapters_spec_normalize(side, text, True, role_policy=policy)
            else:
                with pytest.raises(ValueError) as caught:
                    tavrel_module.adapters_spec_normalize(side, text, True, role_policy=policy)
                assert str(caught.value).startswith(f"invalid {label}: ")
                assert "x/custom_sensor" in str(caught.value)

    def test_unrecognised_field_is_refused(self, tavrel_module):
        text = json.dumps({"observation": {"cam": {"type": "image", "role": "image/primary", "zzz": 1}},
                           "action": {"components": []}})
        with pytest.raises(ValueError, match=r'^invalid env tags: feature "cam" declares unrecognized field "zzz"'):
            tavrel_module.adapters_spec_normalize("env", text, False)


class TestDescribeEnvelope:
    def test_unknown_kind(self, tavrel_module):
        with pytest.raises(ValueError) as caught:
            tavrel_module.describe_envelope_normalize("x", "{}")
        assert str(caught.value).startswith('invalid describe envelope: unknown kind "x"')

    def test_model_envelope_is_stamped_and_stable(self, tavrel_module):
        t = tavrel_module
        envelope = t.describe_envelope_normalize("model", "{}", generated_at=None)
        assert json.loads(envelope)["schema_version"] == 1
        stamped = t.describe_envelope_normalize("model", "{}", "2026-12-16T06:00:00Z")
        assert json.loads(stamped)["generated_at"] == "2026-12-16T06:00:00Z"
        pieces = json.dumps({"params": {"b": 1, "a": [1.50, "x"]}})
        assert (t.describe_envelope_normalize("model", pieces)
                == t.describe_envelope_normalize("model", json.dumps(json.loads(pieces), indent=3)))
        with pytest.raises(ValueError, match="^invalid describe envelope: env_spec is not allowed"):
            t.describe_envelope_normalize("model", json.dumps({"env_spec": {}}))
        with pytest.raises(ValueError, match="^invalid describe envelope: generated_at must be"):
            t.describe_envelope_normalize("model", "{}", "yesterday")


class TestJoinCheck:
    def test_success_gives_advisories(self, tavrel_module, spaces):
        notes = tavrel_module.adapters_join_check(ENV_TAGS, *spaces)
        assert type(notes) is list
        assert all(type(note) is tavrel_module.Advisory for note in notes)

    @pytest.mark.parametrize("tags, expected", [
        ({"observation": {"cam": {"type": "image", "role": "image/primary", "zzz": 1}}, "action": {"components": []}},
         'invalid env tags: feature "cam" declares unrecognized field "zzz"'),
        ({"observation": {}, "action": {"components": [{"dim": 6}]}},
         "action component dims sum to 6 but the action space width is 7"),
    ])
    def test_refusals(self, tavrel_module, spaces, tags, expected):
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_join_check(json.dumps(tags), *spaces)
        assert str(caught.value).startswith(expected)


class TestResolve:
    def test_plan_questions(self, tavrel_module, spaces):
        spec = model_spec({
            "wrist": {"type": "image", "role": "image/wrist", "height": 4, "width": 4},
            "state": {"type": "state", "components": ["proprio/joint_pos",
                                                      {"role": "proprio/eef_pos", "dim": 3, "optional": True}]},
        })
        plan = tavrel_module.adapters_resolve(ENV_TAGS, *spaces, spec)
        description = plan.describe()
        assert type(description) is str and description.startswith("observation:\n")
        notes = plan.advisories()
        assert [note.severity for note in notes] == ["caution", "caution"]
        assert "bound to the env's" in notes[0].message and "zero-filled" in notes[1].message
        assert plan.advisories() is not notes
        assert plan.referenced_obs_keys() == ["cam", "joints"]
        assert plan.custom_inputs() == []

    @pytest.mark.parametrize("tree, expected", [
        (custom(), [([], "pkg.mod:fn")]),
        ({"a": [{"type": "text", "role": "text/instruction", "fill": "go"}, custom()]}, [(["a", 1], "pkg.mod:fn")]),
        ({"z": custom("m:z"), "b": {"c": custom("m:c")}}, [(["b", "c"], "m:c"), (["z"], "m:z")]),
    ])
    def test_custom_inputs_are_holes_never_imported(self, tavrel_module, spaces, tree, expected):
        before = set(sys.modules)
        plan = tavrel_module.adapters_resolve(ENV_TAGS, *spaces, model_spec(tree))
        assert plan.custom_inputs() == expected
        assert set(sys.modules) == before
        assert plan.transform_obs(observation(tavrel_module)) in ({}, {"a": ["go"]})

    def test_whole_observation_is_referenced_as_obs(self, tavrel_module):
        t = tavrel_module
        tags = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                           "action": {"components": [{"dim": 1}]}})
        plan = t.adapters_resolve(tags, t.box_space_spec(-1, 1, [7], "float32"), t.box_space_spec(0, 1, [1]),
                                  model_spec({"type": "state", "components": ["proprio/joint_pos"]}, []))
        assert plan.referenced_obs_keys() == ["<obs>"]
        state = plan.transform_obs({"<obs>": tensor(t, np.ones(7, dtype=np.float32))})
        assert state.shape == (7,)

    def test_space_refusals(self, tavrel_module, spaces, fake_gym):
        with pytest.raises(TypeError, match="^Unsupported space type: object$"):
            tavrel_module.adapters_resolve(ENV_TAGS, object(), spaces[1], MODEL_SPEC)
        with pytest.raises(TypeError, match="^Unsupported space type: object$"):
            tavrel_module.adapters_resolve(ENV_TAGS, spaces[0], object(), MODEL_SPEC)

    def test_resolution_error_is_its_text(self, tavrel_module, spaces):
        spec = model_spec({"type": "text", "role": "text/instruction"})
        with pytest.raises(ValueError) as caught:
            tavrel_module.adapters_resolve(ENV_TAGS, *spaces, spec)
        assert "text/instruction" in str(caught.value)
        assert not str(caught.value).startswith("invalid")

    def test_documents_are_read_before_the_spaces(self, tavrel_module, spaces):
        with pytest.raises(ValueError, match="^invalid model spec"):
            tavrel_module.adapters_resolve(ENV_TAGS, object(), object(), "[")


class TestTransforms:
    def test_observation_follows_the_input_tree(self, tavrel_module, plan):
        t = tavrel_module
        raw = observation(t)
        raw["unread"] = {1, 2}
        payload = plan.transform_obs(raw)
        assert sorted(payload) == ["image", "state"]
        assert payload["image"].shape == (4, 4, 3) and payload["image"].dtype == "uint8"
        assert np.frombuffer(payload["state"].tobytes(), np.float32).tolist() == pytest.approx(
            np.linspace(-1, 1, 7).tolist())

    def test_numpy_arrays_are_taken_as_they_are(self, tavrel_module, plan):
        raw = {"cam": np.arange(8 * 8 * 3, dtype=np.uint8).reshape(8, 8, 3),
               "joints": np.linspace(-1, 1, 7, dtype=np.float32)}
        payload = plan.transform_obs(raw)
        expected = plan.transform_obs(observation(tavrel_module))
        assert sorted(payload) == ["image", "state"]
        for key in payload:
            assert payload[key].tobytes() == expected[key].tobytes()
        action = plan.transform_action(np.full(7, 0.5, np.float32))
        assert np.frombuffer(action.tobytes(), np.float32).tolist() == [0.5] * 7

    @pytest.mark.parametrize("make_raw, error, message", [
        (lambda t: [1, 2], TypeError, "'list' object is not an instance of 'dict'"),
        # An int key is refused even though the plan never reads it.
        (lambda t: {**observation(t), 5: 1}, TypeError,
         "'int' object is not an instance of 'str'"),
        (lambda t: {**observation(t), "joints": {1, 2}}, TypeError, UNSUPPORTED),
        (lambda t: {**observation(t), "cam": "not a frame"}, ValueError, None),
        (lambda t: {"joints": observation(t)["joints"]}, ValueError, None),
    ])
    def test_observation_refusals_leave_the_plan_usable(self, tavrel_module, plan, make_raw, error, message):
        with pytest.raises(error) as caught:
            plan.transform_obs(make_raw(tavrel_module))
        if message is not None:
            assert str(caught.value) == message
        assert sorted(plan.transform_obs(observation(tavrel_module))) == ["image", "state"]

    def test_action(self, tavrel_module, plan):
        action = plan.transform_action([0.5] * 7)
        assert type(action) is tavrel_module.Tensor and action.shape == (7,)
        assert np.frombuffer(action.tobytes(), np.float32).tolist() == [0.5] * 7
        with pytest.raises(ValueError, match=r"^expected 7-dim model action, got shape \(6,\)$"):
            plan.transform_action([0.5] * 6)
        with pytest.raises(TypeError, match=UNSUPPORTED):
            plan.transform_action([object()])
        assert plan.transform_action(raw_action=[0.0] * 7).shape == (7,)


class TestAdvisory:
    def test_text_forms(self, hooks):
        note = hooks.make_advisory("info", 'say "hi"\nthen e\u0301 and é\t\\ \x00 \x7f \u200b')
        assert str(note) == note.message
        assert note.severity == "info"
        assert repr(note) == ('Advisory(severity="info", message="say \\"hi\\"\\nthen e\\u{301} and é\\t\\\\ '
                              '\\0 \\u{7f} \\u{200b}")')
        assert repr(hooks.make_advisory("caution", "")) == 'Advisory(severity="caution", message="")'

    def test_read_only(self, hooks):
        note = hooks.make_advisory("info", "m")
        with pytest.raises(AttributeError):
            note.message = "other"
        with pytest.raises(AttributeError):
            del note.message
        with pytest.raises(AttributeError):
            note.severity = "caution"
        with pytest.raises(AttributeError):
            note.extra = 1
