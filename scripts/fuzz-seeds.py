#!/usr/bin/env python3
"""Writes the seed corpora of the message fuzz targets (docs/fuzzing.md).

Each seed is a message in protobuf text form, encoded by `protoc --encode`
against the project's .proto files, with the selector byte or framing its
fuzz target expects in front. Run it from anywhere; it rewrites the seed
folders it owns and nothing else.
"""
import pathlib
import struct
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
PROTO = ROOT / "proto"
FILES = ["tavrel/core/v1/core.proto", "tavrel/spaces/v1/spaces.proto",
         "tavrel/env/v1/env.proto", "tavrel/model/v1/model.proto"]
EDITION = "2026.06-0.1.0-rc.8"


def encode(message_type, text):
    return subprocess.run(
        ["protoc", f"--proto_path={PROTO}", f"--encode={message_type}", *FILES],
        input=text.encode(), stdout=subprocess.PIPE, check=True).stdout


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def write(folder, seeds):
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        old.unlink()
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def le(fmt, *values):
    return struct.pack("<" + fmt, *values)


def esc(data):
    return "".join(f"\\{b:03o}" for b in data)


# Spaces reused below: a CartPole-like contract.
OBS_SPACE = 'shape: 4 dtype: DTYPE_FLOAT32 box { unbounded: true }'
ACT_SPACE = 'dtype: DTYPE_INT64 discrete { n: 2 }'
ENV_SPEC = (f'id: "CartPole-v1" action_space {{ {ACT_SPACE} }} observation_space {{ {OBS_SPACE} }} '
            'metadata { entries { key: "render_fps" value { integer: 50 } } }')
PEER = ('peer_info { component: "tavrel-env" package_version: "0.1.0-rc.8" language: "c++" os: "linux" '
        f'arch: "x86_64" extra {{ key: "tavrel.workflow.edition" value: "{EDITION}" }} }}')
OBS_LEAF = esc(le("4f", 0.5, -1.0, 0.25, 2.0) + le("4f", 0.0, 1.0, -0.5, 3.5))
CONTEXT = 'context { session_id: "s-1" env_id: "CartPole-v1" request_id: "r-1" }'
EPISODE = ('episode_id: "ep-1" seed: 7 env_index: 1 step_count: 12 cumulative_reward: 12.5 terminated: true '
           'start_timestamp_ns: 1000 end_timestamp_ns: 2000 final_info { entries { key: "k" value { list { '
           'items { integer: -1 } items { text: "t" } items { bytes: "\\001" } items { bool: true } } } } }')


