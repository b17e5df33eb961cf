"""CORVANE_WITH_ENGINE: the set-up's reading of it, and the build it gives."""
import os
import pathlib
import stat
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# What finding, fetching or building Botan calls first; none of it is wanted without the engine.
BOTAN_TOOLS = ("apt-get", "apt-cache", "pkg-config", "dpkg-source")


def test_build_matches_the_setting_it_was_set_up_with(has_engine):
    # `make test` passes the setting on: a set-up that did not install again after a switch
    # would leave the other build in place.
    setting = os.environ.get("CORVANE_WITH_ENGINE")
    if setting is None:
        pytest.skip("CORVANE_WITH_ENGINE is not set: the tests were not started by make")
    wanted = setting.upper() in {"1", "ON", "YES", "TRUE", "Y"}
    assert has_engine is wanted, f"CORVANE_WITH_ENGINE={setting}, engine present: {has_engine}"


@pytest.mark.parametrize("setting, returncode, stdout, calls", [
    ("OFF", 0, "\n", False),
    ("off", 0, "\n", False),
    ("0", 0, "\n", False),
    ("sideways", 1, "", False),
    ("ON", 1, "", True),  # looks for Botan, and stops where a stand-in fails: they are what is called
])
def test_install_deps_looks_for_no_botan_without_the_engine(tmp_path, setting, returncode, stdout, calls):
    bin_dir, log, cache = tmp_path / "bin", tmp_path / "calls.log", tmp_path / "cache"
    bin_dir.mkdir()
    for tool in BOTAN_TOOLS:
        stand_in = bin_dir / tool
        stand_in.write_text(f'#!/bin/sh\necho "{tool} $*" >> "{log}"\nexit 1\n')
        stand_in.chmod(stand_in.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", CORVANE_DEPS_CACHE=str(cache),
               CORVANE_WITH_ENGINE=setting, CORVANE_DEBIAN_MIRROR="http://127.0.0.1:9/debian")
    r = subprocess.run(["bash", str(ROOT / "scripts" / "install-deps.sh")], env=env, capture_output=True,
                       text=True, timeout=120, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (returncode, stdout), r.stderr
    assert log.exists() is calls, log.read_text() if log.exists() else ""
    if not calls:
        assert not cache.exists() or not any(cache.iterdir())
    if setting == "sideways":
        assert "set it to ON or OFF" in r.stderr
