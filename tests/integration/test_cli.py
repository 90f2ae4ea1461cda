"""The `kelo` command line against the request folder: what it sends, how it prints replies,
its usage errors and exit statuses."""

import json
import os
import pathlib
import pty
import select
import signal
import subprocess

import pytest

from cli_helpers import Home, Responder, ended_pid, status_reply
from kelo_harness import wait_until

NOT_RUNNING = "kelo: Kelo isn't running. Start the Kelo app first (it lives in the system tray).\n"


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path)


def echo_status(cmd, args):
    return status_reply()


HEARTBEATS = [
    ("stale", dict(age=16, pid="ended"), NOT_RUNNING),
    # Right after the app quits its heartbeat is still fresh: its process tells.
    ("fresh, but its app has quit", dict(age=0, pid="ended"), NOT_RUNNING),
    ("stale while its app runs", dict(age=20),
     "kelo: Kelo is running (process {pid}) but hasn't answered for 20 s: it may be stuck. "
     "Restart the app.\n"),
]


@pytest.mark.parametrize("beat,message", [h[1:] for h in HEARTBEATS], ids=[h[0] for h in HEARTBEATS])
def test_without_an_answering_app_fails_at_once_and_writes_nothing(home, beat, message):
    pid = ended_pid() if beat.get("pid") == "ended" else os.getpid()
    home.beat(age=beat["age"], pid=pid, start=5 if beat.get("pid") == "ended" else None)
    result = home.kelo("status", timeout=5)
    assert (result.returncode, result.stderr) == (2, message.format(pid=pid))
    assert result.stdout == ""
    assert not home.requests.exists() or not any(home.requests.iterdir())
    assert oct(home.folder.stat().st_mode & 0o777) == "0o700"


def test_a_request_over_the_apps_limit_is_refused_at_once(home):
    with Responder(home, echo_status) as app:
        result = home.kelo("hold", "1", "x" * 70000, timeout=5)
    assert result.returncode == 2
    assert result.stderr.startswith("kelo: the request is too long to send (700")
    assert "Kelo takes requests of up to 64 KiB (65536 bytes)" in result.stderr
    assert app.seen == []


def test_no_heartbeat_at_all_is_not_running(home):
    result = home.kelo("hold", "30")
    assert (result.returncode, result.stderr) == (2, NOT_RUNNING)


@pytest.mark.parametrize("words", [("status",), ("hold", "30"), ("doctor",)])
def test_a_fifo_in_place_of_the_heartbeat_hangs_no_command(home, words):
    home.folder.mkdir(parents=True)
    os.mkfifo(home.folder / "alive")
    # Nothing ever writes to the FIFO: a blocking open would wait past the time-out.
    result = home.kelo(*words, timeout=20)
    if words[0] == "doctor":
        assert "App: never ran here" in result.stdout
    else:
        assert (result.returncode, result.stderr) == (2, NOT_RUNNING)


def test_json_flag_anywhere_prints_the_same_reply(home):
    reply = status_reply(keeping_awake=True, holds=[], watch_list=["blender"])
    with Responder(home, lambda cmd, args: reply) as app:
        outputs = [home.kelo(*words) for words in (["--json"], ["status", "--json"], ["--json", "status"])]
    assert app.seen == [("status", {})] * 3
    assert all(out.returncode == 0 for out in outputs)
    assert outputs[0].stdout == outputs[1].stdout == outputs[2].stdout
    assert json.loads(outputs[0].stdout) == reply
    assert outputs[0].stdout == json.dumps(reply, indent=2, ensure_ascii=False) + "\n"


