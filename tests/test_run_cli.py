"""The command line run in-process by run_cli, on Python's own streams."""

import faulthandler
import io
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from process_marks import process_repeats
from sign_in_peer import SignInPeer

ROOT = Path(__file__).resolve().parent.parent

VERSION_BLOCK = (
    "Tavrel CLI\n"
    "  Version       0.1.0-rc.8\n"
    "  Edition       2026.06-0.1.0-rc.8\n"
    "  Distribution  standalone\n"
)


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch, tmp_path):
    for name in ("NO_COLOR", "TAVREL_PROFILE", "TAVREL_PLATFORM_URL", "TAVREL_CLI_DISTRIBUTION",
                 "DBUS_SESSION_BUS_ADDRESS"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("TERM", "xterm")
    for name, folder in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data")):
        monkeypatch.setenv(name, str(tmp_path / folder))


@pytest.fixture
def streams(monkeypatch):
    """Installs two StringIO objects as sys.stdout and sys.stderr. Called in
    the test's body: pytest's own capture puts its streams back between a
    fixture's set-up and the test."""
    def install():
        out, err = io.StringIO(), io.StringIO()
        monkeypatch.setattr(sys, "stdout", out)
        monkeypatch.setattr(sys, "stderr", err)
        return out, err
    return install


@pytest.fixture(scope="module")
def run_cli(tavrel_module):
    return tavrel_module.run_cli


@pytest.mark.parametrize("args", [["version"], ("version",)])
def test_version_lands_in_a_replaced_stdout(run_cli, streams, args):
    out, err = streams()
    status = run_cli(args)
    assert type(status) is int and status == 0
    assert out.getvalue() == VERSION_BLOCK
    assert err.getvalue() == ""


def test_args_by_keyword(run_cli, streams):
    streams()
    assert run_cli(args=["version"]) == 0


@pytest.mark.parametrize("args, text", [
    ("version", "a str cannot be taken as a sequence"),
    (["version", 1], "'int' object is not an instance of 'str'"),
    (None, "'None' is not an instance of 'Sequence'"),
    ({"version"}, "'set' object is not an instance of 'Sequence'"),
    (iter(["version"]), "'list_iterator' object is not an instance of 'Sequence'"),
])
def test_bad_args_are_refused_before_any_output(run_cli, streams, args, text):
    out, err = streams()
    with pytest.raises(TypeError) as raised:
        run_cli(args)
    assert str(raised.value) == text
    assert raised.value.__notes__ == ["while processing 'args'"]
    assert out.getvalue() == err.getvalue() == ""


@pytest.mark.parametrize("args, status, on_stdout, fragment", [
    (["nope"], 2, False, "error: unrecognized subcommand 'nope'"),
    (["tavrel", "version"], 2, False, "'tavrel'"),
    ([], 2, False, "Usage: tavrel <COMMAND>"),
    (["--help"], 0, True, "Usage: tavrel <COMMAND>"),
])
def test_parser_outcomes_are_statuses(run_cli, streams, args, status, on_stdout, fragment):
    out, err = streams()
    got = run_cli(args)
    assert type(got) is int and got == status
    used, other = (out, err) if on_stdout else (err, out)
    assert fragment in used.getvalue()
    assert other.getvalue() == ""


class TtyStream(io.StringIO):
    def __init__(self, answer):
        super().__init__()
        self.answer = answer

    def isatty(self):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class NoIsatty:
    def __init__(self):
        self.parts = []

    def write(self, text):
        self.parts.append(text)

    def flush(self):
        pass

    def getvalue(self):
        return "".join(self.parts)


@pytest.mark.parametrize("make, coloured", [
    (lambda: TtyStream(True), True),
    (lambda: TtyStream(np.bool_(True)), True),
    (lambda: TtyStream(np.bool_(False)), False),
    (lambda: TtyStream(1), False),
    (lambda: TtyStream("yes"), False),
    (lambda: TtyStream(OSError("no console")), False),
    (NoIsatty, False),
])
def test_colour_only_for_a_stream_that_says_it_is_a_terminal(run_cli, monkeypatch, make, coloured):
    out = make()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    assert run_cli(["version"]) == 0
    assert ("\x1b[" in out.getvalue()) == coloured
    assert "Tavrel CLI" in out.getvalue()


class FailingStream(io.StringIO):
    def write(self, text):
        raise ValueError("closed")


def test_a_failing_stderr_makes_the_final_report_an_error(run_cli, monkeypatch):
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    monkeypatch.setattr(sys, "stderr", FailingStream())
    with pytest.raises(RuntimeError) as raised:
        run_cli(["nope"])
    assert str(raised.value) == "ValueError: closed"
    assert type(raised.value) is RuntimeError


def test_a_failing_stdout_is_reported_on_stderr(run_cli, monkeypatch):
    err = io.StringIO()
    monkeypatch.setattr(sys, "stdout", FailingStream())
    monkeypatch.setattr(sys, "stderr", err)
    assert run_cli(["version"]) == 1
    assert err.getvalue() == "Error: ValueError: closed\n"


def test_without_console_streams_the_missing_write_is_the_error(run_cli, monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    monkeypatch.setattr(sys, "stderr", None)
    with pytest.raises(RuntimeError) as raised:
        run_cli(["version"])
    assert str(raised.value) == "AttributeError: 'NoneType' object has no attribute 'write'"


def test_a_missing_sys_stdout_is_raised_as_is(run_cli, monkeypatch):
    monkeypatch.delattr(sys, "stdout")
    with pytest.raises(AttributeError, match="stdout"):
        run_cli(["version"])


def test_a_replaced_stdout_is_honoured_by_the_next_call(run_cli, monkeypatch):
    first, second = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", first)
    assert run_cli(["version"]) == 0
    monkeypatch.setattr(sys, "stdout", second)
    assert run_cli(["version"]) == 0
    assert first.getvalue() == second.getvalue() == VERSION_BLOCK


class Recorder:
    def __init__(self, fail_with=None):
        self.calls = []
        self.fail_with = fail_with

    def write(self, text):
        self.calls.append(("write", text))
        if self.fail_with is not None:
            raise self.fail_with

    def flush(self):
        self.calls.append(("flush",))
        if self.fail_with is not None:
            raise self.fail_with


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("chunks, written", [
    ([b"\xffA"], ["\ufffdA"]),
    ([b""], []),
    ([b"\xe2\x82\xac", b"ok"], ["\u20ac", "ok"]),
    # A character split across chunks: each part is replaced on its own.
    ([b"\xe2\x82", b"\xac"], ["\ufffd", "\ufffd"]),
    # Maximal subparts: a truncated sequence is one replacement, a stray
    # continuation byte another.
    ([b"a\xf0\x9f\x98b\x80c"], ["a\ufffdb\ufffdc"]),
])
def test_stream_write_decodes_each_chunk(hooks, chunks, written):
    stream = Recorder()
    for chunk in chunks:
        assert hooks.stream_write(stream, chunk) is None
    assert stream.calls == [("write", text) for text in written]


@pytest.mark.parametrize("error, text", [
    (ValueError("closed"), "ValueError: closed"),
    (Unprintable(), "Unprintable: <exception str() failed>"),
])
def test_stream_errors_become_io_errors(hooks, error, text):
    stream = Recorder(fail_with=error)
    assert hooks.stream_write(stream, b"x") == text
    assert hooks.stream_flush(stream) == text
    assert stream.calls == [("write", "x"), ("flush",)]
    assert hooks.stream_flush(object()) == "AttributeError: 'object' object has no attribute 'flush'"


def test_concurrent_calls_each_return(run_cli, streams):
    out, _ = streams()
    statuses = []

    def call():
        statuses.append(run_cli(["version"]))

    threads = [threading.Thread(target=call) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert statuses == [0, 0]
    # Each chunk arrives whole; both blocks are complete.
    assert out.getvalue().count("Tavrel CLI\n") == 2
    assert out.getvalue().count("  Distribution  standalone\n") == 2


def test_the_interpreter_lock_is_released_while_a_command_runs(run_cli, streams):
    # The credential helper reads standard input to its end before it
    # answers. Its input arrives from this thread only after run_cli has
    # started on another one: with the lock held the two would wait on each
    # other for good, which the watchdog turns into a failure.
    out, _ = streams()
    read_end, write_end = os.pipe()
    saved_stdin = os.dup(0)
    os.dup2(read_end, 0)
    os.close(read_end)
    faulthandler.dump_traceback_later(60, exit=True, file=sys.__stderr__)
    try:
        result = []
        runner = threading.Thread(target=lambda: result.append(
            run_cli(["registry", "credential-helper", "list"])))
        runner.start()
        time.sleep(0.3)
        assert runner.is_alive()
        os.write(write_end, b"ignored")
        os.close(write_end)
        runner.join(timeout=30)
    finally:
        faulthandler.cancel_dump_traceback_later()
        os.dup2(saved_stdin, 0)
        os.close(saved_stdin)
    assert result == [0]
    assert out.getvalue() == "{}\n"


def test_python_dash_m_tavrel_runs_the_command_line(tavrel_module):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), str(Path(tavrel_module.__file__).parents[1])])
    env.pop("TAVREL_CLI_DISTRIBUTION", None)
    version = subprocess.run([sys.executable, "-m", "tavrel", "version"], env=env, capture_output=True,
                             text=True, timeout=60)
    assert (version.returncode, version.stdout) == (0, VERSION_BLOCK)
    refused = subprocess.run([sys.executable, "-m", "tavrel", "nope"], env=env, capture_output=True, text=True,
                             timeout=60)
    assert refused.returncode == 2
    assert "unrecognized subcommand 'nope'" in refused.stderr


