"""The viewer's page in headless Chromium over slow links: a loopback proxy
between the browser and the viewer adds latency or limits the bandwidth,
and the page must still show frames, and never ask for more than 15 a
second. The browser is driven over its DevTools pipe."""

import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest

CHROMIUM = "/usr/bin/chromium"
W, H = 240, 180


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class SlowLink:
    """A TCP proxy on 127.0.0.1 in front of `upstream`: every chunk is held
    `latency` seconds in each direction, and the bytes of all connections
    together pass at most `rate` bytes a second in each direction. For a
    while it can also lose the connections that come in, as a tunnel whose
    far end has gone does: it takes them and their requests and answers
    nothing, neither bytes nor a close, until the proxy closes."""

    def __init__(self, upstream, latency=0.0, rate=None):
        self.upstream = upstream
        self.latency = latency
        self.rate = rate
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(32)
        self.port = self._listener.getsockname()[1]
        self._link_free = {"up": 0.0, "down": 0.0}
        self._lock = threading.Lock()
        self._closed = False
        self._losing_until = 0.0
        self._lost = []  # (socket, the request line it sent)
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        self._listener.close()
        with self._lock:
            for connection, _ in self._lost:
                connection.close()

    def lose_new_connections(self, seconds):
        self._losing_until = time.monotonic() + seconds

    def lost_requests(self):
        with self._lock:
            return [line for _, line in self._lost]

    def _lose(self, client):
        entry = [client, b""]
        with self._lock:
            self._lost.append(entry)
        try:
            entry[1] = client.recv(4096).split(b"\r\n", 1)[0]
        except OSError:
            pass

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            if time.monotonic() < self._losing_until:
                threading.Thread(target=self._lose, args=(client,), daemon=True).start()
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=5)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            done = threading.Barrier(2, action=lambda c=client, s=server: (c.close(), s.close()))
            threading.Thread(target=self._pump, args=(client, server, "up", done), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, "down", done), daemon=True).start()

    def _pass_link(self, direction, size):
        """Waits until `size` more bytes fit through the shared link."""
        if self.rate is None:
            return
        with self._lock:
            start = max(time.monotonic(), self._link_free[direction])
            self._link_free[direction] = start + size / self.rate
            until = self._link_free[direction]
        time.sleep(max(0.0, until - time.monotonic()))

    def _pump(self, source, sink, direction, done):
        held = []
        arrived = threading.Condition()

        def read():
            while True:
                try:
                    chunk = source.recv(4096)
                except OSError:
                    chunk = b""
                with arrived:
                    held.append((time.monotonic() + self.latency, chunk))
                    arrived.notify()
                if not chunk:
                    return

        threading.Thread(target=read, daemon=True).start()
        try:
            while True:
                with arrived:
                    while not held:
                        arrived.wait()
                    due, chunk = held.pop(0)
                time.sleep(max(0.0, due - time.monotonic()))
                if not chunk:
                    sink.shutdown(socket.SHUT_WR)
                    break
                self._pass_link(direction, len(chunk))
                sink.sendall(chunk)
        except OSError:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        try:
            done.wait(timeout=120)
        except threading.BrokenBarrierError:
            pass