REQUESTS = [
    (["on"], "mode", {"mode": "always", "minutes": None}),
    (["on", "90"], "mode", {"mode": "always", "minutes": 90}),
    (["on", "1.5"], "mode", {"mode": "always", "minutes": 1.5}),
    (["auto"], "mode", {"mode": "auto"}),
    (["off"], "mode", {"mode": "off"}),
    (["hold"], "hold", {"minutes": None, "reason": "Held from the command line"}),
    (["hold", "20", "running", "tests"], "hold", {"minutes": 20, "reason": "running tests"}),
    (["hold", "nightly", "build"], "hold", {"minutes": None, "reason": "nightly build"}),
    (["hold", "2h", "nightly", "build"], "hold", {"minutes": 120, "reason": "nightly build"}),
    (["on", "1h30m"], "mode", {"mode": "always", "minutes": 90}),
    (["wake-at", "06:00", "1h"], "wake_at", {"time": "06:00", "minutes": 60}),
    (["release"], "release", {"id": None}),
    (["release", "00ab12cd"], "release", {"id": "00ab12cd"}),
    (["wake-at", "7:30"], "wake_at", {"time": "7:30", "minutes": None}),
    (["wake_at", "7:30"], "wake_at", {"time": "7:30", "minutes": None}),
    (["wake-at", "off"], "wake_at", {"time": "off", "minutes": None}),
    (["wake-at", "06:00", "45"], "wake_at", {"time": "06:00", "minutes": 45}),
    (["check-in", "30"], "set", {"key": "check_in_minutes", "value": 30}),
    (["check_in", "0"], "set", {"key": "check_in_minutes", "value": 0}),
    (["preset", "max_battery"], "preset", {"preset": "max_battery"}),
    (["rule", "Slack", "pause"], "rule", {"app": "Slack", "rule": "pause"}),
    (["watch", "blender"], "watch", {"app": "blender", "remove": False}),
    (["watch", "blender", "--remove"], "watch", {"app": "blender", "remove": True}),
    (["set", "quiet-minutes", "10"], "set", {"key": "quiet-minutes", "value": "10"}),
    (["settings"], "schema", {}),
    (["power"], "power", {}),
    (["energy"], "energy", {}),
    (["config"], "config", {}),
    (["sleep"], "sleep_now", {}),
    ([], "status", {}),
]


@pytest.mark.parametrize("words,cmd,args", REQUESTS, ids=[" ".join(w) or "(none)" for w, _, _ in REQUESTS])
def test_each_command_sends_its_request(home, words, cmd, args):
    with Responder(home, echo_status) as app:
        result = home.kelo(*words)
    assert result.returncode == 0, result.stderr
    assert app.seen == [(cmd, args)]


def test_on_until_sends_the_minutes_to_that_hour(home):
    with Responder(home, echo_status) as app:
        assert home.kelo("on", "until", "7").returncode == 0
        assert home.kelo("on", "until", "19:30").returncode == 0
    for cmd, args in app.seen:
        assert cmd == "mode" and args["mode"] == "always"
        assert isinstance(args["minutes"], int) and 1 <= args["minutes"] <= 24 * 60 + 60


def not_a_length(word, most, usage):
    return (f'"{word}" isn\'t a length of time Kelo takes: give minutes (90) or hours and '
            f'minutes (2h, 1h30m), more than 0 and at most {most}. {usage}')


USAGE = [
    (["hold", "-5", "x"], not_a_length("-5", "168 h", "usage: kelo hold [minutes] [reason]")),
    (["hold", "0"], not_a_length("0", "168 h", "usage: kelo hold [minutes] [reason]")),
    (["hold", "2x", "nightly"], not_a_length("2x", "168 h", "usage: kelo hold [minutes] [reason]")),
    (["run"], "usage: kelo run -- <command> [args…]"),
    (["run", "--", "--"], "usage: kelo run -- <command> [args…]"),
    (["set"], "usage: kelo set <key> <value>"),
    (["set", "quiet_minutes"], "usage: kelo set <key> <value>"),
    (["watch"], "usage: kelo watch <app> [--remove]"),
    (["watch", "--remove"], "usage: kelo watch <app> [--remove]"),
    (["rule", "slack"], "usage: kelo rule <app> leave | slow | pause | default"),
    (["preset"], "usage: kelo preset max_battery | balanced | full_speed"),
    (["check-in"], "usage: kelo check-in 0 | 15 | 30 | 60"),
    (["check-in", "soon"], "usage: kelo check-in 0 | 15 | 30 | 60"),
    (["wake-at"], "usage: kelo wake-at HH:MM [minutes] | off"),
    (["wake-at", "7:00", "long"], not_a_length("long", "24 h", "usage: kelo wake-at HH:MM [minutes] | off")),
    (["on", "soon"], "usage: kelo on [minutes | until <hour>]"),
    (["on", "-5"], not_a_length("-5", "168 h", "usage: kelo on [minutes | until <hour>]")),
    (["on", "until", "25"], "use an hour like 7 or 07:00"),
    (["on", "until", "7:5"], "use an hour like 7 or 07:00"),
    (["on", "until"], "use an hour like 7 or 07:00"),
    (["connect", "gemini"], "usage: kelo connect [claude|codex]"),
    (["stauts"], 'unknown command "stauts". Try `kelo help`.'),
    (['say "hi"\\'], 'unknown command "say \\"hi\\"\\\\". Try `kelo help`.'),
]