def module_env(tavrel_module):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), str(Path(tavrel_module.__file__).parents[1])])
    env.pop("TAVREL_CLI_DISTRIBUTION", None)
    return env


def test_an_argument_that_is_not_utf8_is_a_usage_error(run_cli, streams, tavrel_module):
    out, err = streams()
    # The interpreter's own decoding of such an argument (os.fsdecode).
    assert run_cli(["whoami", "--profile", os.fsdecode(b"\xff")]) == 2
    assert "invalid UTF-8" in err.getvalue()
    assert out.getvalue() == ""
    ran = subprocess.run([os.fsencode(sys.executable), b"-m", b"tavrel", b"whoami", b"--profile", b"\xffx"],
                         env=module_env(tavrel_module), capture_output=True, text=True, timeout=60)
    assert ran.returncode == 2, ran.stderr
    assert "invalid UTF-8" in ran.stderr
    assert "Traceback" not in ran.stderr


class HeldSignIn(SignInPeer):
    """A sign-in that holds the login at a known point of its polling and
    tells the test (`at_point`), which then sends SIGINT:
      - "request": the first token request is held unanswered;
      - "sleep": the first token request is answered "slow_down" (the next
        poll 6 s away), the test told once the answer is out;
      - "approval": the first token request is held until the login's
        SIGINT handler has begun, then approved: the Ctrl+C came before the
        approval was handled, the handler's exception only after it.
    A login that went on would be approved by its next token request."""

    def __init__(self, point):
        self.point = point
        self.at_point = threading.Event()
        self.release = threading.Event()
        self.token_polls = 0
        super().__init__()

    def post(self, path, form):
        if path == "/device":
            return 200, {"device_code": "d", "user_code": "ABCD", "interval": 1,
                         "verification_uri": self.base_url + "/activate", "expires_in": 900}
        self.token_polls += 1
        if self.token_polls == 1 and self.point == "sleep":
            return 400, {"error": "slow_down"}
        if self.token_polls == 1:
            self.at_point.set()
            self.release.wait(30)
        return 200, {"access_token": "at-secret", "refresh_token": "rt-secret"}

    def get(self, path):
        if path == "/handler-begun":
            self.release.set()
            return 200, {}
        return 404, {"error": "not found"}

    def answered(self, path):
        if path == "/token" and self.point == "sleep":
            self.at_point.set()

    def close(self):
        self.release.set()
        super().close()


