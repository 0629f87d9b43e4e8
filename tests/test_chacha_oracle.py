"""Independent oracle for the sampling generator's random stream.

A small, slow, pure-Python rendering of the generator (ChaCha with 12 rounds,
64-bit block counter, stream 0, key from PCG32 steps of a 64-bit seed) and of
the draws built on it. It replays the operations that the native
`chacha_dump` program printed and checks every result. A slipped bit anywhere
in the native stream changes every later sample, and ordinary sampling tests
cannot see that; this can.

The dump program is looked up in TAVREL_BUILD_DIR (default: build/release
under the repository root).
"""

import math
import os
import struct
import subprocess
from pathlib import Path

import pytest

MASK32 = (1 << 32) - 1
MASK64 = (1 << 64) - 1


# --- the generator ---------------------------------------------------------

def rotl32(v, n):
    return ((v << n) | (v >> (32 - n))) & MASK32


def quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & MASK32; s[d] = rotl32(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = rotl32(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & MASK32; s[d] = rotl32(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & MASK32; s[b] = rotl32(s[b] ^ s[c], 7)


def chacha_words(state, rounds):
    """The 16 output words for a 16-word input state."""
    x = list(state)
    for _ in range(rounds // 2):
        quarter(x, 0, 4, 8, 12); quarter(x, 1, 5, 9, 13)
        quarter(x, 2, 6, 10, 14); quarter(x, 3, 7, 11, 15)
        quarter(x, 0, 5, 10, 15); quarter(x, 1, 6, 11, 12)
        quarter(x, 2, 7, 8, 13); quarter(x, 3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, state)]


def input_state(key_words, counter, stream=0):
    constants = list(struct.unpack("<4I", b"expand 32-byte k"))
    return constants + list(key_words) + [
        counter & MASK32, counter >> 32, stream & MASK32, stream >> 32]


def pcg32_key(seed):
    state = seed & MASK64
    words = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = ((((state >> 18) ^ state) >> 27)) & MASK32
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) % 32))) & MASK32)
    # Stored little-endian as 32 key bytes, then read back as key words
    # little-endian: a round trip kept explicit so a byte-order slip shows.
    key_bytes = struct.pack("<8I", *words)
    return list(struct.unpack("<8I", key_bytes))


class Generator:
    def __init__(self, seed, rounds=12):
        self.key = pcg32_key(seed)
        self.rounds = rounds
        self.counter = 0
        self.block = []
        self.position = 0  # words handed out so far

    def u32(self):
        if not self.block:
            self.block = chacha_words(input_state(self.key, self.counter), self.rounds)
            self.counter += 1
        self.position += 1
        return self.block.pop(0)

    def u64(self):
        lo = self.u32()
        hi = self.u32()
        return lo | (hi << 32)


# --- draws -----------------------------------------------------------------

def to_signed64(v):
    return v - (1 << 64) if v >> 63 else v


def uniform_int_range(g, lo, range_):
    if range_ == 0:
        return to_signed64(g.u64())
    product = g.u64() * range_
    offset, low = product >> 64, product & MASK64
    if low > (1 << 64) - range_:
        extra = (g.u64() * range_) >> 64
        if low + extra >= 1 << 64:
            offset += 1
    return to_signed64((lo + offset) & MASK64)


def uniform_int(g, lo, hi):
    return uniform_int_range(g, lo, (hi - lo + 1) % (1 << 64))


def uniform_int_exclusive(g, start, end):
    return uniform_int_range(g, start, (end - start) % (1 << 64))


def uniform_index(g, n):
    if n < 1 << 32:
        product = g.u32() * n
        offset, low = product >> 32, product & MASK32
        if low > (1 << 32) - n:
            extra = (g.u32() * n) >> 32
            if low + extra >= 1 << 32:
                offset += 1
        return offset
    return uniform_int_exclusive(g, 0, n)


def unit52(g):
    bits = (g.u64() >> 12) | (1023 << 52)
    return struct.unpack("<d", struct.pack("<Q", bits))[0] - 1.0


def unit53(g):
    return (g.u64() >> 11) * 2.0 ** -53


