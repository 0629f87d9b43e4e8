"""The built wheel where nothing of the project's dependencies is installed.

The image holds Python 3.11 (Debian's interpreter, its standard library and
what its extension modules link), Debian's pip, the C library and the GCC
runtime (which every image of Python has, and the manylinux policy takes
from the system), busybox as the shell, and nothing else: no gRPC, no
libcurl, no GLib. In it the wheel installs with pip, imports, serves a
trivial environment to a client in the same container and runs
`tavrel version`; a sandbox started with tavrel_package='local' on it
reaches its ready handshake. Outside it, the wheel's module has no symbol
table and its tag says what it links.

These run as the ctest test wheel_docker (label docker, under
scripts/with-dockerd.sh), which sets TAVREL_DOCKER_ENGINE_TESTS; elsewhere
they skip, except the policy's table of symbol versions.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "scripts"))
import carried_libraries  # noqa: E402 (scripts/ is not a package)

# Changes with the recipe of the image below.
IMAGE_RECIPE = "2"
# The C library's parts and the GCC runtime, which the wheel leaves to the
# system.
PLATFORM_LIBRARIES = ["libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
                      "libutil.so.1", "libgcc_s.so.1", "libstdc++.so.6"]
LIBRARY_DIR = Path("/lib/x86_64-linux-gnu")

# The manylinux_2_36 policy as this test reads it: the libraries a wheel may
# take from the system, and the newest symbol version of each family.
POLICY_LIBRARIES = set(PLATFORM_LIBRARIES) | {
    "ld-linux-x86-64.so.2", "libnsl.so.1", "libX11.so.6", "libXext.so.6", "libXrender.so.1", "libICE.so.6",
    "libSM.so.6", "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0"}
POLICY_NEWEST = {"GLIBC": "2.36", "GLIBCXX": "3.4.30", "CXXABI": "1.3.13", "GCC": "12.0.0"}

# Stands in for the sandbox's bootstrap module, which the package does not
# have: serves a trivial environment on the sandbox's port until stopped.
BOOTSTRAP = """\
import os
import signal

import trivial_env

# Blocked before the server's threads start, so that only sigwait sees them.
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
server = trivial_env.tavrel.PyEnvServer(trivial_env.Env(), "0.0.0.0:" + os.environ["TAVREL_PORT"])
server.start()
signal.sigwait({signal.SIGTERM, signal.SIGINT})
server.shutdown()
"""

TRIVIAL_ENV = """\
import tavrel._tavrel as tavrel


class Env:
    \"\"\"Counts its steps; needs nothing but the module (no NumPy).\"\"\"

    def __init__(self):
        self.observation_space = tavrel.discrete_space_spec(5)
        self.action_space = tavrel.discrete_space_spec(2)
        self.steps = 0

    def reset(self, seed=None, options=None):
        self.steps = 0
        return 0, {}

    def step(self, action):
        self.steps += 1
        return self.steps, float(action), self.steps == 4, False, {}

    def close(self):
        pass
"""

# Run in the image after the install, with the platform's library names as
# its arguments: the module's other libraries come from the wheel, and a
# client in the same container resets and steps.
IN_IMAGE_CHECK = """\
import json
import os
import shutil
import sys


def mapped_libraries():
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if ".so" in line.rsplit("/", 1)[-1]}