def message_seeds():
    # Selector bytes: the order of the decoders in env_model_decode_fuzz.cc.
    seeds = {
        "env_join_reset": (0, "tavrel.env.v1.JoinRequest",
                           'reset { seeds: 1 seeds: -2 options { entries { key: "difficulty" value { number: 0.5 } } } '
                           'timeout_ms: 100 env_indices: 0 env_indices: 1 episode_ids: "a" episode_ids: "b" } '
                           'request_id: "r-1"'),
        "env_join_step": (0, "tavrel.env.v1.JoinRequest",
                          f'step {{ action {{ leaves: "{esc(le("2q", 0, 1))}" }} timeout_ms: 5 env_indices: 1 '
                          'episode_ids: "b" } request_id: "r-2"'),
        "env_join_render": (0, "tavrel.env.v1.JoinRequest", 'render { env_indices: 0 timeout_ms: 9 } request_id: "r-3"'),
        "env_join_close": (0, "tavrel.env.v1.JoinRequest", 'close { reason: "done" } request_id: "r-4"'),
        "env_join_configure": (0, "tavrel.env.v1.JoinRequest",
                               f'configure {{ selected_workflow_edition: "{EDITION}" }} request_id: "r-5"'),
        "env_handshake_request": (1, "tavrel.env.v1.HandshakeRequest",
                                  f'base {{ protocol_generation: "tavrel-wire-v1" {PEER} capabilities {{ key: "c" '
                                  f'value: "true" }} supported_workflow_editions: "{EDITION}" }}'),
        "env_shutdown_request": (2, "tavrel.env.v1.ShutdownRequest", 'base { reason: "maintenance" }'),
        "model_join_resolve": (3, "tavrel.model.v1.JoinRequest",
                               f'resolve_adapter {{ {CONTEXT} env_spec {{ {ENV_SPEC} }} '
                               f'selected_workflow_edition: "{EDITION}" execution_horizon: 4 }} request_id: "m-1"'),
        "model_join_predict": (3, "tavrel.model.v1.JoinRequest",
                               f'predict {{ {CONTEXT} observation {{ leaves: "{OBS_LEAF}" }} '
                               'episode_info { episode_id: "ep-1" seed: 3 } episode_info { episode_id: "ep-2" } } '
                               'request_id: "m-2"'),
        "model_join_grouped": (3, "tavrel.model.v1.JoinRequest",
                               f'grouped_predict {{ groups {{ {CONTEXT} observation {{ leaves: "{OBS_LEAF}" }} }} '
                               f'groups {{ {CONTEXT} }} }} request_id: "m-3"'),
        "model_join_release": (3, "tavrel.model.v1.JoinRequest",
                               f'release_adapter {{ {CONTEXT} reason: "episode over" }} request_id: "m-4"'),
        "model_join_reset": (3, "tavrel.model.v1.JoinRequest",
                             f'reset_adapter {{ {CONTEXT} episode_ids: "ep-1" }} request_id: "m-5"'),
        "model_join_close": (3, "tavrel.model.v1.JoinRequest", 'close { reason: "bye" } request_id: "m-6"'),
        "model_handshake_request": (4, "tavrel.model.v1.HandshakeRequest",
                                    f'base {{ protocol_generation: "tavrel-wire-v1" {PEER} '
                                    f'supported_workflow_editions: "{EDITION}" }}'),
        "model_shutdown_request": (5, "tavrel.model.v1.ShutdownRequest", 'base { reason: "" }'),
        "env_join_step_reply": (6, "tavrel.env.v1.JoinResponse",
                                f'step {{ observation {{ leaves: "{OBS_LEAF}" }} rewards: 1.0 rewards: -0.5 '
                                'terminated_mask: "\\000\\001" truncated_mask: "\\000\\000" '
                                'infos { entries { key: "lives" value { map { entries { key: "n" value { integer: 3 } } } } } } '
                                f'completed_episodes {{ {EPISODE} }} env_indices: 0 env_indices: 1 }} request_id: "r-2" '
                                'endpoint_total_ns: 5000 decode_ns: 10 user_ns: 4000 encode_ns: 20 lane_skew_ns: 1 queue_ns: 2'),
        "env_join_reset_reply": (6, "tavrel.env.v1.JoinResponse",
                                 f'reset {{ observation {{ leaves: "{OBS_LEAF}" }} infos {{ }} }} request_id: "r-1"'),
        "env_join_render_reply": (6, "tavrel.env.v1.JoinResponse",
                                  'render { frame: "\\211PNG\\r\\n\\032\\n" format: FRAME_FORMAT_PNG } request_id: "r-3"'),
        "env_join_close_reply": (6, "tavrel.env.v1.JoinResponse",
                                 f'close {{ final_episodes {{ {EPISODE} }} }} request_id: "r-4"'),
        "env_join_configure_reply": (6, "tavrel.env.v1.JoinResponse", 'configure { } request_id: "r-5"'),
        "env_join_error_reply": (6, "tavrel.env.v1.JoinResponse",
                                 'error { code: ERROR_CODE_TIMEOUT message: "step timed out" is_recoverable: true '
                                 f'debug_info: "lane 1" interrupted_episodes {{ {EPISODE} }} }} request_id: "r-6"'),
        "env_handshake_reply": (7, "tavrel.env.v1.HandshakeResponse",
                                f'base {{ compatible: true {PEER} supported_workflow_editions: "{EDITION}" }} '
                                f'env_contract {{ spec {{ {ENV_SPEC} }} num_envs: 2 render_mode: "rgb_array" '
                                'autoreset_mode: NEXT_STEP }'),
        "env_shutdown_reply": (8, "tavrel.env.v1.ShutdownResponse",
                               'base { accepted: true message: "shutdown accepted" }'),
        "model_join_predict_reply": (9, "tavrel.model.v1.JoinResponse",
                                     f'predict {{ {CONTEXT} actions {{ leaves: "{esc(le("q", 1))}" }} }} '
                                     'request_id: "m-2" in_flight: 1 adapter_ns: 7 held_episodes: 2 held_state_bytes: 64'),
        "model_join_grouped_reply": (9, "tavrel.model.v1.JoinResponse",
                                     f'grouped_predict {{ results {{ response {{ {CONTEXT} }} }} results {{ error {{ '
                                     'code: MODEL_ERROR_CODE_BUSY message: "busy" is_recoverable: true } } } '
                                     'request_id: "m-3"'),
        "model_join_error_reply": (9, "tavrel.model.v1.JoinResponse",
                                   'error { code: MODEL_ERROR_CODE_NOT_CONFIGURED message: "no adapter" } request_id: "m-7"'),
        "model_handshake_reply": (10, "tavrel.model.v1.HandshakeResponse",
                                  f'base {{ compatible: true capabilities {{ key: "tavrel.model.concurrent_predict.v1" '
                                  f'value: "true" }} supported_workflow_editions: "{EDITION}" }}'),
        "model_shutdown_reply": (11, "tavrel.model.v1.ShutdownResponse", 'base { accepted: false message: "disabled" }'),
    }
    return {name: bytes([selector]) + encode(kind, text) for name, (selector, kind, text) in seeds.items()}


