"""The sandbox functions: argument conversion, the keyword-argument JSON, the
start against a stub `docker` first on PATH (its published port naming a
served Python environment), stop, reap, and one start against a real
Docker engine."""

import hashlib
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import numpy as np
import pytest

STUB_DOCKER = r"""#!/usr/bin/python3 -S
import json, os, sys, time
began = time.time()
here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
args = sys.argv[1:]
key = " ".join(args[:2]) if args and args[0] in ("image", "buildx", "container") else (args[0] if args else "")
with open(os.path.join(here, "scenario.json")) as f:
    answers = json.load(f).get(key, [])
used_path = os.path.join(here, "used-" + key.replace(" ", "_"))
used = int(open(used_path).read()) if os.path.exists(used_path) else 0
open(used_path, "w").write(str(used + 1))
answer = answers[min(used, len(answers) - 1)] if answers else {"out": "", "err": "stub: no answer for " + key, "exit": 97}
time.sleep(answer.get("sleep", 0))
with open(os.path.join(here, "calls.jsonl"), "a") as log:
    log.write(json.dumps({"argv": args, "began": began, "ended": time.time()}) + "\n")
sys.stdout.write(answer["out"])
sys.stderr.write(answer["err"])
sys.exit(answer["exit"])
"""


class DockerStub:
    """A scripted `docker`: answers per subcommand in order (the last one
    repeating), every call recorded with its arguments and times."""

    def __init__(self, root):
        self.root = root
        self.bin = root / "bin"
        self.bin.mkdir(parents=True)
        script = self.bin / "docker"
        script.write_text(STUB_DOCKER)
        script.chmod(0o755)
        self.scenario = {}
        self._write()

    def answer(self, subcommand, out="", err="", exit=0, sleep=0.0):
        self.scenario.setdefault(subcommand, []).append({"out": out, "err": err, "exit": exit, "sleep": sleep})
        self._write()

    def _write(self):
        (self.root / "scenario.json").write_text(json.dumps(self.scenario))

    def calls(self):
        log = self.root / "calls.jsonl"
        return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    def argv_of(self, subcommand):
        return [call["argv"] for call in self.calls() if " ".join(call["argv"]).startswith(subcommand)]


@pytest.fixture(autouse=True)
def no_sandbox_settings(monkeypatch):
    for name in ("TAVREL_SANDBOX_BASE_IMAGE", "TAVREL_SANDBOX_BUILD_MEMORY", "TAVREL_SANDBOX_TAVREL_PACKAGE"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def docker(tmp_path, monkeypatch):
    stub = DockerStub(tmp_path / "docker")
    monkeypatch.setenv("PATH", f"{stub.bin}{os.pathsep}{os.environ.get('PATH', '')}")
    return stub


@pytest.fixture
def no_docker(tmp_path, monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))


SANDBOX_LABELS = {"tavrel.sandbox": "1"}


def owner_labels(pid, namespace):
    return {"tavrel.sandbox.owner-pid": str(pid), "tavrel.sandbox.owner-pid-ns": namespace}


def inspect_json(container_id, status, labels, *more):
    """What `docker inspect` prints for containers: (id, status, labels) each."""
    containers = [(container_id, status, labels), *more]
    return json.dumps([{"Id": c, "State": {"Status": s}, "Config": {"Labels": l}} for c, s, l in containers]) + "\n"


def answer_a_failing_run(stub):
    """A start that gets as far as `docker run`, which fails."""
    stub.answer("ps")
    stub.answer("image inspect", "sha256:image\n")
    stub.answer("run", err="docker: Error response from daemon: Conflict.\n", exit=125)
    stub.answer("rm")


def bootstrap_payload(run_argv):
    return next(arg.split("=", 1)[1] for arg in run_argv if arg.startswith("TAVREL_BOOTSTRAP_JSON="))


def without_name(run_argv):
    at = run_argv.index("--name")
    return run_argv[:at] + run_argv[at + 2:]