before = mapped_libraries()
import trivial_env
tavrel = trivial_env.tavrel
folder = os.path.join(os.path.dirname(tavrel.__file__), "_libs")
brought = mapped_libraries() - before
server = tavrel.PyEnvServer(trivial_env.Env(), "127.0.0.1:0")
server.start()
client = tavrel.PyEnvClient(server.address())
reset = client.reset()
step = client.step(1)
client.close()
server.shutdown()
shutil.copyfile(tavrel.__file__, "/out/module.so")
print(json.dumps({
    "module": tavrel.__file__,
    "carried": sorted(os.path.basename(path) for path in brought if path.startswith(folder + "/")),
    "elsewhere": sorted(path for path in brought if path != tavrel.__file__ and not path.startswith(folder + "/")
                        and os.path.basename(path) not in sys.argv[1:] and "/lib-dynload/" not in path),
    "reset": reset[0],
    "step": list(step[:4]),
}))
"""


@pytest.fixture(scope="module")
def engine():
    if "TAVREL_DOCKER_ENGINE_TESTS" not in os.environ:
        pytest.skip("the wheel's image tests run as the ctest test wheel_docker")
    if shutil.which("docker") is None or docker("info").returncode != 0:
        if "CI" in os.environ:
            pytest.fail("no Docker daemon answers `docker info` in CI")
        pytest.skip("no Docker daemon answers `docker info`; run under scripts/with-dockerd.sh")


def docker(*args, **kwargs):
    return subprocess.run(["docker", *args], capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def wheel(engine, tmp_path_factory):
    """The wheel as README.md builds it, from this checkout."""
    dist = tmp_path_factory.mktemp("dist")
    built = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
                            "--quiet", "-w", str(dist), str(ROOT)], capture_output=True, text=True)
    assert built.returncode == 0, built.stdout + built.stderr
    (found,) = dist.glob("*.whl")
    return found


def copy_file(source, rootfs):
    target = rootfs / source.relative_to("/")
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists():
        shutil.copy2(source, target)  # follows links: the real bytes


def linked_files(binary):
    ldd = subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout
    return {Path(word) for word in ldd.split() if word.startswith("/")}


def gymnasium_wheel(folder):
    """The tests' Gymnasium stand-in as a wheel, for the sandbox's
    `pip install gymnasium` without a package index."""
    folder.mkdir(parents=True)
    path = folder / "gymnasium-1.0.0-py3-none-any.whl"
    files = {"gymnasium/__init__.py": ROOT / "tests/fakes/gymnasium/__init__.py",
             "gymnasium/spaces.py": ROOT / "tests/fakes/gymnasium/spaces.py",
             "fake_space_classes.py": ROOT / "tests/fakes/fake_space_classes.py"}
    info = "gymnasium-1.0.0.dist-info/"
    with zipfile.ZipFile(path, "w") as archive:
        for name, source in files.items():
            archive.write(source, name)
        archive.writestr(info + "METADATA", "Metadata-Version: 2.1\nName: gymnasium\nVersion: 1.0.0\n")
        archive.writestr(info + "WHEEL", "Wheel-Version: 1.0\nGenerator: tavrel-tests\nRoot-Is-Purelib: true\n"
                                         "Tag: py3-none-any\n")
        archive.writestr(info + "RECORD", "".join(f"{name},,\n" for name in [*files, info + "METADATA",
                                                                                  info + "WHEEL", info + "RECORD"]))


def python_rootfs(rootfs):
    python = Path(os.path.realpath("/usr/bin/python3"))
    stdlib = Path(f"/usr/lib/python{sys.version_info.major}.{sys.version_info.minor}")
    binaries = [python, *sorted((stdlib / "lib-dynload").glob("*.so"))]
    for binary in binaries:
        copy_file(binary, rootfs)
        for library in linked_files(binary):
            copy_file(library, rootfs)
    for name in PLATFORM_LIBRARIES:
        copy_file(LIBRARY_DIR / name, rootfs)
    (rootfs / "usr/bin/python3").symlink_to(python.name)
    # Debian's own additions stay out, as in a Python image: the marker that
    # the system's Python is not pip's to change, the link to its
    # sitecustomize in /etc, and what only building extensions needs.
    left_out = {"EXTERNALLY-MANAGED", "sitecustomize.py", "config-3.11-x86_64-linux-gnu"}
    shutil.copytree(stdlib, rootfs / stdlib.relative_to("/"), symlinks=True, dirs_exist_ok=True,
                    ignore=lambda folder, names: [name for name in names if name in left_out])
    import pip
    for entry in Path(pip.__file__).parent.parent.glob("pip*"):
        shutil.copytree(entry, rootfs / entry.relative_to("/"), symlinks=True)


def build_rootfs(rootfs):
    python_rootfs(rootfs)
    copy_file(Path("/bin/busybox"), rootfs)
    (rootfs / "bin/sh").symlink_to("busybox")
    for folder in ("tmp", "root", "etc", "opt/test"):
        (rootfs / folder).mkdir(parents=True, exist_ok=True)
    (rootfs / "tmp").chmod(0o1777)
    (rootfs / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
    (rootfs / "opt/test/trivial_env.py").write_text(TRIVIAL_ENV)
    (rootfs / "opt/test/bootstrap.py").write_text(BOOTSTRAP)
    gymnasium_wheel(rootfs / "opt/test/wheels")
    # `python` is the interpreter, but for the bootstrap module, which the
    # test's stands in for.
    wrapper = rootfs / "usr/bin/python"
    wrapper.write_text("#!/bin/sh\n"
                       "if [ \"$1 $2\" = '-m tavrel._bootstrap.sandbox_env' ]; then exec python3 /opt/test/bootstrap.py; fi\n"
                       "exec python3 \"$@\"\n")
    wrapper.chmod(0o755)


@pytest.fixture(scope="module")
def python_image(engine, tmp_path_factory):
    """The image, named as the sandbox reads an official one's Python
    version; tagged by the interpreter's digest and the recipe, so a run
    finds the one an earlier run imported."""
    digest = hashlib.sha256(Path(os.path.realpath("/usr/bin/python3")).read_bytes()).hexdigest()[:12]
    image = f"tavrel-wheel-test/python:3.11-{digest}-{IMAGE_RECIPE}"
    if docker("image", "inspect", image).returncode == 0:
        return image
    scratch = tmp_path_factory.mktemp("image")
    build_rootfs(scratch / "rootfs")
    tarball = scratch / "rootfs.tar"
    subprocess.run(["tar", "-C", str(scratch / "rootfs"), "-cf", str(tarball), "."], check=True)
    changes = ["ENV PIP_NO_INDEX=1", "ENV PIP_FIND_LINKS=/opt/test/wheels", "ENV PIP_DISABLE_PIP_VERSION_CHECK=1",
               "ENV PIP_ROOT_USER_ACTION=ignore", "ENV PYTHONPATH=/opt/test"]
    imported = docker("import", *[word for change in changes for word in ("--change", change)], str(tarball), image)
    assert imported.returncode == 0, imported.stderr
    return image


def test_the_wheel_installs_imports_serves_and_runs_the_command_in_a_bare_python_image(wheel, python_image, tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "check.py").write_text(IN_IMAGE_CHECK)
    script = (f"python3 -m pip install --quiet --no-cache-dir /wheels/{wheel.name} && cd /tmp && "
              f"python3 /check/check.py {' '.join(PLATFORM_LIBRARIES)} && tavrel version")
    ran = docker("run", "--rm", "--network", "none", "-v", f"{wheel.parent}:/wheels:ro", "-v", f"{tmp_path}:/check:ro",
                 "-v", f"{out}:/out", python_image, "sh", "-c", script, timeout=300)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    report_line, _, version_block = ran.stdout.partition("\n")
    report = json.loads(report_line)
    assert report["module"].startswith("/usr/local/lib/python3.11/dist-packages/tavrel/"), report
    assert report["elsewhere"] == [], "the module loaded libraries from outside the wheel"
    assert any(name.startswith("libgrpc-") for name in report["carried"]), report["carried"]
    assert (report["reset"], report["step"]) == (0, [1, 1.0, False, False])
    header = (ROOT / "src/base/version.h").read_text()
    version = re.search(r'kVersion = "([^"]+)"', header).group(1)
    assert version_block.startswith("Tavrel CLI\n"), version_block
    assert f"  Version       {version}\n" in version_block, version_block

    symbols = subprocess.run(["nm", str(out / "module.so")], capture_output=True, text=True)
    assert "no symbols" in symbols.stderr and symbols.stdout == "", "the installed module has a symbol table"


def test_a_local_sandbox_on_the_bare_python_image_becomes_ready(tavrel_module, wheel, python_image, tmp_path,
                                                                monkeypatch):
    # A checkout as the sandbox finds one from its working directory, whose
    # wheel folder holds the wheel.
    checkout = tmp_path / "checkout"
    (checkout / "python/tavrel/dist").mkdir(parents=True)
    for name in ("CMakeLists.txt", "pyproject.toml", "python/tavrel/__init__.py"):
        (checkout / name).write_text("")
    shutil.copy(wheel, checkout / "python/tavrel/dist")
    monkeypatch.chdir(checkout / "python")
    # The legacy builder: buildx would pull the Dockerfile's frontend.
    monkeypatch.setenv("DOCKER_BUILDKIT", "0")
    try:
        started = tavrel_module.sandbox_start_env("CartPole-v1", base_image=python_image, tavrel_package="local")
        container = started["container_id"]
        try:
            client = tavrel_module.PyEnvClient(started["address"])
            assert client.reset()[0] == 0
            assert client.step(1)[:4] == (1, 1.0, False, False)
            client.close()
        finally:
            assert tavrel_module.sandbox_stop_env(container_id=container) is None
    finally:
        # The sandbox's image holds this run's wheel: no later run reuses it.
        remove_images_built_on(python_image)


def remove_images_built_on(base):
    """Removes the sandbox images whose first layer is `base`'s only one."""
    layers = "{{index .RootFS.Layers 0}}"
    base_layer = docker("image", "inspect", "--format", layers, base).stdout.strip()
    listed = docker("image", "ls", "--format", "{{.Repository}}:{{.Tag}}", "--filter", "reference=tavrel-sandbox-*")
    for image in listed.stdout.split():
        if image != base and docker("image", "inspect", "--format", layers, image).stdout.strip() == base_layer:
            docker("rmi", image)


