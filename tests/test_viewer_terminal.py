"""PyViewer's terminal view with real terminals: a tmux pane shows what a
narrower frame leaves of a wider one and what becomes of escape sequences
in labels, and a pseudo-terminal shows the state a signal leaves it in."""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import textwrap
import time

import pytest

from process_marks import forks_a_threaded_parent
from test_viewer_bindings import FORKED_VIEWER_CHILD, FORKED_VIEWER_REFUSALS


def child_env():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TAVREL_LOG="off")
    for name in ("TMUX", "STY", "TERM_PROGRAM", "KITTY_WINDOW_ID"):
        env.pop(name, None)
    return env


class Tmux:
    """A tmux server of its own with one detached pane running `script`."""

    def __init__(self, script, cols, rows):
        self._dir = tempfile.mkdtemp(prefix="tavrel-viewer-tmux-")
        self._base = ["tmux", "-S", os.path.join(self._dir, "sock"), "-f", "/dev/null"]
        path = os.path.join(self._dir, "child.py")
        with open(path, "w") as out:
            out.write(script)
        subprocess.run(self._base + ["new-session", "-d", "-x", str(cols), "-y", str(rows),
                                     f"exec {sys.executable} {path}"],
                       check=True, env=child_env(), timeout=30)

    def run(self, *args):
        return subprocess.run(self._base + list(args), capture_output=True, text=True, timeout=30).stdout

    def pane(self):
        """The pane's rows with their colour sequences."""
        return self.run("capture-pane", "-p", "-e").split("\n")

    def wait_for(self, text, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(text in row for row in self.pane()):
                return True
            time.sleep(0.1)
        return False

    def close(self):
        self.run("kill-server")
        shutil.rmtree(self._dir, ignore_errors=True)


@pytest.fixture
def tmux():
    if shutil.which("tmux") is None:
        if os.environ.get("CI"):
            pytest.fail("tmux is missing (scripts/deps.txt installs it)")
        pytest.skip("tmux is not installed")
    opened = []

    def start(script, cols=64, rows=20):
        session = Tmux(textwrap.dedent(script), cols, rows)
        opened.append(session)
        return session

    yield start
    for session in opened:
        session.close()


RED, BLUE = "255;0;0", "0;0;255"


def test_a_narrower_frame_leaves_no_cell_of_the_wider_one(tmux):
    # In tmux the view is half-block text: 64 x 8 pixels are 64 x 4 cells,
    # 16 x 8 pixels 16 x 4 cells.
    pane = tmux("""
        import time
        from tavrel import _tavrel as t
        viewer = t.PyViewer(fps=1000)
        viewer.feed_frame(bytes([255, 0, 0]) * (64 * 8), 64, 8, 3)
        time.sleep(0.5)
        viewer.feed_frame(bytes([0, 0, 255]) * (16 * 8), 16, 8, 3)
        print("\\x1b[20;1Hnarrow drawn", end="", flush=True)
        time.sleep(120)
    """)
    assert pane.wait_for("narrow drawn")
    rows = pane.pane()
    assert all(BLUE in row for row in rows[:4]), rows[:4]
    stale = [i for i, row in enumerate(rows) if RED in row]
    assert stale == [], f"rows {stale} still show the wider frame: {rows[:4]}"


def test_control_characters_in_labels_and_outcomes_show_as_replacement_characters(tmux):
    pane = tmux("""
        import time
        from tavrel import _tavrel as t
        viewer = t.PyViewer(fps=1000)
        viewer.set_sources(["cam\\x1b]2;label-title\\x07one", "two\\x9b31m"], 0)
        viewer.feed_hud(3, 1.0, "ok\\x1b]2;outcome-title\\x07done")
        viewer.feed_frame(bytes(4 * 2 * 3), 4, 2, 3)
        time.sleep(120)
    """)
    assert pane.wait_for("step 3")
    rows = pane.pane()
    text = "\n".join(rows)
    assert "cam\ufffd]2;label-title\ufffdone" in text, rows[-3:]
    assert "two\ufffd31m" in text, rows[-3:]
    assert "ok\ufffd]2;outcome-title\ufffddone" in text, rows[-3:]
    assert "title" not in pane.run("display-message", "-p", "#{pane_title}")


@pytest.mark.parametrize("signum, recording", [
    (signal.SIGTERM, None),
    (signal.SIGHUP, None),
    (signal.SIGTERM, "recording.mp4"),
], ids=["SIGTERM", "SIGHUP", "SIGTERM-while-recording"])
def test_a_signal_leaves_the_terminal_as_it_was(tavrel_module, tmp_path, signum, recording):
    # A recording beside the viewer: both want the signal, and the terminal
    # is put back as well as the file completed before the process ends.
    path = str(tmp_path / recording) if recording else ""
    script = textwrap.dedent("""
        import sys, time
        from tavrel import _tavrel as t
        viewer = t.PyViewer(fps=1000)
        assert viewer.warnings() == [], viewer.warnings()
        viewer.feed_frame(bytes(4 * 2 * 3), 4, 2, 3)
        if sys.argv[1]:
            writer = t.PyVideoWriter(sys.argv[1], 64, 48)
            for _ in range(5):
                writer.write_frame(bytes(64 * 48 * 3), 64, 48, 3)
        sys.stdout.write("viewer open\\n")
        sys.stdout.flush()
        time.sleep(120)
    """)
    pid, master = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-c", script, path], child_env())
    before = termios.tcgetattr(master)
    output = b""
    deadline = time.monotonic() + 60
    while b"viewer open" not in output and time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                output += os.read(master, 65536)
            except OSError:
                break
    assert b"viewer open" in output, output
    raw = termios.tcgetattr(master)
    os.kill(pid, signum)
    opened_at = len(output)
    while time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child has gone
                break
            if not chunk:
                break
            output += chunk
    after = termios.tcgetattr(master)
    _, status = os.waitpid(pid, 0)
    os.close(master)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signum, status
    assert raw[3] & termios.ICANON == 0, "the viewer had the terminal in raw mode"
    assert b"\x1b[?25h\x1b[?1049l" in output[opened_at:], output[opened_at:]
    assert after[3] == before[3] and after[0] == before[0] and after[1] == before[1], (before, after)
    if recording:
        frames = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                                 "-of", "csv=p=0", path], check=True, capture_output=True, text=True, timeout=60)
        assert frames.stdout.strip() == "5"