# `python -m tavrel login`, its Ctrl+C as in a terminal: a suite started in
# the background of a shell without job control hands its children SIGINT
# ignored, and the login would then rightly not see it. At "approval" the
# handler tells the sign-in it has begun and takes its time before it
# raises, as a busy interpreter may.
LOGIN_WITH_CTRL_C = """
import signal, sys, time, urllib.request
point, base = sys.argv[1], sys.argv[2]
def slow_interrupt(*args):
    urllib.request.urlopen(base + "/handler-begun", timeout=30).read()
    time.sleep(2)
    raise KeyboardInterrupt
signal.signal(signal.SIGINT, slow_interrupt if point == "approval" else signal.default_int_handler)
from tavrel._tavrel import run_cli
sys.exit(run_cli(["login", "--platform", base]))
"""


@pytest.mark.parametrize("round_", range(process_repeats(2)))
@pytest.mark.parametrize("point", ["request", "sleep", "approval"])
def test_ctrl_c_while_login_waits_ends_it_with_130_and_records_nothing(tavrel_module, tmp_path, point, round_):
    import signal

    sign_in = HeldSignIn(point)
    try:
        login = subprocess.Popen([sys.executable, "-c", LOGIN_WITH_CTRL_C, point, sign_in.base_url],
                                 env=module_env(tavrel_module), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert sign_in.at_point.wait(60), "the login never polled"
            sent = time.monotonic()
            login.send_signal(signal.SIGINT)
            out, err = login.communicate(timeout=60)
            took = time.monotonic() - sent
        finally:
            if login.poll() is None:
                login.kill()
                login.communicate()
        assert login.returncode == 130, (login.returncode, out, err)
        assert b"Waiting for approval" in out
        assert b"Signed in" not in out
        assert b"Traceback" not in err
        stored = [p for p in tmp_path.rglob("*") if p.is_file() and b"rt-secret" in p.read_bytes()]
        assert stored == []
        assert not (tmp_path / "config" / "tavrel" / "config.toml").exists()
        # At "sleep" well before the next poll, 6 s away.
        assert took < (4 if point == "sleep" else 10), took
    finally:
        sign_in.close()
