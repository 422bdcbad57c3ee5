"""The install rules, the systemd unit and the Debian package of a build: what
`cmake --install` puts where, that the unit and the example settings agree,
that systemd accepts the unit and rates its sandbox, and what the .deb holds."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import _build_dir

BUILD = _build_dir()
UNIT = "vireoproxy.service"
SYSTEM_UNITS = Path("/lib/systemd/system")


def run(*args: str | os.PathLike, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=300, **kwargs)


def files_under(root: Path) -> set[str]:
    return {"/" + str(p.relative_to(root)) for p in root.rglob("*") if p.is_file() or p.is_symlink()}


def install(root: Path, prefix: str) -> Path:
    done = run("cmake", "--install", BUILD, "--prefix", prefix, env=dict(os.environ, DESTDIR=str(root)))
    assert done.returncode == 0, done.stderr
    return root


def unit_settings(text: str) -> dict[str, list[str]]:
    settings: dict[str, list[str]] = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def env_file(text: str) -> dict[str, str]:
    return dict(line.split("=", 1) for line in text.splitlines() if line and not line.startswith("#"))


@pytest.fixture(scope="module")
def usr_tree(tmp_path_factory) -> Path:
    return install(tmp_path_factory.mktemp("usr"), "/usr")


def test_install_tree_for_the_usr_prefix(usr_tree):
    assert files_under(usr_tree) == {
        "/usr/bin/vireoproxy",
        "/usr/lib/systemd/system/vireoproxy.service",
        "/etc/vireoproxy/vireoproxy.env",
        "/usr/share/man/man1/vireoproxy.1.gz",
        "/usr/share/doc/vireoproxy/README.md",
        "/usr/share/doc/vireoproxy/CHANGELOG.md",
        *(f"/usr/share/doc/vireoproxy/docs/{page}.md" for page in ("guide", "reference", "protocols", "troubleshooting")),
    }
    assert os.access(usr_tree / "usr/bin/vireoproxy", os.X_OK)
    version = run(usr_tree / "usr/bin/vireoproxy", "--version")
    assert (version.returncode, version.stdout) == (0, f"vireoproxy {project_version()}\n")


def test_unit_and_settings_name_the_installed_paths(usr_tree):
    unit = unit_settings((usr_tree / "usr/lib/systemd/system" / UNIT).read_text())
    settings = env_file((usr_tree / "etc/vireoproxy/vireoproxy.env").read_text())
    assert unit["EnvironmentFile"] == ["/etc/vireoproxy/vireoproxy.env"]
    assert unit["LoadCredential"] == ["pwd:/etc/vireoproxy/pwd", "api_token:/etc/vireoproxy/api_token"]
    (exec_start,) = [v for v in unit["ExecStart"] if v]
    words = exec_start.split()
    assert words[0] == "/usr/bin/vireoproxy"
    assert "--pwd_file=${CREDENTIALS_DIRECTORY}/pwd" in words
    # The control API is closed by default: the token made at install.
    assert "--api_token_file=${CREDENTIALS_DIRECTORY}/api_token" in words
    # The port table lives in the state directory systemd makes and names.
    assert unit["StateDirectory"] == ["vireoproxy"] and "--state_dir=${STATE_DIRECTORY}" in words
    assert not any(w.startswith("--pwd=") for w in words)
    # Every variable the command line uses is set by the example settings, and
    # each option it gives is one the binary declares.
    used = set(re.findall(r"\$\{?(\w+)\}?", exec_start)) - {"CREDENTIALS_DIRECTORY", "STATE_DIRECTORY"}
    assert used == set(settings) == {"VIREOPROXY_EMAIL", "VIREOPROXY_API_PORT", "VIREOPROXY_LOCAL",
                                     "VIREOPROXY_LISTEN", "VIREOPROXY_ALLOW", "VIREOPROXY_WORKERS",
                                     "VIREOPROXY_OPTIONS"}
    usage = run(usr_tree / "usr/bin/vireoproxy", "--help").stderr
    for word in words[1:]:
        if word.startswith("$"):
            continue  # further options, split into words by systemd
        name = word.split("=", 1)[0].lstrip("-")
        assert f"  -{name} " in usage, name
    assert (settings["VIREOPROXY_API_PORT"], settings["VIREOPROXY_LOCAL"]) == ("8008", "127.0.0.1")
    # Out of the box the ports serve this machine alone.
    assert (settings["VIREOPROXY_LISTEN"], settings["VIREOPROXY_ALLOW"], settings["VIREOPROXY_OPTIONS"]) == \
        ("127.0.0.1", "", "")
    assert settings["VIREOPROXY_WORKERS"] == "0"  # one per core


def test_man_page_describes_every_option(usr_tree):
    page = gzip.decompress((usr_tree / "usr/share/man/man1/vireoproxy.1.gz").read_bytes()).decode()
    assert page.startswith(".TH VIREOPROXY 1 ")
    assert f'"vireoproxy {project_version()}"' in page
    usage = run(usr_tree / "usr/bin/vireoproxy", "--help").stderr
    for name in re.findall(r"^  -(\w+)", usage, re.M):
        assert f"\\-\\-{name}" in page, name


def test_other_prefixes_keep_unit_and_settings_together(tmp_path):
    root = install(tmp_path, "/usr/local")
    assert "/usr/local/etc/vireoproxy/vireoproxy.env" in files_under(root)
    unit = unit_settings((root / "usr/local/lib/systemd/system" / UNIT).read_text())
    assert unit["EnvironmentFile"] == ["/usr/local/etc/vireoproxy/vireoproxy.env"]
    assert unit["ExecStart"][0].startswith("/usr/local/bin/vireoproxy ")


# -- the unit as systemd reads it ---------------------------------------------------

@pytest.fixture(scope="module")
def system_root(usr_tree, tmp_path_factory) -> Path:
    """The installed tree beside a copy of the system's own units, which the
    unit's dependencies (multi-user.target, network-online.target) need."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is missing (Debian's systemd package; scripts/setup installs it)")
    if not SYSTEM_UNITS.is_dir():
        pytest.skip(f"no system units in {SYSTEM_UNITS}")
    root = tmp_path_factory.mktemp("root")
    shutil.copytree(usr_tree, root, dirs_exist_ok=True, symlinks=True)
    shutil.copytree(SYSTEM_UNITS, root / "usr/lib/systemd/system", dirs_exist_ok=True, symlinks=True)
    (root / "usr/lib/systemd/system" / UNIT).write_bytes((usr_tree / "usr/lib/systemd/system" / UNIT).read_bytes())
    return root