SPECS = {
    "box_f32": (OBS_SPACE, 2, le("8f", 0.5, -1.0, 0.25, 2.0, 0.0, 1.0, -0.5, 3.5)),
    "box_u8_bounded": ('shape: 2 shape: 2 dtype: DTYPE_UINT8 box { uniform { low: "\\000" high: "\\377" } }', 1,
                       bytes([0, 1, 2, 255])),
    "box_i16_elementwise": ('shape: 2 dtype: DTYPE_INT16 box { elementwise { low: "\\000\\200\\001\\000" '
                            'high: "\\377\\177\\002\\000" } }', 1, le("2h", -5, 2)),
    "box_f16": ('shape: 1 dtype: DTYPE_FLOAT16 box { uniform { low: "\\000\\274" high: "\\000\\074" } }', 3,
                bytes([0, 0x3C, 0, 0xBC, 0, 0x38])),
    "discrete": (ACT_SPACE, 3, le("3q", 0, 1, 1)),
    "discrete_start": ('dtype: DTYPE_INT32 discrete { n: 5 start: -2 }', 2, le("2i", -2, 2)),
    "multi_binary": ('shape: 3 dtype: DTYPE_INT8 multi_binary { }', 2, bytes([1, 0, 1, 0, 0, 1])),
    "multi_discrete": ('dtype: DTYPE_UINT16 multi_discrete { nvec: 3 nvec: 4 }', 1, le("2H", 2, 3)),
    "text": ('text { min_length: 0 max_length: 8 charset: "abc" }', 2,
             le("QQQ", 2, 2, 3) + b"ab" + b"cab"),
}


def space_value_seeds():
    seeds = {}
    for name, (spec_text, lanes, slab) in SPECS.items():
        spec = encode("tavrel.spaces.v1.SpaceSpec", spec_text)
        value = encode("tavrel.spaces.v1.SpaceValue", f'leaves: "{esc(slab)}"')
        seeds[name] = bytes([lanes]) + varint(len(spec)) + spec + value
    # A dict of two leaves and a tuple nesting it: one slab per leaf, in order.
    dict_spec = (f'dict {{ keys: "action" keys: "obs" spaces {{ {ACT_SPACE} }} spaces {{ {OBS_SPACE} }} }}')
    spec = encode("tavrel.spaces.v1.SpaceSpec", f'tuple {{ spaces {{ {dict_spec} }} spaces {{ dtype: DTYPE_BOOL '
                                                'box { unbounded: true } } }')
    value = encode("tavrel.spaces.v1.SpaceValue",
                   f'leaves: "{esc(le("q", 1))}" leaves: "{esc(le("4f", 1, 2, 3, 4))}" leaves: "\\001"')
    seeds["tuple_dict"] = bytes([1]) + varint(len(spec)) + spec + value
    return seeds