class Chromium:
    """Headless Chromium with a profile of its own, driven through the
    DevTools protocol on the pipe of --remote-debugging-pipe."""

    def __init__(self):
        self._profile = tempfile.mkdtemp(prefix="tavrel-viewer-chromium-")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        # The browser reads commands on descriptor 3 and answers on 4.
        high_r, high_w = os.dup2(to_browser_r, 200), os.dup2(from_browser_w, 201)
        os.close(to_browser_r)
        os.close(from_browser_w)

        def on_3_and_4():
            os.dup2(high_r, 3)
            os.dup2(high_w, 4)

        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={self._profile}", "--remote-debugging-pipe"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append("about:blank")
        # Not the sanitizer runtime a test run may preload for the module.
        env = {name: value for name, value in os.environ.items() if name not in ("LD_PRELOAD", "PYTHONMALLOC")}
        self._process = subprocess.Popen(args, preexec_fn=on_3_and_4, close_fds=False, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        os.close(high_r)
        os.close(high_w)
        self._next_id = 0
        self._pending = b""
        self._session = None

    def attach(self, timeout):
        """Attaches to the browser's page: the first answer of a browser
        that has come up."""
        targets = self.command("Target.getTargets", timeout=timeout)["targetInfos"]
        page = next(target for target in targets if target["type"] == "page")
        self._session = self.command("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})[
            "sessionId"]

    def command(self, method, params=None, page=False, timeout=60):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if page:
            message["sessionId"] = self._session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            while b"\0" in self._pending:
                raw, self._pending = self._pending.split(b"\0", 1)
                answer = json.loads(raw)
                if answer.get("id") == self._next_id:
                    assert "error" not in answer, answer
                    return answer["result"]
            readable, _, _ = select.select([self._from_browser], [], [], max(0.0, deadline - time.monotonic()))
            assert readable, f"Chromium did not answer {method}"
            chunk = os.read(self._from_browser, 1 << 16)
            assert chunk, "Chromium closed its pipe"
            self._pending += chunk

    def evaluate(self, expression):
        return self.command("Runtime.evaluate", {"expression": expression, "returnByValue": True}, page=True)[
            "result"]["value"]

    def close(self):
        self._process.kill()
        self._process.wait()
        os.close(self._to_browser)
        os.close(self._from_browser)
        shutil.rmtree(self._profile, ignore_errors=True)


# Counts the frame image's loads and failures from the page's first moment,
# and keeps the width of the last image loaded.
COUNT_FRAMES = """
window.frameLoads = 0;
window.frameErrors = 0;
window.frameWidth = 0;
document.addEventListener("load", e => {
  if (e.target.id === "f") { window.frameLoads++; window.frameWidth = e.target.naturalWidth; }
}, true);
document.addEventListener("error", e => { if (e.target.id === "f") window.frameErrors++; }, true);
"""


@pytest.fixture
def chromium():
    if not os.access(CHROMIUM, os.X_OK):
        if os.environ.get("CI"):
            pytest.fail("chromium is missing (scripts/deps.txt installs it)")
        pytest.skip("chromium is not installed; the page is checked in CI")
    # Under heavy load Chromium now and then never comes up, whatever the
    # page: such a browser says nothing about the page and is started again.
    for attempt in range(3):
        browser = Chromium()
        try:
            browser.attach(timeout=60)
            break
        except AssertionError:
            browser.close()
            if attempt == 2:
                raise
    browser.command("Page.enable", page=True)
    browser.command("Page.addScriptToEvaluateOnNewDocument", {"source": COUNT_FRAMES}, page=True)
    yield browser
    browser.close()


@pytest.fixture
def viewer(tavrel_module):
    port = free_port()
    opened = tavrel_module.PyViewer(terminal=False, http_port=port, format="jpeg", quality=80)
    assert opened.warnings() == []
    # A frame of some 20 kB: a third of a second at 64 KiB/s.
    rng = np.random.default_rng(3)
    blocks = rng.integers(0, 256, (H // 4, W // 4, 3), dtype=np.uint8)
    frame = np.ascontiguousarray(blocks.repeat(4, axis=0).repeat(4, axis=1))
    opened.feed_frame(frame.tobytes(), W, H, 3)
    yield opened, port
    opened.close()


def watch(browser, port, seconds):
    """Loads the page through `port`; (loads, errors, the width of the last
    image loaded) after `seconds`."""
    browser.command("Page.navigate", {"url": f"http://127.0.0.1:{port}/"}, page=True)
    time.sleep(seconds)
    return browser.evaluate("[frameLoads, frameErrors, frameWidth]")


@pytest.mark.parametrize("link", [
    {"latency": 0.150},
    {"rate": 64 * 1024},
], ids=["150ms", "64KiBps"])
def test_frames_arrive_over_a_slow_link(chromium, viewer, link):
    _, port = viewer
    proxy = SlowLink(port, **link)
    try:
        loads, errors, width = watch(chromium, proxy.port, 8)
    finally:
        proxy.close()
    # Each frame takes a third of a second or more: some 20 in 8 s, and a
    # loaded machine slows that down.
    assert loads >= 3, f"{loads} frames loaded, {errors} failed"
    assert width == W


def test_at_most_15_frames_a_second(chromium, viewer):
    _, port = viewer
    first_loads, first_errors, _ = watch(chromium, port, 1)
    started = time.monotonic()
    time.sleep(4)
    loads, errors, _ = chromium.evaluate("[frameLoads, frameErrors, 0]")
    seconds = time.monotonic() - started
    asked = loads + errors - first_loads - first_errors
    assert loads > first_loads, "no frame loaded on a direct link"
    # A few frames of slack for the moments the two readings are taken.
    assert asked <= 15 * seconds + 3, f"{asked} frames asked for in {seconds:.1f} s"


def test_the_picture_comes_back_after_a_lost_frame_request(chromium, viewer):
    _, port = viewer
    proxy = SlowLink(port)
    try:
        chromium.command("Page.navigate", {"url": f"http://127.0.0.1:{proxy.port}/"}, page=True)
        deadline = time.monotonic() + 60
        while chromium.evaluate("frameLoads") < 3:
            assert time.monotonic() < deadline, "no frames before the connections were lost"
            time.sleep(0.1)
        proxy.lose_new_connections(1.0)
        time.sleep(1.0)
        lost_at = time.monotonic()
        loads_then = chromium.evaluate("frameLoads")
        lost = proxy.lost_requests()
        assert any(line.startswith(b"GET /frame") for line in lost), f"no frame request was lost: {lost}"
        # The lost load is abandoned after a few seconds and the next one asked for.
        while chromium.evaluate("frameLoads") <= loads_then:
            assert time.monotonic() < lost_at + 12, "the picture did not come back"
            time.sleep(0.1)
        print(f"the picture came back {time.monotonic() - lost_at:.1f} s after the lost second")
    finally:
        proxy.close()