def test_unit_passes_systemd_verify(system_root):
    done = run("systemd-analyze", "verify", "--man=no", f"--root={system_root}", UNIT)
    # verify reports settings it ignores without failing: its output must be empty too.
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_verify_catches_a_broken_unit(system_root, tmp_path):
    # The check above can fail: a unit with a misspelt setting is reported.
    root = tmp_path / "root"
    shutil.copytree(system_root, root, symlinks=True)
    path = root / "usr/lib/systemd/system" / UNIT
    path.write_text(path.read_text().replace("Type=exec", "Type=exec-ish"))
    done = run("systemd-analyze", "verify", "--man=no", f"--root={root}", UNIT)
    assert "exec-ish" in done.stdout + done.stderr


def test_unit_sandbox_is_rated_ok(system_root):
    done = run("systemd-analyze", "security", "--offline=yes", f"--root={system_root}", "--no-pager", UNIT)
    match = re.search(r"Overall exposure level for vireoproxy\.service: (\d+\.\d+) (\w+)", done.stdout)
    assert match, done.stdout + done.stderr
    assert float(match.group(1)) <= 2.0, done.stdout
    unit = unit_settings((system_root / "usr/lib/systemd/system" / UNIT).read_text())
    for key, value in {"Type": "exec", "Restart": "on-failure", "DynamicUser": "yes", "NoNewPrivileges": "yes",
                       "ProtectSystem": "strict", "CapabilityBoundingSet": "",
                       "SystemCallFilter": "@system-service", "WorkingDirectory": "/var/log/vireoproxy",
                       "LogsDirectory": "vireoproxy"}.items():
        assert value in unit[key], key
    assert int(unit["LimitNOFILE"][0]) >= 65536


# -- the Debian package ---------------------------------------------------------

def project_version() -> str:
    cache = (BUILD / "CMakeCache.txt").read_text()
    return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", cache, re.M).group(1)


@pytest.fixture(scope="module")
def deb(tmp_path_factory) -> Path:
    if shutil.which("dpkg-shlibdeps") is None:
        pytest.skip("dpkg-shlibdeps is missing (Debian's dpkg-dev; scripts/setup installs it)")
    out = tmp_path_factory.mktemp("deb")
    done = run("cpack", "-G", "DEB", "-B", out, cwd=BUILD)
    assert done.returncode == 0, done.stdout + done.stderr
    arch = run("dpkg", "--print-architecture").stdout.strip()
    path = out / f"vireoproxy_{project_version()}_{arch}.deb"
    assert path.is_file(), sorted(p.name for p in out.iterdir())
    return path


def test_package_holds_the_install_tree_with_found_dependencies(deb, usr_tree):
    listing = run("dpkg-deb", "--contents", deb).stdout
    packaged = {line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
    assert packaged == files_under(usr_tree)
    assert re.search(r"^-rwxr-xr-x root/root .* \./usr/bin/vireoproxy$", listing, re.M)

    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", run("dpkg-deb", "--info", deb).stdout, re.M))
    assert (fields["Package"], fields["Version"]) == ("vireoproxy", project_version())
    depends = {d.split()[0] for d in fields["Depends"].split(", ")}
    # Found by dpkg-shlibdeps from the libraries the binary links.
    assert {"libc6", "libcurl4", "libssl3", "libboost-json1.81.0", "libboost-url1.81.0", "ca-certificates"} <= depends


def test_package_conffile_and_unpacked_binary(deb, tmp_path):
    control = tmp_path / "control"
    assert run("dpkg-deb", "--control", deb, control).returncode == 0
    assert (control / "conffiles").read_text().split() == ["/etc/vireoproxy/vireoproxy.env"]
    for script in ("postinst", "prerm", "postrm"):
        assert os.access(control / script, os.X_OK), script
        assert run("sh", "-n", control / script).returncode == 0, script
    # The token: made at the first install, root's alone, kept by an upgrade, gone at a purge.
    target = tmp_path / "target"
    scripts = dict(os.environ, DPKG_ROOT=str(target))
    assert run("sh", control / "postinst", "configure", "", env=scripts).returncode == 0
    token_path = target / "etc/vireoproxy/api_token"
    token = token_path.read_text()
    assert re.fullmatch(r"[0-9a-f]{64}\n", token), token
    info = token_path.stat()
    assert (info.st_mode & 0o777, info.st_uid) == (0o600, 0)
    assert run("sh", control / "postinst", "configure", "0.9.0", env=scripts).returncode == 0
    assert token_path.read_text() == token
    assert run("sh", control / "postrm", "purge", env=scripts).returncode == 0
    assert not token_path.exists()

    root = tmp_path / "root"
    assert run("dpkg-deb", "-x", deb, root).returncode == 0
    version = run(root / "usr/bin/vireoproxy", "--version")
    assert (version.returncode, version.stdout) == (0, f"vireoproxy {project_version()}\n")
