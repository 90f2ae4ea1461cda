"""`kelo install`, `uninstall`, `rescue` and `doctor` with a recording `systemctl` first on PATH
(there is no user manager here) and no buses."""

import json
import os
import re
import subprocess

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
    # No buses: these commands must work without the app and without a desktop session.
    home.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-system-bus"
    home.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-session-bus"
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


RESCUED = ("Everything Kelo changed is back to how it was. Kelo is stopped; start it again from "
           "your apps.\n")


def test_rescue_with_nothing_journalled_says_everything_is_back(home):
    result = home.kelo("rescue")
    assert (result.returncode, result.stdout, result.stderr) == (0, RESCUED, "")


def test_rescue_drops_an_entry_whose_process_is_gone(home):
    home.folder.mkdir(parents=True)
    dead = subprocess.Popen(["true"])
    dead.wait()
    (home.folder / "touched.json").write_text(json.dumps(
        [{"pid": dead.pid, "exe": "slack", "start": 1, "paused": True,
          "previous": -9223372036854775807, "unit": None}]))
    result = home.kelo("rescue")
    assert (result.returncode, result.stdout) == (0, RESCUED)
    assert not (home.folder / "touched.json").exists()


def test_uninstall_refuses_while_a_power_profile_cannot_be_put_back(home):
    assert home.kelo("install").returncode == 0
    (home.folder / "restore.json").write_text(json.dumps({"power_profile": "balanced"}))
    result = home.kelo("uninstall")
    assert result.returncode == 2
    assert result.stdout == (
        "Not uninstalling yet: these changes couldn't be undone, and the watchdog stays to keep "
        "retrying:\n  power profile switched to power-saver (was balanced)\n")
    assert (home.root / ".config" / "systemd" / "user" / "kelo-watchdog.timer").exists()
    assert (home.folder / "installed").exists()


def test_uninstall_removes_the_units_the_login_item_and_the_marker(home):
    assert home.kelo("install").returncode == 0
    autostart = home.root / ".config" / "autostart"
    autostart.mkdir(parents=True)
    (autostart / "kelo.desktop").write_text("[Desktop Entry]\n")
    result = home.kelo("uninstall")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == (
        "Kelo's watchdog and login item are removed and nothing it changed is left. Delete the app "
        f"and {home.folder} to finish.\n")
    units = home.root / ".config" / "systemd" / "user"
    assert not (units / "kelo-watchdog.service").exists()
    assert not (units / "kelo-watchdog.timer").exists()
    assert not (autostart / "kelo.desktop").exists()
    assert not (home.folder / "installed").exists()
    assert "--user disable --now kelo-watchdog.timer" in home.log.read_text().splitlines()


def test_doctor_reports_without_the_app(home):
    home.folder.mkdir(parents=True)
    (home.folder / "touched.json").write_text(json.dumps(
        [[os.getpid(), "python3", 1, False, -9223372036854775808, "app-x.scope"]]))
    result = home.kelo("doctor")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Kelo folder: {home.folder}"
    assert lines[1] == "App: never ran here"
    assert lines[2] == "Tray: no icon while the app isn't running"
    assert lines[3].startswith("Watchdog: ")
    assert lines[4].startswith("Keep-awake control: ") and lines[4] != "Keep-awake control: available"
    assert lines[5] == "Other programs keeping it awake: can't tell (there is no system bus)"
    assert lines[6].startswith("Power helper: ")
    assert lines[7].startswith("Screen: ")
    assert lines[8:] == [
        "Changes Kelo has made right now (put back when the lid opens or work ends):",
        f"  slowed python3 (pid {os.getpid()})",
    ]


@pytest.mark.parametrize("session, tool, line", [
    ({"DISPLAY": ":5"}, "xset", "Screen: turned off with xset's DPMS (X11)"),
    ({"DISPLAY": ":5"}, None,
     "Screen: stays on with the lid shut: install xset (Debian's x11-xserver-utils) to let Kelo "
     "turn it off on this X11 desktop"),
    ({"WAYLAND_DISPLAY": "wayland-1"}, "wlopm", "Screen: turned off with wlopm (Wayland)"),
    ({"XDG_CURRENT_DESKTOP": "KDE"}, None,
     "Screen: stays on with the lid shut: kscreen-doctor isn't installed (KDE's kscreen package)"),
    ({}, None,
     "Screen: stays on with the lid shut: Kelo knows no way to turn the screen off in this "
     "session"),
], ids=["x11", "x11 without xset", "wayland", "kde without kscreen-doctor", "no display"])
def test_doctor_says_how_the_screen_goes_off_or_why_it_stays_on(home, tmp_path, session, tool,
                                                                line):
    tools = tmp_path / "screen-tools"
    tools.mkdir()
    if tool:
        (tools / tool).write_text("#!/bin/sh\nexit 0\n")
        (tools / tool).chmod(0o755)
    env = {key: value for key, value in home.env.items()
           if key not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP")}
    # Only the stand-ins on PATH: whatever this machine has installed does not count.
    env.update(session, PATH=f"{tools}:{tmp_path / 'bin'}")
    home.env = env
    result = home.kelo("doctor")
    assert result.returncode == 0, result.stderr
    assert line in result.stdout.splitlines()


def test_doctor_in_a_home_without_kelo_only_looks(home):
    home.root.mkdir()
    result = home.kelo("doctor")
    assert result.returncode == 0, result.stderr
    assert list(home.root.iterdir()) == []
    lines = result.stdout.splitlines()
    assert lines[:2] == [f"Kelo folder: {home.folder} (not made yet)", "App: never ran here"]
    assert "Changes Kelo has made right now: none" in lines
