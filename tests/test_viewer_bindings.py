"""PyViewer: argument conversion, the viewer's answers, the page it serves
and the neutral answers after close()."""

import inspect
import json
import os
import socket
import subprocess
import sys
import textwrap
import time
import urllib.request

import numpy as np
import pytest

from png_reader import read_png
from process_marks import forks_a_threaded_parent


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def fetch(port, path, method="GET"):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.headers.get("Content-Type"), answer.read()


@pytest.fixture
def page_viewer(tavrel_module):
    """A viewer with only the HTTP backend, on a port picked here; closed after."""
    opened = []

    def open_viewer(**kwargs):
        port = free_port()
        viewer = tavrel_module.PyViewer(terminal=False, http_port=port, **kwargs)
        opened.append(viewer)
        assert viewer.warnings() == []
        return viewer, port

    yield open_viewer
    for viewer in opened:
        viewer.close()


# A small frame whose pixels all differ, so a swapped axis or channel shows.
FRAME = (np.arange(6 * 8 * 3, dtype=np.uint32) * 7 % 256).astype(np.uint8).reshape(6, 8, 3)


def test_signatures_and_docstrings(tavrel_module):
    cls = tavrel_module.PyViewer
    assert str(inspect.signature(cls)) == "(terminal=True, http_port=None, fps=30, format=None, quality=75)"
    assert cls.__doc__.startswith("Native debug viewer, built by the Python `Session` when `view=` is set")
    assert cls.__module__ == "tavrel._tavrel"
    assert str(inspect.signature(cls.feed_hud)) == (
        "(self, /, step, reward, outcome, *, model_ms=0.0, env_ms=0.0, sps=0.0, elapsed_s=0.0, episode=0, "
        "episodes=0, seed=Ellipsis, width=0, height=0, chunk_pos=0, chunk_len=0)")
    assert str(inspect.signature(cls.set_sources)) == "(self, /, sources, default)"
    assert cls.take_skip.__doc__.startswith("Take (and clear) a pending \"end this episode early\" request")


def test_a_viewer_without_backends_answers_from_its_own_state(tavrel_module):
    viewer = tavrel_module.PyViewer(terminal=False)
    assert viewer.warnings() == []
    assert viewer.wants_frame() is True
    assert viewer.feed_hud(1, 0.5, "running") is None
    assert viewer.feed_hud(-7, -2.0, "", seed=3, width=4, chunk_len=2) is None
    assert viewer.selected_source() is None
    viewer.set_sources(["a", "b"], 5)
    assert viewer.selected_source() == "b"
    viewer.set_sources(["a", "b"], 2**64 - 1)
    assert viewer.selected_source() == "b"
    viewer.set_sources(("front", "wrist", "top"), 1)
    assert viewer.selected_source() == "wrist"
    viewer.set_sources([], 0)
    assert viewer.selected_source() is None
    assert viewer.take_skip() is False
    assert viewer.should_quit() is False
    viewer.close()


@pytest.mark.skipif(os.isatty(1), reason="standard output is a terminal here")
def test_the_terminal_backend_off_a_terminal_is_a_warning(tavrel_module):
    viewer = tavrel_module.PyViewer()
    assert viewer.warnings() == ["terminal backend unavailable (stdout not a TTY?)"]
    viewer.close()