def contract_seeds():
    return {
        "env_spec": b"\x00" + encode("tavrel.core.v1.EnvSpec", ENV_SPEC),
        "env_spec_nested": b"\x00" + encode(
            "tavrel.core.v1.EnvSpec",
            'id: "nested" observation_space { dict { keys: "img" keys: "txt" spaces { shape: 2 shape: 2 shape: 3 '
            'dtype: DTYPE_UINT8 box { uniform { low: "\\000" high: "\\377" } } } spaces { text { max_length: 4 } } } } '
            'action_space { dtype: DTYPE_INT8 multi_discrete { nvec: 2 nvec: 3 } }'),
        "env_contract": b"\x01" + encode(
            "tavrel.core.v1.EnvContract",
            f'spec {{ {ENV_SPEC} }} num_envs: 4 render_mode: "rgb_array" autoreset_mode: SAME_STEP'),
        "env_contract_empty": b"\x01" + encode("tavrel.core.v1.EnvContract", 'autoreset_mode: DISABLED'),
    }


def handshake_seeds():
    return {
        "reply": b"\x00" + encode(
            "tavrel.env.v1.HandshakeResponse",
            f'base {{ compatible: true {PEER} supported_workflow_editions: " {EDITION} " '
            'supported_workflow_editions: "2025.01" } '
            f'env_contract {{ spec {{ {ENV_SPEC} }} num_envs: 0 autoreset_mode: NEXT_STEP }}'),
        "reply_incompatible": b"\x00" + encode(
            "tavrel.env.v1.HandshakeResponse",
            'base { compatible: false error_message: "protocol generation x not compatible" }'),
        "request": b"\x01" + encode(
            "tavrel.env.v1.HandshakeRequest",
            f'base {{ protocol_generation: " tavrel-wire-v1\\t" {PEER} supported_workflow_editions: "{EDITION}" }}'),
        "request_old": b"\x01" + encode(
            "tavrel.env.v1.HandshakeRequest",
            'base { protocol_generation: "tavrel-wire-v0" supported_workflow_editions: "2025.01-rc.1" }'),
    }


ENDPOINTS = {
    "tcp": "tcp://127.0.0.1:50051", "http": "http://localhost:8080", "bare": "example.test:443",
    "ipv6": "[::1]:50051", "port": "50051", "colon_port": ":0", "plus_port": "+80",
    "unix": "unix:///tmp/env.sock", "https": "https://example.test", "padded": "\u3000 tcp://host:1 \u2029",
}

EDITIONS = {
    "supported": f"{EDITION}\n{EDITION}\n{EDITION}",
    "ranked": f"2026.06-0.1.0-rc.10,{EDITION}, 2026.06 \n{EDITION},2026.06\n2026.06,{EDITION}",
    "disjoint": "2025.01\n2026.06-0.1.0-rc.9\n",
    "empty_entries": ",,\u00a0\n,\n",
}


def main():
    wire = ROOT / "src" / "wire" / "fuzz_corpus"
    write(wire / "env_model_decode", message_seeds())
    write(wire / "space_value", space_value_seeds())
    write(wire / "contract_conversion", contract_seeds())
    write(wire / "endpoint", {k: v.encode() for k, v in ENDPOINTS.items()})
    write(wire / "workflow_edition", {k: v.encode() for k, v in EDITIONS.items()})
    write(ROOT / "src" / "env" / "client" / "internal" / "fuzz_corpus" / "env_handshake", handshake_seeds())


if __name__ == "__main__":
    main()
