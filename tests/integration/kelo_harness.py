'''The integration-test harness: private D-Bus buses, python-dbusmock services, fake sysfs
trees, recording stand-ins for programs, and a line-by-line driver for the platform probe.

Everything started here is tracked and stopped by the fixtures in conftest.py, also when a
test fails, so a test run leaves no process behind.
'''

import contextlib
import json
import os
import selectors
import signal
import subprocess
import time
from pathlib import Path

import dbus

PYTHON = '/usr/bin/python3'
HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get('KELO_SOURCE_DIR', HERE.parent.parent))
BUILD_DIR = Path(os.environ.get('KELO_BUILD_DIR', SOURCE_DIR / 'build'))
TEMPLATES = HERE / 'templates'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'

# Variables of the developer's own session that would change what the programs do.
SESSION_VARIABLES = ('DBUS_SYSTEM_BUS_ADDRESS', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_CURRENT_DESKTOP',
                     'KDE_SESSION_VERSION', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR',
                     'KELO_SYSFS_ROOT', 'DISPLAY', 'WAYLAND_DISPLAY', 'CODEX_HOME')

# Every process we started that is not a plain child (the forked bus daemons), by pid.
_daemon_pids = set()
# Every child process we started.
_children = set()


def binary(name):
    '''A program of the build, e.g. binary("kelo-platform-probe").'''
    return BUILD_DIR / 'bin' / name