class TestArguments:
    @pytest.mark.parametrize(
        "source, mode, kind, text",
        [
            ("", " async ", RuntimeError, "invalid sandbox source: sandbox source must not be empty"),
            ("CartPole-v1", "Async", ValueError,
             "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'Async'"),
            ("", " Async\n", ValueError,
             "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'Async'"),
            ("ftp://x", None, RuntimeError, "invalid sandbox source: unsupported sandbox source 'ftp://x'"),
        ],
    )
    def test_the_mode_is_checked_before_the_source_and_neither_reaches_docker(
            self, tavrel_module, docker, source, mode, kind, text):
        with pytest.raises(kind) as failed:
            tavrel_module.sandbox_start_env(source, vectorization_mode=mode)
        assert type(failed.value) is kind
        assert str(failed.value) == text
        assert docker.calls() == []

    @pytest.mark.parametrize(
        "arguments, kind, text, note",
        [
            ({"packages": "numpy"}, TypeError, "a str cannot be taken as a sequence", "packages"),
            ({"imports": "m"}, TypeError, "a str cannot be taken as a sequence", "imports"),
            ({"packages": ["a", 1]}, TypeError, "'int' object is not an instance of 'str'", "packages"),
            ({"imports": 3}, TypeError, "'int' object is not an instance of 'Sequence'", "imports"),
            ({"num_envs": -1}, OverflowError, None, "num_envs"),
            ({"num_envs": 1.0}, TypeError, None, "num_envs"),
            ({"trust_remote_code": 1}, TypeError, "'int' object is not an instance of 'bool'", "trust_remote_code"),
            ({"allow_unpinned_hf": None}, TypeError, "'None' is not an instance of 'bool'",
             "allow_unpinned_hf"),
            ({"base_image": b"img"}, TypeError, "'bytes' object is not an instance of 'str'", "base_image"),
            ({"kwargs_json": {}}, TypeError, "'dict' object is not an instance of 'str'", "kwargs_json"),
            ({"build_memory": 4}, TypeError, "'int' object is not an instance of 'str'", "build_memory"),
        ],
    )
    def test_a_wrong_argument_is_refused_naming_it(self, tavrel_module, docker, arguments, kind, text, note):
        with pytest.raises(kind) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1", **arguments)
        assert type(failed.value) is kind
        if text is not None:
            assert str(failed.value) == text
        assert failed.value.__notes__ == [f"while processing '{note}'"]
        assert docker.calls() == []

    @pytest.mark.parametrize(
        "call, text",
        [
            (lambda f: f(), "sandbox_start_env() missing 1 required positional argument: 'source'"),
            (lambda f: f(None), "'None' is not an instance of 'str'"),
            (lambda f: f("CartPole-v1", "img"), "sandbox_start_env() takes 1 positional argument"),
            (lambda f: f("CartPole-v1", image="x"), "sandbox_start_env() got an unexpected keyword argument 'image'"),
        ],
    )
    def test_binding(self, tavrel_module, call, text):
        with pytest.raises(TypeError) as failed:
            call(tavrel_module.sandbox_start_env)
        assert str(failed.value).startswith(text)

    def test_zero_environments_pass_the_conversion_and_fail_the_sandbox_check(self, tavrel_module, docker):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1", num_envs=0)
        assert str(failed.value) == "invalid sandbox option: num_envs must be at least 1"
        assert docker.calls() == []

    def test_a_base_image_that_is_a_flag_of_from_is_refused_before_any_docker_call(
            self, tavrel_module, docker, monkeypatch):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1", base_image="--help")
        assert str(failed.value) == "invalid sandbox option: base_image must not start with '-': \"--help\""
        monkeypatch.setenv("TAVREL_SANDBOX_BASE_IMAGE", "--platform=linux/arm64")
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1")
        assert str(failed.value) == (
            "invalid sandbox option: base_image must not start with '-': \"--platform=linux/arm64\"")
        assert docker.calls() == []

    def test_no_packages_and_an_empty_list_start_the_same(self, tavrel_module, docker):
        answer_a_failing_run(docker)
        for packages in (None, [], ["numpy"]):
            with pytest.raises(RuntimeError) as failed:
                tavrel_module.sandbox_start_env("CartPole-v1", packages=packages)
            assert str(failed.value) == ("sandbox container failed to start: docker run failed:\nstderr:\n"
                                         "docker: Error response from daemon: Conflict.")
        tags = [argv[-1] for argv in docker.argv_of("image inspect")]
        runs = [without_name(argv) for argv in docker.argv_of("run")]
        assert tags[0] == tags[1] and runs[0] == runs[1]
        assert tags[2] != tags[0], "a package changes the image"


