'''tools/simulate-laptop as a newcomer meets it: started with a pipe for its controls, its
printed line pasted into a shell, then kelo and the platform read the simulated laptop.'''

import json
import os
import selectors
import subprocess
import time
from pathlib import Path

import dbus
import pytest

from kelo_harness import (BUILD_DIR, POWER_PROFILES, SOURCE_DIR, _pid_alive, binary, run_probe,
                          spawn, stop_child, wait_until)

TOOL = SOURCE_DIR / 'tools' / 'simulate-laptop'


class Tool:
    '''The running tool: controls in through its standard input, its output read by line.'''

    def __init__(self):
        self.process = spawn([str(TOOL), '--build', str(BUILD_DIR)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = []
        self._buffer = b''
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ)
        self.kelo_line = self.wait_for(lambda line: line.startswith('kelo() { '), timeout=60)
        self.env = self._kelo_environment()
        self.folder = Path(self.env['HOME']).parent

    def _kelo_environment(self):
        '''What kelo runs with when called through the pasted function.'''
        assignments = self.kelo_line[len('kelo() { '):].rsplit(' ', 3)[0]
        script = assignments + ' env -0'
        printed = subprocess.run(['bash', '-c', script], capture_output=True, check=True).stdout
        return dict(item.split('=', 1) for item in printed.decode().split('\0') if item)

    def wait_for(self, matches, timeout=20.0):
        '''Reads output lines until one matches; returns it.'''
        deadline = time.monotonic() + timeout
        while True:
            while b'\n' in self._buffer:
                raw, self._buffer = self._buffer.split(b'\n', 1)
                line = raw.decode(errors='replace')
                self.output.append(line)
                if matches(line):
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._selector.select(remaining):
                raise TimeoutError('no such line; the tool printed:\n' + '\n'.join(self.output))
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError('the tool ended; it printed:\n' + '\n'.join(
                    self.output + [self._buffer.decode(errors='replace')]))
            self._buffer += chunk

    def control(self, line, answer):
        '''Sends one control and waits for the line that starts with `answer`.'''
        self.process.stdin.write(line.encode() + b'\n')
        self.process.stdin.flush()
        return self.wait_for(lambda printed: printed.startswith(answer))

    def kelo(self, *arguments):
        '''kelo in a shell where the line was pasted.'''
        script = self.kelo_line + '\nkelo "$@"'
        return subprocess.run(['bash', '-c', script, 'bash', *arguments],
                              capture_output=True, text=True, timeout=30)

    def processes(self):
        '''Every process the tool started: its children, and whatever runs on its folder.'''
        marker = str(self.folder).encode()
        found = set()
        for entry in Path('/proc').iterdir():
            if not entry.name.isdigit():
                continue
            try:
                parent = int((entry / 'stat').read_text().rsplit(')', 1)[1].split()[1])
                text = (entry / 'cmdline').read_bytes() + (entry / 'environ').read_bytes()
            except (OSError, IndexError, ValueError):
                continue
            if parent == self.process.pid or marker in text:
                found.add(int(entry.name))
        found.discard(self.process.pid)
        return found

    def close(self):
        self._selector.close()
        stop_child(self.process, timeout=30.0)
        self.process.stdin.close()
        self.process.stdout.close()


@pytest.fixture
def laptop():
    tool = Tool()
    try:
        yield tool
    finally:
        tool.close()


def test_the_controls_move_what_the_platform_reads(laptop):
    def read():
        lines = run_probe(laptop.env, 'lid', 'power', 'heat', 'has-lid', 'external-display')
        return {line['command']: line['value'] for line in lines}

    fresh = read()
    assert (fresh['has-lid'], fresh['lid'], fresh['external-display']) == (True, False, False)
    assert (fresh['power']['percent'], fresh['power']['on_charger'], fresh['heat']) == (80, False, 1)
    assert 5 < fresh['power']['draw'] < 10

    laptop.control('close', 'The lid is closed')
    laptop.control('battery 30', 'The battery is at 30%')
    laptop.control('plug', 'The charger is plugged in')
    laptop.control('heat 97', 'The CPU is at 97')
    changed = read()
    assert changed['lid'] is True
    assert (changed['power']['percent'], changed['power']['on_charger'],
            changed['power']['charging'], changed['power']['draw']) == (30, True, True, 0)
    assert changed['heat'] == 3

    # kelo-app, reading the same laptop all along, sees the new values too.
    def app_battery():
        status = laptop.kelo('status', '--json')
        return json.loads(status.stdout).get('battery', {}) if status.returncode == 0 else {}

    assert wait_until(lambda: app_battery().get('percent') == 30, timeout=15, interval=0.5)
    battery = app_battery()
    assert battery['on_power'] and battery['charging'], battery

    laptop.control('heat 88', 'The CPU is at 88')
    laptop.control('unplug', 'The charger is unplugged')
    laptop.control('open', 'The lid is open')
    reopened = read()
    assert (reopened['lid'], reopened['heat'], reopened['power']['on_charger']) == (False, 2, False)
    # The fans of a hot machine draw more than the cool one did.
    assert reopened['power']['draw'] > fresh['power']['draw']

    assert laptop.control('battery 150', 'Usage:') == 'Usage: battery <percent>, 0 to 100.'


def test_kelo_keeps_the_simulated_laptop_awake_and_quits_cleanly(laptop):
    status = laptop.kelo('status', '--json')
    assert status.returncode == 0, status.stderr
    assert '"has_lid": true' in status.stdout and '"percent": 80' in status.stdout
    assert laptop.kelo('status').stdout.startswith('Close the lid: it')

    held = laptop.kelo('hold', '30', 'Simulated', 'build')
    assert held.returncode == 0, held.stderr
    laptop.control('close', 'The lid is closed')

    system_bus = dbus.bus.BusConnection(laptop.env['DBUS_SYSTEM_BUS_ADDRESS'])
    try:
        profiles = system_bus.get_object(POWER_PROFILES[0], POWER_PROFILES[1])

        def profile():
            return str(profiles.Get(POWER_PROFILES[2], 'ActiveProfile',
                                    dbus_interface=dbus.PROPERTIES_IFACE))

        assert wait_until(lambda: profile() == 'power-saver', timeout=15), profile()
    finally:
        system_bus.close()
    assert 'Close the lid: it keeps working' in laptop.kelo('status').stdout
    laptop.wait_for(lambda line: line == '» power profile balanced → power-saver')
    # The tray, as the simulated panel shows it, says the same.
    laptop.control('menu', "Kelo's menu")
    laptop.wait_for(lambda line: line.startswith('  (Close the lid: it keeps working)  <head>'))

    started = laptop.processes()
    assert len(started) >= 11  # kelo-app, 7 services, 2 buses, the X server
    laptop.control('quit', 'Stopping Kelo')
    # kelo-app put the profile back while the services were still there to hear it.
    laptop.wait_for(lambda line: line == '» power profile power-saver → balanced')
    assert laptop.process.wait(30) == 0
    assert not [pid for pid in started if _pid_alive(pid)]
    assert not laptop.processes()
    assert not laptop.folder.exists()


def test_quit_from_the_tray_menu_ends_the_simulation(laptop):
    started = laptop.processes()
    assert laptop.control('click Quit Kelo', 'Clicked') == 'Clicked "Quit Kelo".'
    laptop.wait_for(lambda line: line.startswith('kelo-app ended (status 0)'))
    assert laptop.process.wait(30) == 0
    assert not [pid for pid in started if _pid_alive(pid)]


def test_kelo_doctor_sees_what_kelo_install_did(laptop):
    def watchdog_line():
        doctor = laptop.kelo('doctor')
        return next(line for line in doctor.stdout.splitlines() if line.startswith('Watchdog:'))

    def is_enabled():
        answer = subprocess.run(['systemctl', '--user', 'is-enabled', 'kelo-watchdog.timer'],
                                env=laptop.env, capture_output=True, text=True, timeout=30)
        return answer.stdout, answer.returncode

    installed = laptop.kelo('install')
    assert (installed.returncode, installed.stdout) == (0, 'Watchdog installed.\n'), installed.stderr
    assert watchdog_line() == 'Watchdog: installed'
    assert is_enabled() == ('enabled\n', 0)

    # The user turns the timer off behind Kelo's back: systemctl says so, and so does the doctor.
    subprocess.run(['systemctl', '--user', 'disable', '--now', 'kelo-watchdog.timer'],
                   env=laptop.env, check=True, capture_output=True, timeout=30)
    assert is_enabled() == ('disabled\n', 1)
    assert watchdog_line() == 'Watchdog: NOT installed (run `kelo install`)'

    assert laptop.kelo('install').returncode == 0
    assert watchdog_line() == 'Watchdog: installed'


def test_the_kelo_line_leaves_the_shell_alone_and_a_fake_agent_keeps_it_awake(laptop):
    pasted = subprocess.run(['bash', '-c', laptop.kelo_line + '\nprintf "%s\\n%s" "$HOME" "$PATH"'],
                            capture_output=True, text=True, check=True).stdout
    assert pasted.split('\n') == [os.environ['HOME'], os.environ['PATH']]

    def claude():
        result = laptop.kelo('status', '--json')
        assert result.returncode == 0, result.stderr
        agents = [agent for agent in json.loads(result.stdout)['watching']
                  if agent['name'] == 'Claude Code']
        return agents[0] if agents else None

    laptop.control('agent claude', 'A fake claude agent works')
    assert wait_until(lambda: (claude() or {}).get('working'), timeout=20), claude()
    laptop.control('agent claude', 'The fake claude agent stopped.')
    # One look per try: the agent may be gone between two looks.
    assert wait_until(lambda: not (claude() or {}).get('working'), timeout=40)