def elf_files(folder):
    return [path for path in sorted(folder.rglob("*")) if path.is_file() and path.read_bytes()[:4] == b"\x7fELF"]


def dynamic_entries(path, kind):
    text = subprocess.run(["readelf", "--dynamic", "--wide", str(path)], capture_output=True, text=True,
                          check=True).stdout
    return re.findall(rf"\({kind}\)\s+\S+ \S+: \[([^\]]*)\]", text)


def needed_versions(path):
    """(library, version) for every symbol version `path` needs."""
    text = subprocess.run(["readelf", "--version-info", "--wide", str(path)], capture_output=True, text=True,
                          check=True).stdout
    needs = text.partition("Version needs section")[2]
    pairs, library = [], None
    for line in needs.splitlines():
        if (file := re.search(r"File: (\S+)", line)) is not None:
            library = file.group(1)
        elif (name := re.search(r"Name: (\S+)", line)) is not None:
            pairs.append((library, name.group(1)))
    return pairs


def version_key(text):
    return tuple(int(part) for part in text.split("."))


def beyond_policy(files):
    carried = {path.name for path in files}
    found = []
    for path in files:
        found += [f"{path.name} needs {name}" for name in dynamic_entries(path, "NEEDED")
                  if name not in carried and name not in POLICY_LIBRARIES]
        for library, version in needed_versions(path):
            family, _, number = version.rpartition("_")
            if library in carried or version == "GLIBC_ABI_DT_RELR":
                continue
            if family not in POLICY_NEWEST or not re.fullmatch(r"[\d.]+", number) or \
                    version_key(number) > version_key(POLICY_NEWEST[family]):
                found.append(f"{path.name} uses {version}")
    return found