class TestKwargsJson:
    @pytest.mark.parametrize(
        "text, message",
        [
            ("[]", "ValueError: kwargs JSON must decode to an object"),
            ('"a"', "ValueError: kwargs JSON must decode to an object"),
            ("", "ValueError: kwargs must be valid JSON: "),
            ('{"a": 1} x', "ValueError: kwargs must be valid JSON: "),
            ('{"a": 1,}', "ValueError: kwargs must be valid JSON: "),
            ("[" * 200, "ValueError: kwargs must be valid JSON: recursion limit exceeded at line 1 column 128"),
        ],
    )
    def test_a_text_that_is_not_one_json_object_fails_before_any_docker_call(
            self, tavrel_module, docker, text, message):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1", kwargs_json=text)
        assert type(failed.value) is RuntimeError
        assert str(failed.value).startswith(message)
        if "valid JSON" in message:
            assert " at line 1 column " in str(failed.value)
        assert docker.calls() == []

    def test_an_object_reaches_the_container_with_its_keys_sorted(self, tavrel_module, docker):
        answer_a_failing_run(docker)
        for text in ('{"b": 1, "a": [2]}', "{}  \t\r\n", None):
            with pytest.raises(RuntimeError, match="docker run failed"):
                tavrel_module.sandbox_start_env("CartPole-v1", kwargs_json=text, imports=["m1"], num_envs=3,
                                                vectorization_mode=" async ")
        payloads = [bootstrap_payload(argv) for argv in docker.argv_of("run")]
        spec = '{"spec":{"kind":"gym","env_id":"CartPole-v1","imports":["m1"],"kwargs":%s,"num_envs":3,' \
               '"vectorization_mode":"async"}}'
        assert payloads == [spec % '{"a":[2],"b":1}', spec % "{}", spec % "{}"]


class Env:
    """What the readiness probe's handshake needs of an environment."""

    def __init__(self, tavrel_module):
        self.observation_space = tavrel_module.box_space_spec(-1.0, 1.0, [4])
        self.action_space = tavrel_module.discrete_space_spec(2)

    def reset(self, seed=None, options=None):
        return np.zeros(4, np.float32), {}

    def step(self, action):
        return np.zeros(4, np.float32), 1.0, False, False, {}

    def close(self):
        pass


@pytest.fixture
def served_port(tavrel_module):
    options = tavrel_module.ServeOptions(drain_timeout_seconds=1.0, close_timeout_seconds=2.0)
    server = tavrel_module.PyEnvServer(Env(tavrel_module), options=options)
    server.start()
    yield int(server.address().rsplit(":", 1)[1])
    server.shutdown()


def answer_a_ready_start(stub, port, run_sleep=0.0):
    stub.answer("ps")
    stub.answer("image inspect", "sha256:image\n")
    stub.answer("run", "cid-1\n", sleep=run_sleep)
    stub.answer("port", f"127.0.0.1:{port}\n")


class TestStart:
    def test_a_ready_container_gives_the_four_texts_in_order(self, tavrel_module, docker, served_port):
        answer_a_ready_start(docker, served_port)
        started = tavrel_module.sandbox_start_env("CartPole-v1")
        assert type(started) is dict
        assert list(started.items()) == [
            ("requested_source", "gym://CartPole-v1"),
            ("resolved_source", "gym://CartPole-v1"),
            ("address", f"tcp://127.0.0.1:{served_port}"),
            ("container_id", "cid-1"),
        ]

    def test_other_threads_run_while_docker_works(self, tavrel_module, docker, served_port):
        answer_a_ready_start(docker, served_port, run_sleep=1.0)
        ticks = []
        done = threading.Event()

        def tick():
            while not done.is_set():
                ticks.append(time.time())
                time.sleep(0.005)

        thread = threading.Thread(target=tick)
        thread.start()
        try:
            assert tavrel_module.sandbox_start_env("CartPole-v1")["container_id"] == "cid-1"
        finally:
            done.set()
            thread.join()
        run = next(call for call in docker.calls() if call["argv"][0] == "run")
        assert sum(run["began"] < t < run["ended"] for t in ticks) >= 3

    def test_without_docker_the_start_names_the_missing_program(self, tavrel_module, no_docker):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_start_env("CartPole-v1")
        assert str(failed.value).startswith("docker command failed: docker CLI not found: ")