@pytest.mark.parametrize("words,message", USAGE, ids=[" ".join(w) for w, _ in USAGE])
def test_usage_errors_are_caught_before_anything_is_sent(home, words, message):
    home.beat()  # a running app must not see these at all
    result = home.kelo(*words)
    assert (result.returncode, result.stderr, result.stdout) == (2, f"kelo: {message}\n", "")
    assert not home.requests.exists() or not any(home.requests.iterdir())


def test_help_and_version(home):
    for flag in ("help", "-h", "--help"):
        result = home.kelo(flag)
        assert result.returncode == 0
        lines = result.stdout.splitlines()
        assert lines[:2] == ["kelo 1.0.0", "kelo: keep the laptop awake with the lid closed while work runs"]
    assert "..." not in result.stdout and result.stdout.count("…") == 3
    described = [line for line in lines if line.startswith("  kelo ") and len(line) > 33 and line[31] == " " and line[32] != " "]
    assert len(described) == 29
    for line in lines[3:]:
        if line and "preset " not in line and "rule " not in line:
            assert line[30:32] == "  " and line[32] != " ", line
    for flag in ("version", "-V", "--version"):
        result = home.kelo(flag)
        assert (result.returncode, result.stdout) == (0, "kelo 1.0.0\n")


def test_an_error_reply_is_printed_as_an_error(home):
    with Responder(home, lambda cmd, args: {"ok": False, "error": "preset must be max_battery, balanced or full_speed"}):
        result = home.kelo("preset", "fastest")
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "kelo: preset must be max_battery, balanced or full_speed\n"


def test_status_layout(home):
    reply = status_reply(
        battery={"percent": 64, "watts": 7.5, "on_power": False, "charging": False},
        hours_left_closed=4.5,
        warning="Kelo couldn't install its watchdog",
        watching=[
            {"name": "Claude Code", "working": True, "cpu_percent": 12.5, "idle_minutes": 0,
             "keeps_awake": True, "project": "kelo"},
            {"name": "Codex", "working": False, "cpu_percent": 0, "idle_minutes": -1,
             "keeps_awake": False, "project": ""},
        ],
        holds=[{"id": "0a1b2c3d", "reason": "Running make", "until": None, "pid": 42,
                "pid_start": 7, "created": 1}],
    )
    with Responder(home, lambda cmd, args: reply):
        result = home.kelo()
    assert result.returncode == 0
    assert result.stdout == (
        "Close the lid: it keeps working · Staying awake\n"
        "Battery 64% · ≈4 h 30 min left with the lid closed\n"
        "Kelo couldn't install its watchdog\n"
        "  Claude Code in kelo: working (12.5% CPU)\n"
        "  Codex: idle · tracked only\n"
        "  hold 0a1b2c3d: Running make\n"
    )
    plugged = status_reply(battery={"percent": 100, "on_power": True}, hours_left_closed=9)
    with Responder(home, lambda cmd, args: plugged):
        assert home.kelo("status").stdout.splitlines()[1] == "Battery 100% · plugged in"


