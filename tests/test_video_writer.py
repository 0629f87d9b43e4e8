"""PyVideoWriter: frames through the buffer protocol into an MP4 file that
ffprobe and ffmpeg read back, its errors, the interpreter lock while it
waits, and the file a script completes by simply ending."""

import inspect
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from process_marks import forks_a_threaded_parent

W, H = 64, 48


def probe(path):
    """(codec, width, height, decoded frame count) of the first video stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(path)],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    stream = json.loads(out)["streams"][0]
    return stream["codec_name"], stream["width"], stream["height"], int(stream["nb_read_frames"])


def decoded_frames(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         check=True, capture_output=True, timeout=60).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, H, W, 3)


def noise_frames(count, seed=0):
    """Frames the encoder has real work on."""
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, (H, W, 3), dtype=np.uint8) for _ in range(count)]


@pytest.fixture
def writer(tavrel_module, tmp_path):
    return tavrel_module.PyVideoWriter(str(tmp_path / "x.mp4"), W, H)


def test_signatures_and_docstrings(tavrel_module):
    cls = tavrel_module.PyVideoWriter
    assert str(inspect.signature(cls)) == "(path, width, height, fps=30, quality=60)"
    assert cls.__doc__.startswith("Native AV1 recorder: encodes HWC uint8 frames to an `.mp4` on a dedicated\n")
    assert str(inspect.signature(cls.write_frame)) == "(self, /, buf, width, height, channels)"
    assert cls.finish.__doc__ == "Drain the encoder and finalize the file; returns `(frame_count, width, height)`."


def test_strided_and_bytes_frames_are_recorded_in_c_order(tavrel_module, tmp_path):
    path = tmp_path / "x.mp4"
    recording = tavrel_module.PyVideoWriter(str(path), W, H)
    # Every second column of a frame whose right half is white: the slice's
    # own right half is white. Its memory read in order would be stripes.
    wide = np.zeros((H, 2 * W, 3), np.uint8)
    wide[:, W:, :] = 255
    strided = wide[:, ::2, :]
    assert not strided.flags.c_contiguous
    recording.write_frame(strided, W, H, 3)
    recording.write_frame(np.ascontiguousarray(strided).tobytes(), W, H, 3)
    recording.write_frame(memoryview(bytearray(W * H * 3)), W, H, 3)
    recording.write_frame(np.full((H, W), 200, np.uint8), W, H, 1)
    assert recording.finish() == (4, W, H)
    assert probe(path) == ("av1", W, H, 4)
    frames = decoded_frames(path).astype(int)
    for frame in frames[:2]:
        assert frame[:, 4:W // 2 - 4].mean() < 20
        assert frame[:, W // 2 + 4:W - 4].mean() > 235
    assert frames[2].mean() < 10
    assert abs(frames[3].mean() - 200) < 10


def test_after_finish_every_call_is_refused(writer):
    writer.write_frame(bytes(W * H * 3), W, H, 3)
    assert writer.finish() == (1, W, H)
    for call in (writer.finish, lambda: writer.write_frame(bytes(W * H * 3), W, H, 3)):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert str(caught.value) == "video writer already finished"


@pytest.mark.parametrize("buf, message", [
    (np.zeros((H, W, 3), np.float32), "buf must be a buffer of unsigned bytes, got format 'f'"),
    (np.zeros((H, W, 3), np.int8), "buf must be a buffer of unsigned bytes, got format 'b'"),
    (np.zeros((H, W, 3), np.uint16), "buf must be a buffer of unsigned bytes, got format 'H'"),
    (list(bytes(W * H * 3)), "a bytes-like object is required, not 'list'"),
    ("x" * (W * H * 3), "a bytes-like object is required, not 'str'"),
])
def test_buffers_of_other_items_are_refused(writer, buf, message):
    with pytest.raises(TypeError) as caught:
        writer.write_frame(buf, W, H, 3)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'buf'"]
    # The refusal left the recording as it was.
    writer.write_frame(bytes(W * H * 3), W, H, 3)
    assert writer.finish() == (1, W, H)


@pytest.mark.parametrize("args, message", [
    ((1, 48), "frame too small to record: 1x48"),
    ((64, 1), "frame too small to record: 64x1"),
    ((65536, 48), "frame too large to record: 65536x48 (max 65535 per side)"),
])
def test_sizes_the_recorder_refuses(tavrel_module, tmp_path, args, message):
    with pytest.raises(RuntimeError) as caught:
        tavrel_module.PyVideoWriter(str(tmp_path / "x.mp4"), *args)
    assert type(caught.value) is RuntimeError
    assert str(caught.value) == message


def test_a_file_that_cannot_be_created_is_a_runtime_error_naming_it(tavrel_module, tmp_path):
    path = tmp_path / "missing" / "x.mp4"
    with pytest.raises(RuntimeError) as caught:
        tavrel_module.PyVideoWriter(str(path), W, H)
    assert str(caught.value) == f"cannot create {path}: No such file or directory"


def test_a_file_that_cannot_be_written_is_a_runtime_error_naming_it(tavrel_module):
    # /dev/full opens, and every write to it fails.
    recording = tavrel_module.PyVideoWriter("/dev/full", W, H)
    recording.write_frame(noise_frames(1)[0], W, H, 3)
    with pytest.raises(RuntimeError) as caught:
        recording.finish()
    assert str(caught.value) == "cannot write /dev/full: No space left on device"


def test_a_path_with_a_nul_character_is_refused(tavrel_module, tmp_path):
    with pytest.raises(ValueError) as caught:
        tavrel_module.PyVideoWriter(str(tmp_path / "cut\0here.mp4"), W, H)
    assert str(caught.value) == "embedded null character in path"
    assert caught.value.__notes__ == ["while processing 'path'"]
    assert list(tmp_path.iterdir()) == [], "no file cut at the NUL"


@pytest.mark.parametrize("shape, channels, message", [
    ((W, H, 3), 3, f"buf has shape ({W}, {H}, 3) but ({H}, {W}, 3) is wanted (height, width, channels)"),
    ((H, W, 4), 3, f"buf has shape ({H}, {W}, 4) but ({H}, {W}, 3) is wanted (height, width, channels)"),
    ((H, W), 3, f"buf has shape ({H}, {W}) but ({H}, {W}, 3) is wanted (height, width, channels)"),
    ((H, W * 3), 3, f"buf has shape ({H}, {W * 3}) but ({H}, {W}, 3) is wanted (height, width, channels)"),
    ((H, W, 3, 1), 3, f"buf has shape ({H}, {W}, 3, 1) but ({H}, {W}, 3) is wanted (height, width, channels)"),
])
def test_an_array_of_another_shape_is_refused_not_scrambled(writer, shape, channels, message):
    with pytest.raises(ValueError) as caught:
        writer.write_frame(np.zeros(shape, np.uint8), W, H, channels)
    assert str(caught.value) == message
    writer.write_frame(np.zeros((H, W, 3), np.uint8), W, H, 3)
    writer.write_frame(np.zeros((H, W, 1), np.uint8), W, H, 1)
    assert writer.finish() == (2, W, H)


@pytest.mark.parametrize("quality", [0, 100, 255])
def test_qualities_in_range_construct(tavrel_module, tmp_path, quality):
    recording = tavrel_module.PyVideoWriter(str(tmp_path / "x.mp4"), W, H, quality=quality)
    recording.write_frame(noise_frames(1)[0], W, H, 3)
    assert recording.finish() == (1, W, H)


@pytest.mark.parametrize("kwargs, parameter, message", [
    ({"quality": 256}, "quality", "256 is out of range for an unsigned 8-bit integer (0 to 255)"),
    ({"fps": 2**32}, "fps", "4294967296 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    ({"width": -64}, "width", "-64 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    ({"height": 48.0}, "height", "'float' object cannot be interpreted as an integer"),
    ({"path": b"x.mp4"}, "path", "'bytes' object is not an instance of 'str'"),
])
def test_constructor_arguments_are_refused_with_their_note(tavrel_module, tmp_path, kwargs, parameter, message):
    arguments = {"path": str(tmp_path / "x.mp4"), "width": W, "height": H, **kwargs}
    with pytest.raises(TypeError) as caught:
        tavrel_module.PyVideoWriter(**arguments)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    assert not (tmp_path / "x.mp4").exists()


def test_a_frame_of_another_size_surfaces_later(writer):
    writer.write_frame(bytes(W * H * 3), W, H, 3)
    writer.write_frame(bytes(32 * H * 3), 32, H, 3)  # queued; checked on the encoder thread
    with pytest.raises(RuntimeError) as caught:
        for _ in range(3):
            writer.write_frame(bytes(W * H * 3), W, H, 3)
        writer.finish()
    assert str(caught.value) == "frame size changed mid-recording: expected 64x48, got 32x48"
    with pytest.raises(RuntimeError, match="^video writer already finished$"):
        writer.finish()


def test_the_size_change_also_surfaces_at_finish(writer):
    writer.write_frame(bytes(W * H * 3), W, H, 3)
    writer.write_frame(bytes(W * H), W, H, 3)  # too few bytes for three channels
    with pytest.raises(RuntimeError) as caught:
        writer.finish()
    assert str(caught.value) == "frame is not a 1/3/4-channel HWC image"


class Ticker:
    """Another Python thread noting the time every half millisecond or so,
    which it can only do while it holds the interpreter lock. It never
    sleeps, and the switch interval is cut to half a millisecond while it
    runs, so it gets the lock soon whenever the lock is free, and the caller
    never waits long for it around a call."""

    def __init__(self):
        self.ticks = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._interval = None

    def _run(self):
        last = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now - last >= 0.0005:
                self.ticks.append(now)
                last = now

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(0.0005)
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join()
        sys.setswitchinterval(self._interval)

    def timed(self, call):
        """Runs call; (its duration, the longest stretch inside it in which
        this thread did not run). A call that keeps the lock while it waits
        is one such stretch; one that lets go of it leaves only short ones."""
        start = time.monotonic()
        call()
        end = time.monotonic()
        inside = [tick for tick in self.ticks if start < tick < end]
        return end - start, max(b - a for a, b in zip([start] + inside, inside + [end]))


def test_other_threads_run_while_a_write_waits_for_room_and_while_finish_drains(tavrel_module, tmp_path):
    # Frames large enough that the encoder, not the caller, sets the pace
    # even on an idle machine.
    width, height = 160, 120
    writer = tavrel_module.PyVideoWriter(str(tmp_path / "big.mp4"), width, height)
    rng = np.random.default_rng(1)
    frames = (rng.integers(0, 256, (height, width, 3), dtype=np.uint8) for _ in range(200))
    waits, ran_while_waiting = [], False
    with Ticker() as ticker:
        # Once the encoder's own look-ahead and the queue of three are full,
        # each write waits for the encoder to take a frame. Writes go on until
        # the other thread was seen running all through one of those waits.
        for frame in frames:
            seconds, stall = ticker.timed(lambda frame=frame: writer.write_frame(frame, width, height, 3))
            if seconds > 0.01:
                waits.append((seconds, stall))
                if stall < seconds / 2:
                    ran_while_waiting = True
                    break
        finish, finish_stall = ticker.timed(writer.finish)
    assert waits, "no write waited for the encoder"
    assert ran_while_waiting, f"no other thread ran while write_frame waited: {waits}"
    assert finish > 0.01
    assert finish_stall < finish / 2, "no other thread ran while finish waited for the encoder"


def test_two_threads_writing_to_one_writer_both_succeed(writer):
    errors = []

    def write_all(frames):
        try:
            for frame in frames:
                writer.write_frame(frame, W, H, 3)
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=write_all, args=(noise_frames(6, seed),)) for seed in (1, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert writer.finish() == (12, W, H)


def test_a_script_that_ends_without_finish_leaves_a_complete_file(tmp_path):
    path = tmp_path / "left.mp4"
    script = textwrap.dedent(f"""
        import socket
        from tavrel import _tavrel as t
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        viewer = t.PyViewer(terminal=False, http_port=port)
        writer = t.PyVideoWriter({str(path)!r}, {W}, {H})
        for _ in range(5):
            writer.write_frame(bytes({W * H * 3}), {W}, {H}, 3)
        print("written", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="warn")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "written\n"
    assert probe(path) == ("av1", W, H, 5)