def normal(g):
    u1 = min(max(unit53(g), 2.0 ** -1022), 1.0)
    u2 = unit53(g)
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def exp_above(g, low):
    return low - math.log(max(1.0 - unit53(g), 2.0 ** -1022))


def exp_below(g, high):
    return high + math.log(max(1.0 - unit53(g), 2.0 ** -1022))


# --- the oracle itself ------------------------------------------------------

def test_chacha20_block_matches_published_vector():
    # The ChaCha20 block example with key 00..1f, 32-bit counter 1 and nonce
    # 00:00:00:09:00:00:00:4a:00:00:00:00 (words 12..15 = 1, 0x09000000,
    # 0x4a000000, 0). Proves the rounds and word order of this oracle before
    # it is trusted to judge anything.
    key = list(struct.unpack("<8I", bytes(range(32))))
    state = input_state(key, 0)
    state[12:16] = [1, 0x09000000, 0x4A000000, 0]
    want = [0xE4E7F110, 0x15593BD1, 0x1FDD0F50, 0xC47120A3,
            0xC7F4D1C7, 0x0368C033, 0x9AAA2204, 0x4E6CD4C3,
            0x466482D2, 0x09AA9F07, 0x05D7C214, 0xA2028BD9,
            0xD19C12B5, 0xB94E16DE, 0xE883D0CB, 0x4E3C50A2]
    assert chacha_words(state, 20) == want


def dump_program():
    default = Path(__file__).parents[1] / "build" / "release"
    build = Path(os.environ.get("TAVREL_BUILD_DIR", default))
    for candidate in (build / "tests" / "chacha_dump", build / "chacha_dump"):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    pytest.skip(f"chacha_dump is not built under {build} "
                "(build the chacha_dump target or set TAVREL_BUILD_DIR)")


def run_dump(seed):
    out = subprocess.run([str(dump_program()), str(seed)], check=True,
                         capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines() if line.strip()]


@pytest.mark.parametrize("seed", [0, 1])
def test_native_stream_matches_oracle(seed):
    lines = run_dump(seed)
    g = Generator(seed)
    assert lines[0][0] == "key"
    assert [int(w) for w in lines[0][1:]] == g.key

    exact = {
        "u32": lambda a: g.u32(),
        "u64": lambda a: g.u64(),
        "int": lambda a: uniform_int(g, int(a[0]), int(a[1])),
        "intx": lambda a: uniform_int_exclusive(g, int(a[0]), int(a[1])),
        "index": lambda a: uniform_index(g, int(a[0])),
    }
    doubles_exact = {
        "unit52": lambda a: unit52(g),
        "unit53": lambda a: unit53(g),
        "uniform": lambda a: float.fromhex(a[0])
        + (float.fromhex(a[1]) - float.fromhex(a[0])) * unit52(g),
    }
    # These go through log/cos/sqrt: libm may differ in the last bits.
    doubles_libm = {
        "normal": lambda a: normal(g),
        "expabove": lambda a: exp_above(g, float.fromhex(a[0])),
        "expbelow": lambda a: exp_below(g, float.fromhex(a[0])),
    }

    u64_starts = []
    ops = 0
    for number, fields in enumerate(lines[1:], start=2):
        op, args, got = fields[0], fields[1:-1], fields[-1]
        start = g.position
        where = f"line {number}: {' '.join(fields)}"
        if op in exact:
            assert int(got) == exact[op](args), where
        elif op in doubles_exact:
            assert float.fromhex(got) == doubles_exact[op](args), where
        elif op in doubles_libm:
            assert math.isclose(float.fromhex(got), doubles_libm[op](args),
                                rel_tol=1e-12, abs_tol=1e-300), where
        else:
            pytest.fail(f"unknown operation in dump, {where}")
        if op == "u64":
            u64_starts.append(start)
        ops += 1

    assert ops >= 300
    # A 64-bit draw must straddle a block boundary (word 15 then 16 of a
    # block pair) and the native four-block refill boundary.
    assert any(s % 16 == 15 for s in u64_starts)
    assert any(s % 64 == 63 for s in u64_starts)
    assert g.position > 1000