def test_hold_and_release_layouts(home):
    def answer(cmd, args):
        if cmd == "hold":
            return status_reply(hold={"id": "00c0ffee", "reason": args["reason"]})
        return status_reply(released=2)
    with Responder(home, answer):
        held = home.kelo("hold", "30")
        released = home.kelo("release")
    assert held.stdout == "Holding (id 00c0ffee). Close the lid: it keeps working · Staying awake\n"
    assert released.stdout == "Released 2 holds. Close the lid: it keeps working · Staying awake\n"


def test_releasing_an_id_that_matches_no_hold_says_so(home):
    with Responder(home, lambda cmd, args: status_reply(released=0)) as app:
        unknown = home.kelo("release", "h9")
        everything = home.kelo("release")
    assert (unknown.returncode, unknown.stderr) == (
        1, 'kelo: no hold has the id "h9". `kelo` lists the holds with their ids.\n')
    assert unknown.stdout == ""
    assert everything.returncode == 0, "releasing all when none are held is no mistake"
    assert app.seen == [("release", {"id": "h9"}), ("release", {"id": None})]


REFUSED = {"ok": False, "loosens_safety": True,
           "error": "battery_floor needs to be lowered from the Kelo menu, or by you at a terminal "
                    "with `kelo set battery_floor 10`, which asks you to confirm (agents and the "
                    "phone can only raise it). Keys: …"}


def answer_set(cmd, args):
    return REFUSED if cmd == "set" else status_reply()


def kelo_at_a_terminal(home, words, typed):
    """Runs kelo with a terminal as its standard input and output, types `typed` at the prompt,
    and returns (exit status, what the terminal showed, standard error)."""
    primary, secondary = pty.openpty()
    process = home.popen(*words, stdin=secondary, stdout=secondary, stderr=subprocess.PIPE)
    os.close(secondary)
    shown = b""
    while b"again: " not in shown:
        ready, _, _ = select.select([primary], [], [], 10)
        assert ready, f"no prompt came: {shown!r}"
        shown += os.read(primary, 4096)
    os.write(primary, typed.encode() + b"\n")
    status = process.wait(timeout=10)
    try:
        while chunk := os.read(primary, 4096):
            shown += chunk
    except OSError:
        pass  # the terminal closes with the process
    os.close(primary)
    return status, shown.decode(), process.stderr.read().decode()


def test_a_safety_setting_is_loosened_only_by_a_person_who_types_it_again(home):
    with Responder(home, answer_set) as app:
        piped = home.kelo("set", "battery_floor", "10")
        confirmed = kelo_at_a_terminal(home, ["set", "battery_floor", "10"], "10")
        mistyped = kelo_at_a_terminal(home, ["set", "battery_floor", "10"], "1")
    # An agent's shell has no terminal: it hears the refusal, which says how a person does it.
    assert (piped.returncode, piped.stderr) == (2, f"kelo: {REFUSED['error']}\n")
    status, shown, errors = confirmed
    assert "battery_floor is a safety setting: agents and the phone can only make it stricter. " \
           "To set it to 10, type 10 again: " in shown
    assert (status, errors) == (0, "")
    assert "Staying awake" in shown
    status, shown, errors = mistyped
    assert (status, errors) == (2, "kelo: battery_floor is unchanged: what you typed didn't match 10.\n")
    sent = {"key": "battery_floor", "value": "10"}
    assert app.seen == [("set", sent), ("set", sent), ("set_by_person", sent), ("set", sent)]