@pytest.mark.parametrize("kwargs, parameter, message", [
    ({"quality": 256}, "quality", "256 is out of range for an unsigned 8-bit integer (0 to 255)"),
    ({"terminal": 1}, "terminal", "'int' object is not an instance of 'bool'"),
    ({"terminal": None}, "terminal", "'None' is not an instance of 'bool'"),
    ({"http_port": 65536}, "http_port", "65536 is out of range for an unsigned 16-bit integer (0 to 65535)"),
    ({"fps": -1}, "fps", "-1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    ({"fps": 2.5}, "fps", "'float' object cannot be interpreted as an integer"),
    ({"fps": 2**70}, "fps",
     "an int of more than 64 bits is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    ({"fps": -2**70}, "fps", "a negative int is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    ({"format": b"png"}, "format", "'bytes' object is not an instance of 'str'"),
    # Converted in signature order: the first bad argument is the one reported.
    ({"quality": -1, "terminal": 0}, "terminal", "'int' object is not an instance of 'bool'"),
])
def test_constructor_arguments_are_refused_with_their_note(tavrel_module, kwargs, parameter, message):
    with pytest.raises(TypeError) as caught:
        tavrel_module.PyViewer(**{"terminal": False, **kwargs})
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]


@pytest.mark.parametrize("call, parameter, message", [
    (lambda v: v.set_sources("ab", 0), "sources", "a str cannot be taken as a sequence"),
    (lambda v: v.set_sources(["a", 1], 0), "sources", "'int' object is not an instance of 'str'"),
    (lambda v: v.set_sources(["a"], -1), "default",
     "-1 is out of range for an unsigned 64-bit integer (0 to 18446744073709551615)"),
    (lambda v: v.feed_frame("abc", 1, 1, 3), "buf", "a str cannot be taken as a sequence"),
    (lambda v: v.feed_frame([1, 256, 3], 1, 1, 3), "buf",
     "256 is out of range for an unsigned 8-bit integer (0 to 255)"),
    (lambda v: v.feed_frame(b"abc", 1, -1, 3), "height",
     "-1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    (lambda v: v.feed_hud("1", 0.0, "x"), "step", "'str' object cannot be interpreted as an integer"),
    (lambda v: v.feed_hud(1, 0.0, 5), "outcome", "'int' object is not an instance of 'str'"),
    (lambda v: v.feed_hud(1, 0.0, "x", width=-1), "width",
     "-1 is out of range for an unsigned 32-bit integer (0 to 4294967295)"),
    (lambda v: v.feed_hud(1, 0.0, "x", seed=1.5), "seed", "'float' object cannot be interpreted as an integer"),
])
def test_method_arguments_are_refused_with_their_note(tavrel_module, call, parameter, message):
    viewer = tavrel_module.PyViewer(terminal=False)
    with pytest.raises(TypeError) as caught:
        call(viewer)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{parameter}'"]
    viewer.close()


def test_a_frame_list_emptied_while_it_is_read(tavrel_module):
    frame = [0] * 30

    class Shrinking:
        def __index__(self):
            frame.clear()
            return 7

    frame[3] = Shrinking()
    viewer = tavrel_module.PyViewer(terminal=False)
    # The four items read make too short a frame, which the viewer drops.
    assert viewer.feed_frame(frame, 10, 1, 3) is None
    viewer.close()


def test_feed_hud_takes_three_positional_arguments(tavrel_module):
    viewer = tavrel_module.PyViewer(terminal=False)
    with pytest.raises(TypeError) as caught:
        viewer.feed_hud(1, 0.0, "x", 2.0)
    assert str(caught.value) == "PyViewer.feed_hud() takes 3 positional arguments but 4 were given"
    viewer.close()


def test_after_close_every_method_gives_its_neutral_answer(tavrel_module):
    viewer = tavrel_module.PyViewer(terminal=False)
    viewer.set_sources(["a"], 0)
    assert viewer.close() is None
    assert viewer.selected_source() is None
    assert viewer.wants_frame() is False
    assert viewer.should_quit() is False
    assert viewer.take_skip() is False
    assert viewer.warnings() == []
    assert viewer.feed_frame(FRAME.tobytes(), 8, 6, 3) is None
    assert viewer.feed_hud(1, 0.5, "done") is None
    assert viewer.set_sources(["b"], 0) is None
    assert viewer.close() is None
    # Arguments are still converted after close.
    with pytest.raises(TypeError):
        viewer.set_sources("ab", 0)


@pytest.mark.parametrize("buf", [
    FRAME.tobytes(),
    bytearray(FRAME.tobytes()),
    list(FRAME.tobytes()),
    memoryview(FRAME.tobytes()),
    FRAME.reshape(-1),  # a flat NumPy array
    FRAME,  # height x width x channels
    FRAME[:, ::-1][:, ::-1],  # the same, strided
    np.dstack([FRAME, np.full((6, 8), 9, np.uint8)]),  # a fourth channel, dropped
], ids=["bytes", "bytearray", "list", "memoryview", "flat-numpy", "numpy", "strided-numpy", "rgba-numpy"])
def test_a_png_viewer_serves_the_fed_pixels(page_viewer, buf):
    viewer, port = page_viewer(format="PNG", fps=1)
    assert viewer.wants_frame() is True
    viewer.feed_frame(buf, 8, 6, 4 if getattr(buf, "ndim", 1) == 3 and buf.shape[2] == 4 else 3)
    assert viewer.wants_frame() is False  # the next draw is a second away
    content_type, body = fetch(port, "/frame")
    assert content_type == "image/png"
    pixels, _ = read_png(body)
    np.testing.assert_array_equal(pixels, FRAME)


@pytest.mark.parametrize("format_, content_type", [
    ("PNG", "image/png"),
    ("pNg", "image/png"),
    (None, "image/jpeg"),
    ("webp", "image/jpeg"),
    ("jpeg", "image/jpeg"),
    ("png ", "image/jpeg"),
    ("pn", "image/jpeg"),
])
def test_the_frame_format(page_viewer, format_, content_type):
    viewer, port = page_viewer(format=format_)
    viewer.feed_frame(FRAME.tobytes(), 8, 6, 3)
    answered, body = fetch(port, "/frame")
    assert answered == content_type
    assert body[:4] == b"\x89PNG" if content_type == "image/png" else body[:3] == b"\xff\xd8\xff"


def test_the_hud_with_defaults_and_with_every_metric(page_viewer):
    viewer, port = page_viewer()
    viewer.feed_hud(-3, 1.5, "running")
    hud = json.loads(fetch(port, "/hud.json")[1])
    assert hud == {"step": -3, "reward": 1.5, "outcome": "running", "fps": 0.0, "model_ms": 0.0, "env_ms": 0.0,
                   "sps": 0.0, "elapsed_s": 0.0, "episode": 0, "episodes": 0, "seed": -1, "width": 0,
                   "height": 0, "chunk_pos": 0, "chunk_len": 0}
    viewer.feed_hud(9, -0.25, "done", model_ms=1.25, env_ms=2.5, sps=40.0, elapsed_s=3.0, episode=2, episodes=5,
                    seed=2**63 - 1, width=640, height=480, chunk_pos=3, chunk_len=8)
    hud = json.loads(fetch(port, "/hud.json")[1])
    assert hud == {"step": 9, "reward": -0.25, "outcome": "done", "fps": 0.0, "model_ms": 1.25, "env_ms": 2.5,
                   "sps": 40.0, "elapsed_s": 3.0, "episode": 2, "episodes": 5, "seed": 2**63 - 1, "width": 640,
                   "height": 480, "chunk_pos": 3, "chunk_len": 8}


def test_skip_and_selection_from_the_page(page_viewer):
    viewer, port = page_viewer()
    viewer.set_sources(["front", "wrist"], 0)
    assert json.loads(fetch(port, "/sources.json")[1]) == {"selected": 0, "sources": ["front", "wrist"]}
    fetch(port, "/select?i=1", method="POST")
    assert viewer.selected_source() == "wrist"
    assert viewer.take_skip() is False
    fetch(port, "/skip", method="POST")
    assert viewer.take_skip() is True
    assert viewer.take_skip() is False


@pytest.mark.parametrize("shape, channels, message", [
    ((8, 6, 3), 3, "buf has shape (8, 6, 3) but (6, 8, 3) is wanted (height, width, channels)"),
    ((6, 8, 4), 3, "buf has shape (6, 8, 4) but (6, 8, 3) is wanted (height, width, channels)"),
    ((6, 8), 3, "buf has shape (6, 8) but (6, 8, 3) is wanted (height, width, channels)"),
    ((6, 8, 3, 1), 3, "buf has shape (6, 8, 3, 1) but (6, 8, 3) is wanted (height, width, channels)"),
    ((6, 8, 3), 1, "buf has shape (6, 8, 3) but (6, 8, 1) is wanted (height, width, channels)"),
])
def test_an_array_of_another_shape_is_refused_by_name(tavrel_module, shape, channels, message):
    viewer = tavrel_module.PyViewer(terminal=False)
    with pytest.raises(ValueError) as caught:
        viewer.feed_frame(np.zeros(shape, np.uint8), 8, 6, channels)
    assert str(caught.value) == message
    # A grey frame may come without its channel axis.
    viewer.feed_frame(np.zeros((6, 8), np.uint8), 8, 6, 1)
    viewer.feed_frame(np.zeros((6, 8, 1), np.uint8), 8, 6, 1)
    viewer.close()


@pytest.mark.parametrize("buf, message", [
    (np.zeros((6, 8, 3), np.float32), "buf must be a buffer of unsigned bytes, got format 'f'"),
    (np.zeros((6, 8, 3), np.int8), "buf must be a buffer of unsigned bytes, got format 'b'"),
])
def test_an_array_of_other_items_is_refused(tavrel_module, buf, message):
    viewer = tavrel_module.PyViewer(terminal=False)
    with pytest.raises(TypeError) as caught:
        viewer.feed_frame(buf, 8, 6, 3)
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'buf'"]
    viewer.close()


def test_a_numpy_frame_costs_about_what_bytes_cost(tavrel_module):
    # With the page on, every frame is converted and encoded: the same work
    # whatever the frame came in, unless reading it costs more.
    viewer = tavrel_module.PyViewer(terminal=False, http_port=free_port(), fps=1_000_000)
    frame = np.random.default_rng(5).integers(0, 256, (180, 240, 3), dtype=np.uint8)
    as_bytes = frame.tobytes()

    def cost(buf):
        best = float("inf")
        for _ in range(7):
            started = time.perf_counter()
            viewer.feed_frame(buf, 240, 180, 3)
            best = min(best, time.perf_counter() - started)
        return best

    bytes_cost = cost(as_bytes)
    for shown, buf in (("H x W x 3", frame), ("flat", frame.reshape(-1))):
        assert cost(buf) < 3 * bytes_cost + 0.002, f"{shown}: {cost(buf) * 1e3:.1f} ms, bytes {bytes_cost * 1e3:.1f} ms"
    viewer.close()


def test_the_port_is_free_as_soon_as_close_returns(tavrel_module):
    port = free_port()
    for _ in range(5):
        viewer = tavrel_module.PyViewer(terminal=False, http_port=port)
        assert viewer.warnings() == []
        # A client that never sends its request, left connected over close().
        with socket.create_connection(("127.0.0.1", port)):
            fetch(port, "/sources.json")
            viewer.close()


def test_a_taken_port_is_a_warning_not_an_exception(tavrel_module):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        viewer = tavrel_module.PyViewer(terminal=False, http_port=port)
        warnings = viewer.warnings()
        assert len(warnings) == 1
        assert warnings[0].startswith(f"HTTP backend failed to bind port {port}: ")
        # The viewer works without the page.
        viewer.set_sources(["a"], 0)
        assert viewer.selected_source() == "a"
        viewer.close()


# ---- a viewer inherited by a forked child

VIEWER_FORK_REFUSAL = (
    "this viewer was opened before this process was forked: its threads did not come along and its terminal and "
    "port are the parent's; open viewers in the process that shows them, or start children with the 'spawn' or "
    "'forkserver' start method (multiprocessing.get_context('spawn'))")

# What a child forked from a process showing `viewer` does with it: every
# call refused at once, then the release of the case (the exit hook alone,
# close(), or the last reference), after which it exits. It prints its
# refusals as one JSON line. Shared with the terminal's test.
FORKED_VIEWER_CHILD = """
def forked_viewer_child(viewer, release):
    import gc, json, sys
    refusals = []
    if release != "exit":
        for call in (lambda: viewer.feed_frame(bytes(8 * 6 * 3), 8, 6, 3), viewer.wants_frame,
                     viewer.should_quit, viewer.selected_source, viewer.warnings):
            try:
                call()
            except RuntimeError as error:
                refusals.append(str(error))
    if release == "close":
        viewer.close()
    if release == "drop":
        del viewer
        gc.collect()
    print(json.dumps({"refusals": refusals}), flush=True)
    sys.exit(0)

def wait_for_child(pid, seconds):
    import os, signal, time
    deadline = time.monotonic() + seconds
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
    if ended[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"
    return os.waitstatus_to_exitcode(ended[1])
"""

FORKED_VIEWER_REFUSALS = {"exit": [], "close": [VIEWER_FORK_REFUSAL] * 5, "drop": [VIEWER_FORK_REFUSAL] * 5}


@forks_a_threaded_parent
@pytest.mark.parametrize("release", ["exit", "close", "drop"])
def test_a_forked_child_is_refused_an_inherited_page_viewer_and_leaves_the_parents_page_serving(release):
    # The child shares the parent's listening socket and the wake-up pipe
    # that ends its page server, and has none of its threads. A child that
    # waits is killed after 20 s.
    port = free_port()
    script = FORKED_VIEWER_CHILD + textwrap.dedent("""
        import json, os, sys, urllib.request
        from tavrel import _tavrel as t
        port = int(sys.argv[1])
        def page():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/sources.json", timeout=10) as answer:
                return answer.status
        viewer = t.PyViewer(terminal=False, http_port=port)
        viewer.feed_frame(bytes(8 * 6 * 3), 8, 6, 3)
        assert page() == 200
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            forked_viewer_child(viewer, sys.argv[2])
        status = wait_for_child(pid, 20)
        print(json.dumps({"child": status, "page": page()}), flush=True)
        viewer.close()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(port), release], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="off"))
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert lines == [{"refusals": FORKED_VIEWER_REFUSALS[release]}, {"child": 0, "page": 200}], done.stderr
