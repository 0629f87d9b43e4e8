"""Serving a PyModel from a test: `PyModel.serve` on a free loopback port in
a thread of its own, ended by the test hooks' remote Shutdown (or by the
server itself) and always joined with a bound, so no test can hang on it."""

import socket
import threading
import time

PATIENCE = 10.0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Contract:
    """A plain environment contract: the attributes the model client reads."""

    def __init__(self, observation_space, action_space, num_envs=1, id="env-under-test", render_mode=None,
                 metadata=None):
        self.id = id
        self.num_envs = num_envs
        self.render_mode = render_mode
        self.observation_space = observation_space
        self.action_space = action_space
        self.metadata = metadata


class ServedModel:
    """`model.serve(address, options)` on a thread; `outcome` is ("returned",
    value) or ("raised", exception) once it ended."""

    def __init__(self, model, options, hooks, port=None):
        self.hooks = hooks
        self.port = port or free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.outcome = None
        self.thread = threading.Thread(target=self._run, args=(model, options), daemon=True)
        self.thread.start()

    def _run(self, model, options):
        try:
            self.outcome = ("returned", model.serve(self.address, options))
        except BaseException as error:  # handed to the test
            self.outcome = ("raised", error)

    def wait_accepting(self):
        """Returns once the port takes connections; fails when the serve
        ended first or never listened."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            if not self.thread.is_alive():
                raise AssertionError(f"serve ended before it accepted: {self.outcome}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError("serve never accepted")

    def join(self, timeout=PATIENCE):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "serve did not return"
        return self.outcome

    def stop(self):
        """Ends a serve that allows remote shutdown and returns its outcome."""
        if self.thread.is_alive():
            try:
                self.hooks.model_shutdown(self.address, "test over")
            except ConnectionError:
                pass
        return self.join()

    def __enter__(self):
        return self.wait_accepting()

    def __exit__(self, *exc):
        self.stop()