def test_the_wheel_carries_its_libraries_and_its_tag_says_what_it_links(wheel, tmp_path):
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tmp_path)
        tags = re.findall(r"^Tag: (\S+)$", archive.read(next(name for name in archive.namelist()
                                                                 if name.endswith(".dist-info/WHEEL"))).decode(), re.M)
    (module,) = (tmp_path / "tavrel").glob("_tavrel.*.so")
    carried = sorted((tmp_path / "tavrel/_libs").iterdir())
    assert dynamic_entries(module, "RUNPATH") == ["$ORIGIN/_libs"]
    for library in carried:
        assert re.fullmatch(r"lib.+-[0-9a-f]{8}\.so(\.\d+)*", library.name), library.name
        assert dynamic_entries(library, "SONAME") == [library.name]
        assert dynamic_entries(library, "RUNPATH") == ["$ORIGIN"], library.name
    # Everything the module and the carried libraries need is carried or the
    # platform's; the rest of the wheel is Python.
    assert elf_files(tmp_path) == sorted([module, *carried])
    for path in [module, *carried]:
        for name in dynamic_entries(path, "NEEDED"):
            assert name in PLATFORM_LIBRARIES or name == "ld-linux-x86-64.so.2" or (tmp_path / "tavrel/_libs" / name).is_file(), \
                f"{path.name} needs {name}"

    beyond = beyond_policy([module, *carried])
    expected = "linux_x86_64" if beyond else "manylinux_2_36_x86_64"
    assert tags == [f"cp311-cp311-{expected}"], beyond
    assert wheel.name.endswith(f"-cp311-cp311-{expected}.whl")


@pytest.mark.parametrize(("version", "within"), [
    ("GLIBC_2.2.5", True), ("GLIBC_2.36", True), ("GLIBC_2.37", False), ("GLIBC_PRIVATE", False),
    ("GLIBC_ABI_DT_RELR", True), ("GLIBCXX_3.4.30", True), ("GLIBCXX_3.4.31", False), ("CXXABI_1.3.13", True),
    ("CXXABI_1.3.14", False), ("GCC_12.0.0", True), ("GCC_13.0.0", False), ("CXXABI_TM_1", False),
])
def test_the_tag_s_symbol_versions(version, within):
    assert carried_libraries.within_policy(version) is within
