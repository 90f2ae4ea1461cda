"""Shared pieces of the command-line and MCP tests: a private home, the heartbeat, and a
stand-in for the app's side of the request folder that records what the tool sent and answers
with what the test gives it (this tests the tool, not the engine)."""

import json
import os
import pathlib
import subprocess
import threading
import time

BUILD_DIR = pathlib.Path(os.environ.get("KELO_BUILD_DIR", pathlib.Path(__file__).parents[2] / "build"))
KELO = BUILD_DIR / "bin" / "kelo"


def start_time(pid):
    """The start time of a process in clock ticks after boot (field 22 of its stat file)."""
    stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    return int(stat[stat.rindex(")") + 2:].split()[19])


def ended_pid():
    """The pid of a process that has ended and been reaped."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class Home:
    """A temporary HOME and XDG_CONFIG_HOME with the Kelo folder inside."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.config = root / "config"
        self.folder = self.config / "kelo"
        self.env = dict(os.environ)
        self.env.update(HOME=str(root), XDG_CONFIG_HOME=str(self.config), LC_ALL="C.UTF-8")
        self.env.pop("CODEX_HOME", None)

    def beat(self, age: float = 0, pid: int = None, start: int = None):
        """Writes the heartbeat of an app; by default this test process plays the app, so the
        heartbeat names a process that runs."""
        if pid is None:
            pid = os.getpid()
        if start is None:
            start = start_time(pid)
        self.folder.mkdir(parents=True, exist_ok=True)
        temp = self.folder / "alive.test-tmp"
        temp.write_text(f"{int(time.time() - age)} {pid} {start}")
        temp.rename(self.folder / "alive")

    @property
    def requests(self) -> pathlib.Path:
        return self.folder / "requests"

    @property
    def replies(self) -> pathlib.Path:
        return self.folder / "replies"

    def kelo(self, *args, input=None, timeout=30, cwd=None):
        return subprocess.run([str(KELO), *args], env=self.env, input=input, capture_output=True,
                              text=True, timeout=timeout, cwd=cwd)

    def popen(self, *args, **kwargs):
        return subprocess.Popen([str(KELO), *args], env=self.env, **kwargs)


class Responder:
    """Answers requests the way the app's folder protocol does: takes `<id>.json` out of
    `requests`, calls `answer(cmd, args)` and writes its result (unless None) to
    `replies/<id>.json` through a temporary file and a rename."""

    def __init__(self, home: Home, answer):
        self.home = home
        self.answer = answer
        self.seen = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.home.beat()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def commands(self):
        return [cmd for cmd, _ in self.seen]

    def _serve(self):
        last_beat = time.monotonic()
        while not self._stop.is_set():
            if time.monotonic() - last_beat > 1:
                self.home.beat()
                last_beat = time.monotonic()
            try:
                names = sorted(os.listdir(self.home.requests))
            except FileNotFoundError:
                names = []
            for name in names:
                if not name.endswith(".json"):
                    continue
                path = self.home.requests / name
                try:
                    request = json.loads(path.read_text())
                    path.unlink()
                except (FileNotFoundError, ValueError):
                    continue
                self.seen.append((request["cmd"], request["args"]))
                reply = self.answer(request["cmd"], request["args"])
                if reply is None:
                    continue
                self.home.replies.mkdir(parents=True, exist_ok=True)
                temp = self.home.replies / (name[:-5] + ".tmp")
                temp.write_text(json.dumps(reply))
                temp.rename(self.home.replies / name)
            time.sleep(0.01)


def status_reply(status="Close the lid: it keeps working · Staying awake", **extra):
    reply = {"ok": True, "status": status}
    reply.update(extra)
    return reply