def test_settings_layout(home):
    reply = {
        "ok": True,
        "settings": [
            {"key": "battery_floor", "type": "int", "category": "Safety", "value": 15,
             "allowed": ["0-80"], "description": "Sleep when the battery reaches this percent.",
             "note": "Can only be raised from commands."},
            {"key": "low_power", "type": "bool", "value": True, "allowed": ["on", "off"],
             "description": "Power-saver mode while the lid is closed."},
            {"key": "ntfy_topic", "type": "string", "value": "", "description": "Push topic."},
        ],
        "config_file": "/home/me/.config/kelo/config.json",
    }
    with Responder(home, lambda cmd, args: reply):
        result = home.kelo("settings")
    assert result.stdout == (
        "battery_floor = 15   [0-80]\n"
        "    Sleep when the battery reaches this percent. (Can only be raised from commands.)\n"
        "low_power = on   [on|off]\n"
        "    Power-saver mode while the lid is closed.\n"
        "ntfy_topic = \n"
        "    Push topic.\n"
        "Change with: kelo set <key> <value>. Per-app rules: kelo rule <app> leave|slow|pause. "
        "File: /home/me/.config/kelo/config.json\n"
    )


def test_power_layout_marks_the_problems_that_are_present(home):
    reply = {
        "ok": True, "system_watts": 9.3, "measured": True, "source": "battery discharge",
        "suspects": [
            {"id": "apps", "active": True, "title": "Busy apps: chrome 40% cpu (slow)",
             "setting": "preset", "value": "balanced", "suggested": "max_battery",
             "per_app": "kelo rule <app> pause"},
            {"id": "low_power", "active": False, "title": "Power saver turns on with the lid closed",
             "setting": "low_power", "value": True, "suggested": "on"},
        ],
    }
    with Responder(home, lambda cmd, args: reply):
        result = home.kelo("power")
    assert result.stdout == (
        "Using 9.3 W now (battery discharge).\n"
        "• Busy apps: chrome 40% cpu (slow)\n"
        "    fix: kelo set preset max_battery\n"
        "✓ Power saver turns on with the lid closed\n"
    )
    unknown = {"ok": True, "system_watts": None, "source": "unknown on the charger", "suspects": []}
    with Responder(home, lambda cmd, args: unknown):
        assert home.kelo("power").stdout == "Using unknown W now (unknown on the charger).\n"


def test_energy_and_config_layouts(home):
    energy = {"ok": True, "apps": [
        {"name": "chrome", "cpu_percent": 42.25, "while_closed": "slow"},
        {"name": "node", "cpu_percent": 3, "while_closed": "kept (Kelo is keeping it awake)"},
    ]}
    with Responder(home, lambda cmd, args: energy if cmd == "energy" else {"ok": True, "path": "/x/config.json", "config": {}}):
        assert home.kelo("energy").stdout == (
            "  42.2%  chrome                   lid closed: slow\n"
            "   3.0%  node                     lid closed: kept (Kelo is keeping it awake)\n"
        )
        assert home.kelo("config").stdout == "/x/config.json\n"
        assert home.kelo("config", "--json").stdout.startswith("{\n  \"ok\": true,")


def test_other_commands_print_the_status_or_done(home):
    with Responder(home, lambda cmd, args: {"ok": True} if cmd == "sleep_now" else status_reply("A · B")):
        assert home.kelo("auto").stdout == "A · B\n"
        assert home.kelo("sleep").stdout == "Done\n"


def holds_answer():
    """Answers holds with ids and remembers which are still held."""
    held = {}
    counter = iter(range(1, 1000))

    def answer(cmd, args):
        if cmd == "hold":
            hold_id = f"{next(counter):08x}"
            held[hold_id] = args
            return status_reply(hold={"id": hold_id, "reason": args["reason"], "pid": args["pid"]})
        if cmd == "release":
            return status_reply(released=1 if held.pop(args["id"], None) else 0)
        return status_reply()
    return held, answer