def _pid_alive(pid):
    try:
        with open(f'/proc/{pid}/stat') as stat:
            state = stat.read().rsplit(')', 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != 'Z'


def _kill_pid(pid, timeout=5.0):
    '''Ends a process that is not our child: SIGTERM, then SIGKILL.'''
    for sig, wait in ((signal.SIGTERM, timeout), (signal.SIGKILL, timeout)):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            if not _pid_alive(pid):
                return
            time.sleep(0.02)


def stop_child(process, timeout=5.0):
    '''Ends a child process: SIGTERM, then SIGKILL, and reaps it.'''
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    _children.discard(process)


# Popen options added to every process started here. The simulated laptop starts its services
# in sessions of their own, so that Ctrl-C at its prompt reaches only the tool, which then
# stops Kelo before the services Kelo puts things back through.
spawn_options = {}


def spawn(arguments, **kwargs):
    '''subprocess.Popen, tracked so that the session cleans up whatever a test left.'''
    process = subprocess.Popen(arguments, **{**spawn_options, **kwargs})
    _children.add(process)
    return process


def stop_everything():
    '''Last resort at the end of the session.'''
    for process in list(_children):
        stop_child(process)
    for pid in list(_daemon_pids):
        _kill_pid(pid)
        _daemon_pids.discard(pid)


class BusDaemon:
    '''One private dbus-daemon listening on a socket in `folder`.'''

    def __init__(self, folder):
        folder.mkdir(parents=True, exist_ok=True)
        self.socket = folder / 'bus'
        output = subprocess.run(
            ['dbus-daemon', '--session', '--fork', '--nopidfile', '--print-address=1',
             '--print-pid=1', f'--address=unix:path={self.socket}'],
            check=True, capture_output=True, text=True, timeout=30).stdout.split('\n')
        self.address = output[0].strip()
        self.pid = int(output[1])
        _daemon_pids.add(self.pid)
        self._connection = None

    def connection(self):
        '''A dbus-python connection for the test's own calls.'''
        if self._connection is None:
            self._connection = dbus.bus.BusConnection(self.address)
        return self._connection

    def stop(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        _kill_pid(self.pid)
        _daemon_pids.discard(self.pid)


class Xvfb:
    '''A private X server on a free display, for programs that need a desktop toolkit.'''

    def __init__(self, size='640x480'):
        read_end, write_end = os.pipe()
        try:
            self.process = spawn(['Xvfb', '-displayfd', str(write_end), '-nolisten', 'tcp',
                                  '-screen', '0', f'{size}x24'],
                                 pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()
        if not number:
            stop_child(self.process)
            raise RuntimeError('Xvfb did not announce its display')
        self.display = f':{number}'

    def env(self):
        return {'DISPLAY': self.display}

    def stop(self):
        stop_child(self.process)


class Buses:
    '''Two private buses: one plays the system bus, one the session bus.'''

    def __init__(self, folder):
        self.system = BusDaemon(folder / 'system-bus')
        try:
            self.session = BusDaemon(folder / 'session-bus')
        except Exception:
            self.system.stop()
            raise

    def env(self):
        # Both, always: without a session address GLib would start a bus of its own that
        # outlives the test.
        return {'DBUS_SYSTEM_BUS_ADDRESS': self.system.address,
                'DBUS_SESSION_BUS_ADDRESS': self.session.address}

    def bus(self, system):
        return self.system if system else self.session

    def stop(self):
        self.session.stop()
        self.system.stop()


class Mock:
    '''One python-dbusmock process serving `name` with its main object at `path`.'''

    def __init__(self, buses, arguments, name, path, system, log_path):
        self.name = name
        self.path = path
        self.system = system
        self.log_path = log_path
        self._bus = buses.bus(system)
        env = dict(os.environ, **buses.env())
        with open(log_path, 'wb') as log:
            self.process = spawn([PYTHON, '-m', 'dbusmock', *arguments], env=env,
                                 stdout=log, stderr=subprocess.STDOUT)
        try:
            self._wait_for_name()
        except Exception:
            self.stop()
            raise

    def _wait_for_name(self, timeout=15.0):
        connection = self._bus.connection()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f'dbusmock for {self.name} ended early:\n'
                                   + Path(self.log_path).read_text(errors='replace'))
            if connection.name_has_owner(self.name):
                return
            time.sleep(0.05)
        raise TimeoutError(f'{self.name} did not appear on the bus')

    def object(self, path=None):
        return self._bus.connection().get_object(self.name, path or self.path)

    def interface(self, interface, path=None):
        return dbus.Interface(self.object(path), dbus_interface=interface)

    @property
    def control(self):
        '''The mock's own interface: AddMethod, AddProperties, UpdateProperties, GetCalls...'''
        return self.interface(MOCK_IFACE)

    def calls(self, method):
        '''The argument lists of every call of `method` so far, oldest first.'''
        return [list(args) for _, args in self.control.GetMethodCalls(method)]

    def reads(self, interface, name):
        '''How often the property `name` of `interface` was read so far: the mock logs every
        Get, but its call list keeps none.'''
        wanted = f'Get {self.path} {interface}.{name}'
        return sum(1 for line in Path(self.log_path).read_text().splitlines()
                   if line.split(' ', 1)[-1] == wanted)

    def get(self, interface, name):
        return self.interface(dbus.PROPERTIES_IFACE).Get(interface, name)

    def update(self, interface, properties):
        self.control.UpdateProperties(interface, properties)

    def stop(self):
        stop_child(self.process)


LOGIND = ('org.freedesktop.login1', '/org/freedesktop/login1', 'org.freedesktop.login1.Manager')
POWER_PROFILES = ('org.freedesktop.UPower.PowerProfiles', '/org/freedesktop/UPower/PowerProfiles',
                  'org.freedesktop.UPower.PowerProfiles')
POWER_PROFILES_LEGACY = ('net.hadess.PowerProfiles', '/net/hadess/PowerProfiles',
                         'net.hadess.PowerProfiles')
SESSION_MANAGER = ('org.gnome.SessionManager', '/org/gnome/SessionManager',
                   'org.gnome.SessionManager')
POWER_MANAGEMENT = ('org.freedesktop.PowerManagement', '/org/freedesktop/PowerManagement/Inhibit',
                    'org.freedesktop.PowerManagement.Inhibit')
MUTTER = ('org.gnome.Mutter.DisplayConfig', '/org/gnome/Mutter/DisplayConfig',
          'org.gnome.Mutter.DisplayConfig')
NOTIFICATIONS = ('org.freedesktop.Notifications', '/org/freedesktop/Notifications',
                 'org.freedesktop.Notifications')
SYSTEMD = ('org.freedesktop.systemd1', '/org/freedesktop/systemd1',
           'org.freedesktop.systemd1.Manager')


class Services:
    '''Starts dbusmock services on the private buses and stops them all at the end.'''

    def __init__(self, buses, folder):
        self.buses = buses
        self.folder = folder
        self.folder.mkdir(parents=True, exist_ok=True)
        self.mocks = []

    def _start(self, arguments, name, path, system):
        log = self.folder / f'{name}-{len(self.mocks)}.log'
        mock = Mock(self.buses, arguments, name, path, system, log)
        self.mocks.append(mock)
        return mock

    def plain(self, address, system, methods=(), properties=None):
        '''A bare object with the given methods [(name, in, out, code)] and properties.'''
        name, path, interface = address
        mock = self._start(['--system' if system else '--session', name, path, interface],
                           name, path, system)
        if methods:
            mock.control.AddMethods(interface, list(methods))
        if properties:
            mock.control.AddProperties(interface, dbus.Dictionary(properties, signature='sv'))
        return mock

    def template(self, template, address, system, parameters=None):
        name, path, _ = address
        arguments = ['--system' if system else '--session', '-t', str(template)]
        if parameters:
            arguments += ['-p', json.dumps(parameters)]
        return self._start(arguments, name, path, system)

    def logind(self, lid_closed=False, docked=False, handle_lid_switch='suspend',
               handle_lid_switch_external_power='suspend', template='logind'):
        '''systemd-logind: Inhibit with a real descriptor, ListInhibitors, Suspend, and the
        lid properties; `template` may name a variant of dbusmock's logind template.'''
        mock = self.template(template, LOGIND, system=True)
        mock.control.AddProperties(LOGIND[2], dbus.Dictionary({
            'LidClosed': dbus.Boolean(lid_closed),
            'Docked': dbus.Boolean(docked),
            'HandleLidSwitch': dbus.String(handle_lid_switch),
            'HandleLidSwitchExternalPower': dbus.String(handle_lid_switch_external_power),
        }, signature='sv'))
        return mock

    def inhibitors(self, logind):
        return [tuple(str(field) if isinstance(field, str) else int(field) for field in item)
                for item in logind.interface(LOGIND[2]).ListInhibitors()]

    def power_profiles(self, active='balanced', legacy_only=False):
        '''power-profiles-daemon; by default under both names, sharing one property set.'''
        if legacy_only:
            return self.template('power_profiles_daemon', POWER_PROFILES_LEGACY, system=True,
                                 parameters={'ActiveProfile': active})
        return self.template(TEMPLATES / 'kelo_power_profiles.py', POWER_PROFILES, system=True,
                             parameters={'ActiveProfile': active})

    def session_manager(self, cookie=42):
        return self.plain(SESSION_MANAGER, system=False, methods=[
            ('Inhibit', 'susu', 'u', f'ret = dbus.UInt32({cookie})'),
            ('Uninhibit', 'u', '', ''),
        ])

    def power_management(self, cookie=7):
        return self.plain(POWER_MANAGEMENT, system=False, methods=[
            ('Inhibit', 'ss', 'u', f'ret = dbus.UInt32({cookie})'),
            ('UnInhibit', 'u', '', ''),
        ])

    def mutter(self, power_save_mode=0):
        return self.plain(MUTTER, system=False,
                          properties={'PowerSaveMode': dbus.Int32(power_save_mode)})

    def notifications(self):
        return self.template('notification_daemon', NOTIFICATIONS, system=False)

    def systemd_user(self):
        '''The user's systemd manager, with SetUnitProperties (missing from the template).'''
        mock = self.template('systemd', SYSTEMD, system=False)
        mock.control.AddMethod(SYSTEMD[2], 'SetUnitProperties', 'sba(sv)', '', '')
        return mock

    def stop(self):
        for mock in reversed(self.mocks):
            mock.stop()
        self.mocks.clear()


class FakeSysfs:
    '''A fake /sys under `root` (point KELO_SYSFS_ROOT at it).'''

    def __init__(self, root):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)

    def write(self, relative, text):
        path = self.root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(str(text))
        return path

    def remove(self, relative):
        path = self.root / relative
        if path.is_dir():
            for child in sorted(path.rglob('*'), reverse=True):
                child.rmdir() if child.is_dir() else child.unlink()
            path.rmdir()
        elif path.exists():
            path.unlink()

    def supply(self, name, **files):
        for file, text in files.items():
            self.write(f'class/power_supply/{name}/{file}', f'{text}\n')

    def battery(self, name='BAT0', status='Discharging', energy_full=50_000_000,
                energy_now=25_000_000, **files):
        self.supply(name, type='Battery', status=status, energy_full=energy_full,
                    energy_now=energy_now, **files)

    def charger(self, name='AC', online=True, kind='Mains'):
        self.supply(name, type=kind, online=1 if online else 0)

    def thermal_zone(self, number, millidegrees, critical=None):
        zone = f'class/thermal/thermal_zone{number}'
        self.write(f'{zone}/temp', f'{millidegrees}\n')
        if critical is not None:
            self.write(f'{zone}/trip_point_0_type', 'critical\n')
            self.write(f'{zone}/trip_point_0_temp', f'{critical}\n')

    def connector(self, name, status):
        self.write(f'class/drm/{name}/status', f'{status}\n')

    def chassis(self, chassis_type):
        self.write('class/dmi/id/chassis_type', f'{chassis_type}\n')


_SYSTEMCTL = r'''
import json, os, sys
from pathlib import Path

with open(LOG, 'a') as log:
    log.write(json.dumps(sys.argv[1:]) + '\n')
words = [word for word in sys.argv[1:] if not word.startswith('-')]
quiet = '--quiet' in sys.argv or '-q' in sys.argv
config = os.environ.get('XDG_CONFIG_HOME') or os.path.join(os.environ['HOME'], '.config')
folder = Path(config) / 'systemd' / 'user'
verb, units = (words[0], words[1:]) if words else ('', [])


def wanted_by(unit):
    section, targets = '', []
    for line in (folder / unit).read_text().splitlines():
        line = line.strip()
        if line.startswith('['):
            section = line
        elif section == '[Install]' and line.startswith(('WantedBy=', 'RequiredBy=')):
            kind = 'wants' if line.startswith('WantedBy=') else 'requires'
            targets += [f'{target}.{kind}' for target in line.split('=', 1)[1].split()]
    return targets


def state(unit):
    path = folder / unit
    if path.is_symlink() and os.readlink(path) == '/dev/null':
        return 'masked'
    targets = wanted_by(unit)
    if not targets:
        return 'static'
    return 'enabled' if any((folder / target / unit).is_symlink() for target in targets) \
        else 'disabled'


if verb in ('is-enabled', 'enable', 'disable') and not units:
    sys.exit('Too few arguments.')
if verb == 'is-enabled':
    any_enabled = False
    for unit in units:
        if not (folder / unit).exists() and not (folder / unit).is_symlink():
            sys.exit(f'Failed to get unit file state for {unit}: No such file or directory')
        word = state(unit)
        any_enabled = any_enabled or word in ('enabled', 'static')
        if not quiet:
            print(word)
    sys.exit(0 if any_enabled else 1)
if verb == 'enable':
    for unit in units:
        if not (folder / unit).exists():
            sys.exit(f'Failed to enable unit, unit {unit} does not exist.')
        for target in wanted_by(unit):
            link = folder / target / unit
            if not link.is_symlink():
                link.parent.mkdir(parents=True, exist_ok=True)
                link.symlink_to(folder / unit)
                print(f'Created symlink {link} \u2192 {folder / unit}.', file=sys.stderr)
if verb == 'disable':
    for unit in units:
        for link in folder.glob(f'*/{unit}'):
            if link.is_symlink():
                link.unlink()
                print(f'Removed "{link}".', file=sys.stderr)
'''


class RecordingPrograms:
    '''Stand-ins for programs, first on PATH, that record each call's arguments.'''

    def __init__(self, folder):
        self.bin = Path(folder)
        self.bin.mkdir(parents=True, exist_ok=True)

    def add(self, name, exit_status=0, stdout=''):
        log = self.bin / f'{name}.calls'
        script = self.bin / name
        script.write_text(
            f'#!{PYTHON}\n'
            'import json, sys\n'
            f'with open({str(log)!r}, "a") as log:\n'
            '    log.write(json.dumps(sys.argv[1:]) + "\\n")\n'
            f'sys.stdout.write({stdout!r})\n'
            f'sys.exit({int(exit_status)})\n')
        script.chmod(0o755)
        return script

    def systemctl(self):
        '''A recording systemctl that also keeps the user's unit files as systemctl does:
        `enable` and `disable` make and remove the [Install] links, `is-enabled` answers from
        them with systemd 252's words and exit status, and every other verb succeeds.'''
        log = self.bin / 'systemctl.calls'
        script = self.bin / 'systemctl'
        script.write_text(f'#!{PYTHON}\nLOG = {str(log)!r}\n' + _SYSTEMCTL)
        script.chmod(0o755)
        return script

    def calls(self, name):
        log = self.bin / f'{name}.calls'
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines() if line]


