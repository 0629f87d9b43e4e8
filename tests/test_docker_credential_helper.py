"""python/bin/docker-credential-tavrel run the way Docker runs it: found on
PATH, the operation as its argument, the request on standard input, against
a fake platform and identity provider on 127.0.0.1."""

import importlib.machinery
import json
import os
import subprocess
import tempfile
import threading
import types
from pathlib import Path

import pytest
from sign_in_peer import SignInPeer

ROOT = Path(__file__).resolve().parent.parent
HELPER_DIR = ROOT / "python" / "bin"


class FakePlatform(SignInPeer):
    """The sign-in configuration at /v1/info and a token endpoint that
    rotates refresh tokens: each one it issued is good for one refresh."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = {"rt-a"}
        self.issued = 0
        self.access_tokens = set()
        super().__init__()

    def post(self, path, form):
        if path != "/token" or form.get("grant_type") != ["refresh_token"]:
            return 400, {"error": "unsupported_grant_type"}
        with self.lock:
            token = form.get("refresh_token", [""])[0]
            if token not in self.live:
                return 400, {"error": "invalid_grant"}
            self.live.discard(token)
            self.issued += 1
            n = self.issued
            self.live.add(f"rt-{n}")
            self.access_tokens.add(f"at-{n}")
        return 200, {"access_token": f"at-{n}", "refresh_token": f"rt-{n}"}


@pytest.fixture
def platform():
    fake = FakePlatform()
    yield fake
    fake.close()


@pytest.fixture
def helper_env(tmp_path, platform, tavrel_module):
    config = tmp_path / "config" / "tavrel" / "config.toml"
    config.parent.mkdir(parents=True)
    identity = "".join(f'{key} = ""\n' for key in
                       ("email", "first_name", "last_name", "organization_id", "organization_name"))
    config.write_text(f'[profiles.a]\nplatform_url = "{platform.base_url}"\nregistry_host = "registry-one"\n\n'
                      f'[profiles.a.identity]\nuser_id = "user-a"\n{identity}')
    credentials = tmp_path / "data" / "tavrel" / "credentials.json"
    credentials.parent.mkdir(parents=True)
    credentials.write_text(json.dumps({"a": {"access_token": "at-a", "refresh_token": "rt-a"}}))
    credentials.chmod(0o600)
    env = dict(os.environ)
    for name in ("DBUS_SESSION_BUS_ADDRESS", "TAVREL_PROFILE", "NO_COLOR"):
        env.pop(name, None)
    env.update(HOME=str(tmp_path / "home"), XDG_CONFIG_HOME=str(tmp_path / "config"),
               XDG_DATA_HOME=str(tmp_path / "data"),
               PATH=os.pathsep.join([str(HELPER_DIR), env.get("PATH", "/usr/bin:/bin")]),
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), str(Path(tavrel_module.__file__).parents[1])]))
    return env


def start_helper(env, *args, request=""):
    with tempfile.TemporaryFile() as stdin:
        stdin.write(request.encode())
        stdin.seek(0)
        return subprocess.Popen(["docker-credential-tavrel", *args], env=env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    out, err = process.communicate(timeout=60)
    return process.returncode, out, err


def run_helper(env, *args, request=""):
    return finish(start_helper(env, *args, request=request))


def test_answers_as_the_command_line_does(helper_env, platform):
    assert run_helper(helper_env, "list") == (0, '{"registry-one":"user-a"}\n', "")
    assert run_helper(helper_env, "get", request="https://Registry-One/\n") == (
        0, '{"ServerURL":"https://Registry-One/","Username":"user-a","Secret":"at-1"}\n', "")
    assert run_helper(helper_env, "get", request="unknown.example\n") == (
        1, "credentials not found in native keychain\n", "")


@pytest.mark.parametrize("argv", [["docker-credential-tavrel"], ["docker-credential-tavrel", "get", "list"]])
def test_anything_but_one_operation_is_a_usage_error(argv, capsys):
    loader = importlib.machinery.SourceFileLoader("docker_credential_tavrel", str(HELPER_DIR / "docker-credential-tavrel"))
    script = types.ModuleType(loader.name)
    loader.exec_module(script)
    assert script.main(argv) == 2
    assert capsys.readouterr() == ("", "usage: docker-credential-tavrel <get|store|erase|list>\n")


def test_concurrent_gets_each_get_a_usable_secret(helper_env, platform):
    first = start_helper(helper_env, "get", request="registry-one")
    second = start_helper(helper_env, "get", request="registry-one")
    answers = [finish(first), finish(second)]
    secrets = []
    for status, out, err in answers:
        assert (status, err) == (0, ""), out
        secrets.append(json.loads(out)["Secret"])
    assert secrets[0] != secrets[1]
    assert set(secrets) <= platform.access_tokens
    # The pair stored last is the one still live at the provider.
    status, out, _ = run_helper(helper_env, "get", request="registry-one")
    assert status == 0
    assert json.loads(out) == {"ServerURL": "registry-one", "Username": "user-a", "Secret": "at-3"}