def read_pty_until(master, text, output, deadline):
    while text not in output and time.monotonic() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                output += os.read(master, 65536)
            except OSError:
                break
    return output


@forks_a_threaded_parent
@pytest.mark.parametrize("release", ["exit", "close", "drop"])
def test_a_forked_child_is_refused_an_inherited_terminal_viewer_and_leaves_the_parents_terminal_raw(release):
    # The child shares the parent's terminal: neither its exit nor the
    # release of the viewer may put the terminal back or leave the screen
    # while the parent still shows the viewer. A child that waits is killed
    # after 20 s.
    script = FORKED_VIEWER_CHILD + textwrap.dedent("""
        import json, os, sys, time
        from tavrel import _tavrel as t
        viewer = t.PyViewer(fps=1000)
        assert viewer.warnings() == [], viewer.warnings()
        viewer.feed_frame(bytes(4 * 2 * 3), 4, 2, 3)
        sys.stdout.write("viewer open\\n")
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            forked_viewer_child(viewer, sys.argv[1])
        sys.stdout.write("child ended " + json.dumps(wait_for_child(pid, 20)) + "\\n")
        sys.stdout.flush()
        time.sleep(120)
    """)
    pid, master = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-c", script, release], child_env())
    deadline = time.monotonic() + 60
    output = read_pty_until(master, b"viewer open", b"", deadline)
    assert b"viewer open" in output, output
    shown = read_pty_until(master, b"child ended", output[output.index(b"viewer open"):], deadline)
    shown = read_pty_until(master, b"\n", shown, deadline) if b"child ended" in shown else shown
    after_child = termios.tcgetattr(master)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(master)
    assert b"child ended 0\n" in shown, shown
    refusals = [json.loads(found) for found in re.findall(rb'\{"refusals": \[.*?\]\}', shown)]
    assert refusals == [{"refusals": FORKED_VIEWER_REFUSALS[release]}], shown
    assert after_child[3] & termios.ICANON == 0, "the child put the parent's terminal back"
    assert b"\x1b[?1049l" not in shown, shown