class TestStop:
    def test_binding(self, tavrel_module, docker):
        stop = tavrel_module.sandbox_stop_env
        for call, text in [
            (lambda: stop("x"), "sandbox_stop_env() takes 0 positional arguments but 1 was given"),
            (lambda: stop(), "sandbox_stop_env() missing 1 required keyword argument: 'container_id'"),
            (lambda: stop(container_id=5), "'int' object is not an instance of 'str'"),
        ]:
            with pytest.raises(TypeError) as failed:
                call()
            assert str(failed.value) == text
        assert docker.calls() == []

    def test_a_running_container_is_stopped_and_removed(self, tavrel_module, docker):
        docker.answer("container inspect", inspect_json("cid-1-full", "running", SANDBOX_LABELS))
        docker.answer("stop", "cid-1\n")
        docker.answer("rm", "cid-1\n")
        assert tavrel_module.sandbox_stop_env(container_id="cid-1") is None
        assert [call["argv"] for call in docker.calls()] == [
            ["container", "inspect", "cid-1"], ["container", "inspect", "cid-1-full"],
            ["stop", "cid-1-full"], ["rm", "cid-1-full"]]

    def test_a_container_without_the_sandbox_label_is_left_alone(self, tavrel_module, docker):
        docker.answer("container inspect", inspect_json("web-full", "running", None))
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_stop_env(container_id="web")
        assert str(failed.value) == (
            "invalid sandbox option: container web is not a tavrel sandbox (no tavrel.sandbox=1 label); "
            "it was left as it is")
        assert [call["argv"][:2] for call in docker.calls()] == [["container", "inspect"]]

    def test_a_container_the_engine_no_longer_knows_counts_as_stopped(self, tavrel_module, docker):
        docker.answer("container inspect", "[]\n", err="Error: No such container: gone\n", exit=1)
        assert tavrel_module.sandbox_stop_env(container_id="gone") is None

    def test_a_failed_stop_raises_its_text(self, tavrel_module, docker):
        docker.answer("container inspect", inspect_json("cid-1", "running", SANDBOX_LABELS))
        docker.answer("stop", err="Error response from daemon: cannot stop\n", exit=1)
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_stop_env(container_id="cid-1")
        assert str(failed.value) == "docker command failed: docker stop failed: Error response from daemon: cannot stop"

    def test_an_option_for_an_id_never_reaches_docker(self, tavrel_module, docker):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_stop_env(container_id="--help")
        assert str(failed.value) == (
            'invalid sandbox option: container_id must be a container name or id, got "--help"')
        assert docker.calls() == []

    def test_control_characters_of_an_id_come_out_escaped(self, tavrel_module, docker):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_stop_env(container_id="x\x1b[2Jy\r\x9b\x00")
        assert str(failed.value) == (
            'invalid sandbox option: container_id must be a container name or id, got "x\\u{1b}[2Jy\\r\\u{9b}\\0"')
        assert docker.calls() == []

    def test_without_docker_the_stop_names_the_missing_program(self, tavrel_module, no_docker):
        with pytest.raises(RuntimeError) as failed:
            tavrel_module.sandbox_stop_env(container_id="cid-1")
        assert str(failed.value).startswith("docker command failed: docker CLI not found: ")


class TestReap:
    WARNING = " WARN _tavrel::sandbox: sandbox orphan reaping failed: "

    def test_a_failing_reap_returns_none_and_warns(self, tavrel_module, no_docker, capfd):
        assert tavrel_module.sandbox_reap_orphans() is None
        assert self.WARNING + "docker command failed: docker CLI not found: " in capfd.readouterr().err

    def test_a_reap_removes_the_orphans_quietly(self, tavrel_module, docker, capfd):
        namespace = os.readlink("/proc/self/ns/pid")
        docker.answer("ps", "aa\nbb\n")
        docker.answer("container inspect", inspect_json("orphan1", "exited", {**SANDBOX_LABELS, **owner_labels(4294967295, namespace)},
                                              ("mine", "running", {**SANDBOX_LABELS, **owner_labels(os.getpid(), namespace)})))
        docker.answer("container inspect", inspect_json("orphan1", "exited", SANDBOX_LABELS))
        docker.answer("rm", "orphan1\n")
        assert tavrel_module.sandbox_reap_orphans() is None
        removed = [call["argv"] for call in docker.calls() if call["argv"][0] == "rm"]
        assert removed == [["rm", "orphan1"]]
        assert self.WARNING not in capfd.readouterr().err

    def test_it_takes_no_arguments(self, tavrel_module):
        with pytest.raises(TypeError) as failed:
            tavrel_module.sandbox_reap_orphans(1)
        assert str(failed.value) == "tavrel._tavrel.sandbox_reap_orphans() takes no arguments (1 given)"


# ---- a real engine (the ctest test sandbox_docker_python, under scripts/with-dockerd.sh)

ENV_SERVER_PYTHON = """#!/bin/sh
if [ "$1 $2" = '-m pip' ]; then exit 0; fi
if [ "$1 $2" = '-m tavrel._bootstrap.sandbox_env' ]; then exec /opt/tavrel/sandbox_env_server; fi
exit 1
"""


