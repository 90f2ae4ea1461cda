"""`kelo install` with a recording `systemctl` first on PATH (there is no user manager here)."""

import os
import re

import pytest

from cli_helpers import Home

SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$SYSTEMCTL_LOG"
if [ -n "$SYSTEMCTL_FAIL" ] && [ "$*" = "$SYSTEMCTL_FAIL" ]; then
  echo "Failed to connect to bus: No medium found" >&2
  exit 1
fi
"""


@pytest.fixture
def home(tmp_path):
    home = Home(tmp_path / "home")
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "systemctl").write_text(SYSTEMCTL)
    (tools / "systemctl").chmod(0o755)
    home.env["PATH"] = f"{tools}:{home.env['PATH']}"
    home.env["SYSTEMCTL_LOG"] = str(tmp_path / "systemctl.log")
    home.log = tmp_path / "systemctl.log"
    return home


def test_install_writes_the_units_and_the_marker(home):
    result = home.kelo("install")
    assert (result.returncode, result.stdout, result.stderr) == (0, "Watchdog installed.\n", "")
    units = home.root / ".config" / "systemd" / "user"
    assert "ExecStart=" in (units / "kelo-watchdog.service").read_text()
    assert (units / "kelo-watchdog.timer").exists()
    assert re.fullmatch(r"\d+", (home.folder / "installed").read_text())
    assert home.log.read_text().splitlines() == ["--user daemon-reload", "--user enable --now kelo-watchdog.timer"]


def test_a_failed_install_is_an_error_and_leaves_no_marker(home):
    home.env["SYSTEMCTL_FAIL"] = "--user daemon-reload"
    result = home.kelo("install")
    assert result.returncode == 2
    assert result.stderr == "kelo: systemctl --user daemon-reload: Failed to connect to bus: No medium found\n"
    assert not (home.folder / "installed").exists()