# Writes noisy frames for three seconds (each write waits while the queue is
# full, so the last writes take as long as the encoder takes for a frame),
# then finishes; the peak resident size is read before and after.
NOISY_RECORDING = """
import json, resource, sys, time
import numpy as np
from tavrel import _tavrel as t
width, height, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(0)
frames = [rng.integers(0, 256, (height, width, 3), dtype=np.uint8) for _ in range(4)]
peak_at_start = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
writer = t.PyVideoWriter(path, width, height)
started, writes = time.monotonic(), []
while time.monotonic() - started < 3:
    before = time.monotonic()
    writer.write_frame(frames[len(writes) % 4], width, height, 3)
    writes.append(time.monotonic() - before)
before = time.monotonic()
summary = writer.finish()
print(json.dumps({"frames": len(writes), "summary": summary, "finish": time.monotonic() - before,
                  "frame_seconds": sorted(writes[-8:])[4],
                  "growth": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak_at_start) * 1024}))
"""


def record_noise(tmp_path, width, height):
    path = tmp_path / "noise.mp4"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="warn")
    done = subprocess.run([sys.executable, "-c", NOISY_RECORDING, str(width), str(height), str(path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    figures = json.loads(done.stdout)
    assert figures["summary"] == [figures["frames"], width, height]
    assert probe(path) == ("av1", width, height, figures["frames"])
    return figures


def test_finish_waits_only_for_the_few_frames_inside_the_encoder(tmp_path):
    figures = record_noise(tmp_path, 640, 480)
    print(f"finish {figures['finish']:.2f} s, {figures['frame_seconds'] * 1000:.0f} ms a frame")
    # The three queued frames and the four inside the encoder, at the pace
    # the last writes saw: 1.5 s on an idle machine, more where a loaded one
    # encodes a frame slower. The bound leaves room for a pace that changes
    # under load (seven frames against twenty) and still fails the forty-odd
    # frames an encoder with its default look-ahead holds.
    assert figures["finish"] <= max(1.5, 20 * figures["frame_seconds"]), figures


def test_a_large_recording_holds_only_a_few_frames_in_memory(tmp_path):
    figures = record_noise(tmp_path, 1280, 720)
    print(f"peak grew by {figures['growth'] / 2**20:.0f} MiB")
    # The recorder's own frames are 14 MiB (three queued, one being encoded,
    # one the caller hands over); rav1e holds some 73 MiB between frames
    # (five reference pictures, the pictures waiting their turn) and up to
    # 45 MiB more while it encodes one; its workers' malloc arenas add the
    # rest. 45 frames inside it took 580 MB.
    assert figures["growth"] < 250 * 2**20, figures


@forks_a_threaded_parent
def test_a_child_forked_after_the_parent_recorded_records_its_own_files(tmp_path):
    # The parent has encoded (so any pool the encoder keeps for the process
    # has started) and still has a recording open while it forks; each child
    # records a file of its own. A child that waits for threads its parent
    # had is killed after 30 s.
    child = run_child("""
        import json, os, signal, sys, time
        from tavrel import _tavrel as t
        sys.path.insert(0, sys.argv[2])
        from test_video_writer import flat_frame, W, H
        def record(path, count):
            writer = t.PyVideoWriter(path, W, H)
            for index in range(count):
                writer.write_frame(flat_frame(index), W, H, 3)
            return writer.finish()
        record(sys.argv[1] + "-first.mp4", 4)
        open_writer = t.PyVideoWriter(sys.argv[1] + "-open.mp4", W, H)
        for index in range(3):
            open_writer.write_frame(flat_frame(index), W, H, 3)
        print("ready", flush=True)
        outcomes = []
        for run in range(3):
            pid = os.fork()
            if pid == 0:
                record(sys.argv[1] + f"-child-{run}.mp4", 5 + run)
                os._exit(0)
            deadline = time.monotonic() + 30
            while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            if ended[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            outcomes.append(os.waitstatus_to_exitcode(ended[1]))
        for index in range(3, 6):
            open_writer.write_frame(flat_frame(index), W, H, 3)
        print(json.dumps({"children": outcomes, "open": open_writer.finish()}), flush=True)
    """, tmp_path / "forked", os.path.dirname(__file__))
    out, errors = child.communicate(timeout=150)
    assert child.returncode == 0, errors
    assert json.loads(out) == {"children": [0, 0, 0], "open": [6, W, H]}
    assert assert_frames_in_order(tmp_path / "forked-open.mp4", at_least=6) == 6
    for run in range(3):
        assert assert_frames_in_order(tmp_path / f"forked-child-{run}.mp4", at_least=5 + run) == 5 + run


# ---- a recording ended by a signal

def grey_level(index):
    """The grey of flat frame `index` (frames this small and flat stay
    within a few bytes of it through the codec; the packets are so small
    that none left the file's write buffer before the signal)."""
    return 16 + (index * 23) % 200


def flat_frame(index):
    return bytes([grey_level(index)]) * (W * H * 3)


def run_child(script, *args, wait_for="ready", env=None):
    """Starts `script` and waits for its line `wait_for`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="warn", **(env or {}))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = child.stdout.readline()
    if line != wait_for + "\n":
        child.kill()
        raise AssertionError(f"{line!r}: {child.communicate(timeout=60)[1]}")
    return child


def y4m_lumas(path):
    """The mean luma of every frame as dav1d decodes the file."""
    ivf = path.with_suffix(".ivf")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(path), "-c:v", "copy", str(ivf)], check=True,
                   timeout=60)
    yuv = path.with_suffix(".yuv")
    subprocess.run(["dav1d", "-q", "-i", str(ivf), "-o", str(yuv)], check=True, timeout=60)
    frames = np.fromfile(yuv, np.uint8).reshape(-1, W * H * 3 // 2)
    return [float(frame[:W * H].mean()) for frame in frames]


def assert_frames_in_order(path, at_least):
    """The file plays, and holds flat frames 0, 1, 2, ... of at least
    `at_least` frames, each with its own grey."""
    codec, width, height, count = probe(path)
    assert (codec, width, height) == ("av1", W, H)
    assert count >= at_least
    lumas = y4m_lumas(path)
    assert len(lumas) == count
    for index, luma in enumerate(lumas):
        expected = ((66 + 129 + 25) * grey_level(index) + 128 >> 8) + 16
        assert abs(luma - expected) < 3, (index, luma, expected)
    return count


RECORD_THEN_WAIT = """
    import sys, time
    from tavrel import _tavrel as t
    sys.path.insert(0, sys.argv[3])
    from test_video_writer import flat_frame, W, H
    writer = t.PyVideoWriter(sys.argv[1], W, H)
    for index in range(10):
        writer.write_frame(flat_frame(index), W, H, 3)
    print("ready", flush=True)
    if sys.argv[2] == "sleeping":
        time.sleep(60)
    index = 10
    while True:
        writer.write_frame(flat_frame(index), W, H, 3)
        index += 1
"""


@pytest.mark.parametrize("signum, then, repeats", [
    (signal.SIGTERM, "sleeping", 3),
    (signal.SIGHUP, "sleeping", 1),
    (signal.SIGTERM, "writing", 3),
], ids=["SIGTERM-sleeping", "SIGHUP-sleeping", "SIGTERM-writing"])
def test_a_signal_ends_the_recording_with_a_playable_file_and_then_the_process(tmp_path, signum, then, repeats):
    for run in range(repeats):
        path = tmp_path / f"signalled-{run}.mp4"
        child = run_child(RECORD_THEN_WAIT, path, then, os.path.dirname(__file__))
        child.send_signal(signum)
        _, errors = child.communicate(timeout=30)
        assert child.returncode == -signum, errors
        assert errors == ""
        count = assert_frames_in_order(path, at_least=10)
        if then == "sleeping":
            assert count == 10


def test_a_program_handler_of_its_own_is_left_alone(tmp_path):
    path = tmp_path / "own-handler.mp4"
    child = run_child("""
        import signal, sys, time
        from tavrel import _tavrel as t
        sys.path.insert(0, sys.argv[2])
        from test_video_writer import flat_frame, W, H
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(3))
        writer = t.PyVideoWriter(sys.argv[1], W, H)
        try:
            for index in range(4):
                writer.write_frame(flat_frame(index), W, H, 3)
            print("ready", flush=True)
            time.sleep(60)
        finally:
            print(writer.finish(), flush=True)
    """, path, os.path.dirname(__file__))
    child.send_signal(signal.SIGTERM)
    out, errors = child.communicate(timeout=30)
    assert child.returncode == 3, errors
    assert out == f"(4, {W}, {H})\n"
    assert assert_frames_in_order(path, at_least=4) == 4


def test_the_handler_is_in_only_while_a_recording_is_open(tmp_path):
    # SigCgt: the signals with a handler; Python itself has none for these.
    child = run_child("""
        import signal, sys
        from tavrel import _tavrel as t
        def caught():
            line = next(l for l in open("/proc/self/status") if l.startswith("SigCgt:"))
            mask = int(line.split()[1], 16)
            return [bool(mask >> (s - 1) & 1) for s in (signal.SIGTERM, signal.SIGHUP)]
        print("ready", flush=True)
        seen = [caught()]
        first = t.PyVideoWriter(sys.argv[1] + "-1.mp4", 64, 48)
        second = t.PyVideoWriter(sys.argv[1] + "-2.mp4", 64, 48)
        for writer in (first, second):
            writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)
        seen.append(caught())
        first.finish()
        seen.append(caught())
        second.finish()
        seen.append(caught())
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        third = t.PyVideoWriter(sys.argv[1] + "-3.mp4", 64, 48)
        seen.append(caught())
        print(seen, flush=True)
    """, tmp_path / "w")
    out, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    assert out == str([[False, False], [True, True], [True, True], [False, False], [True, False]]) + "\n"


@forks_a_threaded_parent
def test_a_forked_child_ended_by_sigterm_leaves_the_parent_recording(tmp_path):
    path = tmp_path / "parent.mp4"
    child = run_child("""
        import os, signal, sys, time
        from tavrel import _tavrel as t
        sys.path.insert(0, sys.argv[2])
        from test_video_writer import flat_frame, W, H
        writer = t.PyVideoWriter(sys.argv[1], W, H)
        for index in range(3):
            writer.write_frame(flat_frame(index), W, H, 3)
        print("ready", flush=True)
        for run in range(3):
            pid = os.fork()
            if pid == 0:
                time.sleep(60)
                os._exit(0)
            os.kill(pid, signal.SIGTERM)
            _, status = os.waitpid(pid, 0)
            assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM, status
        for index in range(3, 6):
            writer.write_frame(flat_frame(index), W, H, 3)
        print(writer.finish(), flush=True)
    """, path, os.path.dirname(__file__))
    out, errors = child.communicate(timeout=60)
    assert child.returncode == 0, errors
    assert out == f"(6, {W}, {H})\n"
    assert assert_frames_in_order(path, at_least=6) == 6


def test_ctrl_c_ends_finish_within_a_tick_and_a_later_finish_completes_the_file(tmp_path):
    # Seven 1280x720 frames of noise still to encode (three queued, four
    # inside the encoder): finish has work for far longer than the interrupt
    # comes after.
    path = tmp_path / "interrupted.mp4"
    child = run_child("""
        import json, os, signal, sys, threading, time
        import numpy as np
        from tavrel import _tavrel as t
        width, height = 1280, 720
        rng = np.random.default_rng(0)
        writer = t.PyVideoWriter(sys.argv[1], width, height)
        for _ in range(12):
            writer.write_frame(rng.integers(0, 256, (height, width, 3), dtype=np.uint8), width, height, 3)
        print("ready", flush=True)
        sent = []
        threading.Timer(0.05, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
        try:
            writer.finish()
            report = {"finished": True}
        except KeyboardInterrupt:
            report = {"after": time.monotonic() - sent[0]}
        try:
            writer.write_frame(bytes(width * height * 3), width, height, 3)
        except RuntimeError as error:
            report["write"] = str(error)
        report["finish"] = writer.finish()
        print(json.dumps(report), flush=True)
    """, path)
    out, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    report = json.loads(out)
    assert "after" in report, f"finish ended before the interrupt came: {report}"
    assert report["after"] < 0.5, report
    assert report["write"] == "video writer already finished"
    assert report["finish"] == [12, 1280, 720]
    assert probe(path) == ("av1", 1280, 720, 12)


# ---- a writer inherited by a forked child

FORK_REFUSAL = ("this video writer was opened before this process was forked: its encoder thread did not come "
                "along and its file is the parent's; open video writers in the process that records, or start "
                "children with the 'spawn' or 'forkserver' start method (multiprocessing.get_context('spawn'))")


@forks_a_threaded_parent
@pytest.mark.parametrize("release", ["exit", "finish", "drop"])
def test_a_forked_child_is_refused_an_inherited_writer_and_leaves_the_parents_file_intact(tmp_path, release):
    # The child shares the parent's file descriptor and has none of its
    # encoder thread: every call is refused at once, and neither releasing
    # the writer nor the module's exit hook waits for that thread or writes
    # to the file. A child that waits is killed after 20 s.
    child = run_child("""
        import gc, json, os, signal, sys, time
        from tavrel import _tavrel as t
        sys.path.insert(0, sys.argv[3])
        from test_video_writer import flat_frame, W, H
        writer = t.PyVideoWriter(sys.argv[1], W, H)
        for index in range(5):
            writer.write_frame(flat_frame(index), W, H, 3)
        print("ready", flush=True)
        pid = os.fork()
        if pid == 0:
            refusals = []
            def refused(call):
                try:
                    call()
                except RuntimeError as error:
                    refusals.append(str(error))
            if sys.argv[2] != "exit":
                refused(lambda: writer.write_frame(flat_frame(5), W, H, 3))
            if sys.argv[2] == "finish":
                refused(writer.finish)
            if sys.argv[2] == "drop":
                del writer
                gc.collect()
            print(json.dumps({"refusals": refusals}), flush=True)
            sys.exit(0)
        deadline = time.monotonic() + 20
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
        if ended[0] == 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        status = os.waitstatus_to_exitcode(ended[1]) if ended[0] else "hung"
        for index in range(5, 10):
            writer.write_frame(flat_frame(index), W, H, 3)
        print(json.dumps({"child": status, "parent": writer.finish()}), flush=True)
    """, tmp_path / "parent.mp4", release, os.path.dirname(__file__))
    out, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    lines = [json.loads(line) for line in out.splitlines()]
    assert lines[-1] == {"child": 0, "parent": [10, W, H]}, (lines, errors)
    expected = {"exit": [], "finish": [FORK_REFUSAL] * 2, "drop": [FORK_REFUSAL]}[release]
    assert lines[0] == {"refusals": expected}, errors
    assert assert_frames_in_order(tmp_path / "parent.mp4", at_least=10) == 10