def docker_run(*args):
    return subprocess.run(["docker", *args], capture_output=True, text=True)


def env_server_image(server, scratch):
    """The busybox image whose bootstrap runs the test environment server,
    tagged by the server's digest (the sandbox's own real-engine test makes
    the same one)."""
    digest = hashlib.sha256(Path(server).read_bytes()).hexdigest()[:12]
    image = f"tavrel-sandbox-test-env:{digest}"
    if docker_run("image", "inspect", image).returncode == 0:
        return image
    rootfs = scratch / "rootfs"
    for sub in ("bin", "usr/bin", "tmp", "opt/tavrel"):
        (rootfs / sub).mkdir(parents=True)
    shutil.copy("/bin/busybox", rootfs / "bin" / "busybox")
    for tool in ("sh", "sleep", "echo", "cat", "ls", "true", "env"):
        (rootfs / "bin" / tool).symlink_to("busybox")
    python = rootfs / "usr" / "bin" / "python"
    python.write_text(ENV_SERVER_PYTHON)
    python.chmod(0o750)
    shutil.copy(server, rootfs / "opt" / "tavrel" / "sandbox_env_server")
    ldd = subprocess.run(["ldd", server], capture_output=True, text=True, check=True).stdout
    for library in {word for word in ldd.split() if word.startswith("/")}:
        target = rootfs / library.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        if not target.exists():
            shutil.copy(library, target)
    tarball = scratch / "base.tar"
    subprocess.run(["tar", "-C", str(rootfs), "-cf", str(tarball), "."], check=True)
    imported = docker_run("import", str(tarball), image)
    assert imported.returncode == 0, imported.stderr
    return image


class TestRealEngine:
    @pytest.fixture
    def engine(self, monkeypatch):
        if "TAVREL_DOCKER_ENGINE_TESTS" not in os.environ:
            pytest.skip("real-engine tests run as the ctest test sandbox_docker_python")
        if shutil.which("docker") is None or docker_run("info").returncode != 0:
            if "CI" in os.environ:
                pytest.fail("no Docker daemon answers `docker info` in CI")
            pytest.skip("no Docker daemon answers `docker info`; run under scripts/with-dockerd.sh")
        server = os.environ.get("TAVREL_SANDBOX_ENV_SERVER")
        if server is None:
            if "CI" in os.environ:
                pytest.fail("TAVREL_SANDBOX_ENV_SERVER is not set (release build with examples)")
            pytest.skip("TAVREL_SANDBOX_ENV_SERVER is not set")
        # The legacy builder: buildx would pull the Dockerfile's frontend,
        # and nothing can be pulled here.
        monkeypatch.setenv("DOCKER_BUILDKIT", "0")
        return server

    def test_a_started_sandbox_serves_a_client_and_stops(self, tavrel_module, engine, tmp_path):
        image = env_server_image(engine, tmp_path)
        started = tavrel_module.sandbox_start_env("CartPole-v1", base_image=image)
        container = started["container_id"]
        try:
            assert started["requested_source"] == started["resolved_source"] == "gym://CartPole-v1"
            client = tavrel_module.PyEnvClient(started["address"])
            observation, _ = client.reset()
            assert np.asarray(observation).shape == (4,)
            _, reward, terminated, truncated, _ = client.step(1)
            assert (reward, terminated, truncated) == (1.0, False, False)
            client.close()
        finally:
            assert tavrel_module.sandbox_stop_env(container_id=container) is None
        listed = docker_run("ps", "--all", "--no-trunc", "--format", "{{.ID}}")
        assert listed.returncode == 0, listed.stderr
        assert container not in listed.stdout.split()

    def test_a_container_without_the_sandbox_label_survives_a_stop(self, tavrel_module, engine, tmp_path):
        image = env_server_image(engine, tmp_path)
        name = f"tavrel-unlabelled-py-{os.getpid()}"
        ran = docker_run("run", "-d", "--name", name, "--entrypoint", "/bin/sleep", image, "300")
        assert ran.returncode == 0, ran.stderr
        try:
            with pytest.raises(RuntimeError) as failed:
                tavrel_module.sandbox_stop_env(container_id=name)
            assert "is not a tavrel sandbox" in str(failed.value)
            state = docker_run("inspect", "--format", "{{.State.Status}}", name)
            assert state.stdout.strip() == "running"
        finally:
            docker_run("rm", "-f", name)