class Probe:
    '''kelo-platform-probe on one platform handle, driven one command at a time.'''

    def __init__(self, env, *options):
        self.process = spawn([str(binary('kelo-platform-probe')), *map(str, options)],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self._buffer = b''
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ)

    def __call__(self, command, argument=None, timeout=20.0):
        line = command if argument is None else f'{command} {argument}'
        self.process.stdin.write(line.encode() + b'\n')
        self.process.stdin.flush()
        return self._read_line(timeout)

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b'\n' not in self._buffer:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self._selector.select(remaining):
                raise TimeoutError('the probe did not answer')
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError('the probe ended: '
                                   + self.process.stderr.read().decode(errors='replace'))
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b'\n', 1)
        return json.loads(line)

    def value(self, command, argument=None):
        return self(command, argument)['value']

    def close(self):
        '''Ends the probe as a program ends: its descriptors close with it.'''
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        self._selector.close()
        stop_child(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


def run_probe(env, *arguments, timeout=30):
    '''Runs the probe once with commands as arguments; returns its JSON lines.'''
    result = subprocess.run([str(binary('kelo-platform-probe')), *map(str, arguments)], env=env,
                            capture_output=True, text=True, timeout=timeout)
    return [json.loads(line) for line in result.stdout.splitlines() if line]


def wait_until(condition, timeout=5.0, interval=0.02):
    '''Polls `condition` until it holds; returns its last value.'''
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def kelo_environment(buses, home, runtime, sysfs_root, stand_ins):
    '''The environment Kelo's programs run in: this process's own without the variables of a
    desktop session, with the private buses, a private home and runtime folder, the fake sysfs
    tree and the stand-ins first on PATH.'''
    env = {key: value for key, value in os.environ.items() if key not in SESSION_VARIABLES}
    env.update(buses.env())
    env.update({
        'HOME': str(home),
        'XDG_CONFIG_HOME': str(home / '.config'),
        'XDG_RUNTIME_DIR': str(runtime),
        'KELO_SYSFS_ROOT': str(sysfs_root),
        'PATH': f'{stand_ins}:{env.get("PATH", "/usr/bin:/bin")}',
        'NO_AT_BRIDGE': '1',
    })
    return env


@contextlib.contextmanager
def simulated_laptop(root):
    '''For the measuring tools: private buses with a mock logind, a laptop on battery in a fake
    sysfs tree, a private X display with a tray host on the session bus (as a desktop's panel
    serves tray icons), a recording systemctl and a home folder under `root`. Yields the
    environment kelo-app runs in; everything started is stopped at the end.'''
    try:
        buses = Buses(root / 'buses')
        tray_host = spawn([PYTHON, str(SOURCE_DIR / 'tools' / 'tray_host.py'), 'serve'],
                          env={**buses.env(), 'PATH': '/usr/bin:/bin'},
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session = buses.session.connection()
        if not wait_until(lambda: session.name_has_owner('org.kde.StatusNotifierWatcher'),
                          timeout=15):
            raise RuntimeError('the tray host did not start')
        services = Services(buses, root / 'mocks')
        sysfs = FakeSysfs(root / 'sys')
        sysfs.chassis(10)
        sysfs.battery()
        sysfs.charger(online=False)
        services.logind()
        display = Xvfb()
        programs = RecordingPrograms(root / 'bin')
        programs.add('systemctl')
        home = root / 'home'
        (home / '.config').mkdir(parents=True)
        env = kelo_environment(buses, home, root, sysfs.root, programs.bin)
        env.update(display.env())
        yield env
    finally:
        stop_everything()


class KeloApp:
    '''The real kelo-app, started in `env` (which needs DISPLAY and the buses). Its Kelo folder
    is the one under the environment's XDG_CONFIG_HOME.'''

    def __init__(self, env, *arguments):
        self.env = env
        self.folder = Path(env['XDG_CONFIG_HOME']) / 'kelo'
        self.process = spawn([str(binary('kelo-app')), *arguments], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_until_serving(self, timeout=30.0):
        '''Waits for the first heartbeat of this process, written by the first tick.'''
        def beating():
            if self.process.poll() is not None:
                raise RuntimeError(f'kelo-app ended with {self.process.returncode}: '
                                   + self.process.stderr.read())
            try:
                return (self.folder / 'alive').read_text().split()[1] == str(self.process.pid)
            except (FileNotFoundError, IndexError):
                return False
        if not wait_until(beating, timeout):
            raise TimeoutError('kelo-app did not start ticking')
        return self

    def kelo(self, *arguments, timeout=30):
        '''Runs build/bin/kelo against this app.'''
        return subprocess.run([str(binary('kelo')), *arguments], env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def request(self, command, arguments=None, request_id=None, timeout=10.0):
        '''Writes a request file as the command-line tool does and waits for its reply.'''
        request_id = request_id or f'test{time.monotonic_ns()}'
        requests = self.folder / 'requests'
        requests.mkdir(mode=0o700, exist_ok=True)
        body = {'cmd': command}
        if arguments is not None:
            body['args'] = arguments
        temp = requests / f'{request_id}.tmp'
        temp.write_text(json.dumps(body))
        temp.rename(requests / f'{request_id}.json')
        reply = self.folder / 'replies' / f'{request_id}.json'
        if not wait_until(reply.exists, timeout):
            raise TimeoutError(f'no reply to {command}')
        answer = json.loads(reply.read_text())
        reply.unlink()
        return answer

    def wait(self, timeout=15.0):
        '''Waits for the process to end by itself; returns its exit status.'''
        return self.process.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=15.0):
        '''Sends `sig` and waits for the end; returns the exit status.'''
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        finally:
            stop_child(self.process)

    def close(self):
        stop_child(self.process)
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