def test_run_skips_every_leading_double_dash_and_runs_the_command(home, tmp_path):
    (tmp_path / "Makefile").write_text("all:\n\ttouch made\n")
    held, answer = holds_answer()
    with Responder(home, answer) as app:
        process = home.popen("run", "--", "--", "make", "-s", "-C", str(tmp_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        out, err = process.communicate(timeout=30)
    assert process.returncode == 0, err
    assert (tmp_path / "made").exists()
    assert app.commands() == ["hold", "hold", "release", "release"]
    first, second = app.seen[0][1], app.seen[1][1]
    assert first == {"reason": "Running make", "pid": process.pid}
    assert second["reason"] == "Running make" and second["pid"] != process.pid
    assert [args["id"] for _, args in app.seen[2:]] == ["00000001", "00000002"]
    assert held == {}


@pytest.mark.parametrize("command,status", [
    (["false"], 1),
    (["sh", "-c", "exit 7"], 7),
    (["sh", "-c", "kill -TERM $$"], 128 + 15),
])
def test_run_exits_with_the_commands_status_and_releases_its_hold(home, command, status):
    held, answer = holds_answer()
    with Responder(home, answer):
        result = home.kelo("run", "--", *command)
    assert result.returncode == status, result.stderr
    assert held == {}


def proc_field(pid, name):
    try:
        if name == "state":
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0]
        return pathlib.Path(f"/proc/{pid}/{name}").read_text()
    except FileNotFoundError:
        return None


def test_run_waits_for_a_stopped_command_and_keeps_its_hold_until_it_ends(home, tmp_path):
    held, answer = holds_answer()
    with Responder(home, answer) as app, open(tmp_path / "out", "w") as out:
        process = home.popen("run", "--", "sh", "-c", "kill -STOP $$; exit 7", stdout=out,
                             stderr=out)
        child = None
        try:
            assert wait_until(lambda: len(app.seen) >= 3, timeout=30)
            child = app.seen[1][1]["pid"]
            assert wait_until(lambda: proc_field(child, "state") == "T", timeout=30)
            # Once the tool sleeps in its wait again (or has ended), it has seen the stop.
            assert wait_until(lambda: process.poll() is not None
                              or proc_field(process.pid, "wchan") == "do_wait", timeout=30)
            assert process.poll() is None
            assert [args["pid"] for args in held.values()] == [child]
            os.kill(child, signal.SIGCONT)
            assert process.wait(timeout=30) == 7
        finally:
            if child is not None and proc_field(child, "state") not in (None, "Z"):
                os.kill(child, signal.SIGKILL)
            if process.poll() is None:
                process.kill()
    assert held == {}


def test_run_without_the_app_warns_and_runs_anyway(home, tmp_path):
    result = home.kelo("run", "--", "sh", "-c", "echo ran; exit 3")
    assert result.returncode == 3
    assert result.stdout == "ran\n"
    assert result.stderr == ("kelo: not keeping awake (Kelo isn't running. Start the Kelo app first "
                             "(it lives in the system tray).); running anyway\n")


def test_run_of_a_missing_program_releases_its_hold(home):
    held, answer = holds_answer()
    with Responder(home, answer) as app:
        result = home.kelo("run", "--", "no-such-program-here")
    assert result.returncode == 2
    assert result.stderr == "kelo: couldn't start no-such-program-here: No such file or directory\n"
    assert app.commands() == ["hold", "release"] and held == {}


def test_run_passes_json_flags_after_the_separator_to_the_command(home):
    held, answer = holds_answer()
    with Responder(home, answer):
        result = home.kelo("run", "--", "echo", "--json", "x")
    assert (result.returncode, result.stdout) == (0, "--json x\n")


def mount(*arguments):
    return subprocess.run(["mount", *arguments], capture_output=True).returncode == 0


def test_with_a_read_only_folder_kelo_says_the_app_cannot_write_there(home):
    home.folder.mkdir(parents=True)
    if os.geteuid() != 0 or not mount("-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", str(home.folder)):
        pytest.skip("mounting a file system needs root")
    try:
        home.beat(age=60)  # this process plays an app that can no longer write its heartbeat
        assert mount("-o", "remount,ro", str(home.folder))
        result = home.kelo("hold", "30", timeout=5)
    finally:
        subprocess.run(["umount", "-l", str(home.folder)], capture_output=True)
    assert (result.returncode, result.stderr) == (
        2, f"kelo: Kelo is running (process {os.getpid()}) but can't write to its folder {home.folder}: "
           "it is on a read-only file system. Make room or make the folder writable again; Kelo "
           "answers as soon as it can write there.\n")
