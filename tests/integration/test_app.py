'''The real kelo-app: its single-instance lock, its engine loop serving the request folder, its
notices on the desktop, and putting everything back when it is told to stop.'''

import json
import os
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from kelo_harness import LOGIND, _kill_pid, binary, spawn, wait_until


def laptop(sysfs):
    sysfs.chassis(10)
    sysfs.battery()
    sysfs.charger(online=False)


@pytest.fixture
def machine(services, sysfs):
    '''A laptop with logind, power profiles and a notification service.'''
    laptop(sysfs)
    return {'logind': services.logind(), 'profiles': services.power_profiles(),
            'notifications': services.notifications()}


def app_env_folder(app_env):
    return Path(app_env['XDG_CONFIG_HOME']) / 'kelo'


def write_config(app_env, settings):
    folder = app_env_folder(app_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'config.json').write_text(json.dumps(settings))


def process_state(pid):
    with open(f'/proc/{pid}/stat') as stat:
        return stat.read().rsplit(')', 1)[1].split()[0]


def test_a_second_instance_ends_at_once_and_leaves_the_first_alone(machine, kelo_app):
    first = kelo_app().wait_until_serving()
    second = kelo_app()
    assert second.wait(15) == 0
    assert second.process.stdout.read() == '' and second.process.stderr.read() == ''
    assert first.process.poll() is None
    assert first.kelo('status').returncode == 0


def test_the_watchdog_run_sees_the_app_alive_and_leaves_its_lock_alone(machine, kelo_app,
                                                                       app_env):
    app = kelo_app().wait_until_serving()
    lock = app.folder / 'app.lock'
    before = lock.stat()
    watchdog = subprocess.run([str(binary('kelo-app')), 'watchdog'], env=app_env,
                              capture_output=True, text=True, timeout=30)
    assert (watchdog.returncode, watchdog.stdout) == (0, 'alive\n')
    after = lock.stat()
    assert (after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size) == (
        before.st_mtime_ns, 0)
    assert app.process.poll() is None


def every_path(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob('*'))


@pytest.mark.parametrize('arguments, status, stdout, stderr', [
    (['--help'], 0, 'kelo-app 1.0.0\nkelo-app: the Kelo tray program', ''),
    (['-V'], 0, 'kelo-app 1.0.0\n', ''),
    (['--version'], 0, 'kelo-app 1.0.0\n', ''),
    (['--some', 'thing'], 2, '', 'kelo-app: unknown argument "--some"\n'
                                 'usage: kelo-app [watchdog | --help | --version]\n'),
    (['watchdog', 'now'], 2, '', 'kelo-app: unknown argument "now"\n'
                                 'usage: kelo-app [watchdog | --help | --version]\n'),
], ids=['--help', '-V', '--version', 'unknown word', 'word after watchdog'])
def test_help_version_and_unknown_arguments_are_answered_before_anything_starts(
        machine, app_env, programs, home, arguments, status, stdout, stderr):
    before = every_path(home)
    result = subprocess.run([str(binary('kelo-app')), *arguments], env=app_env,
                            capture_output=True, text=True, timeout=15)
    assert result.returncode == status, result.stderr
    assert result.stdout.startswith(stdout) and (stdout or result.stdout == '')
    assert result.stderr == stderr
    # No Kelo folder, no watchdog units, no systemctl.
    assert every_path(home) == before
    assert programs.calls('systemctl') == []


def symbolic_link(lock):
    elsewhere = lock.parent.parent / 'elsewhere.lock'
    lock.symlink_to(elsewhere)
    return 'it is a symbolic link'


def immutable_file(lock):
    lock.touch()
    if subprocess.run(['chattr', '+i', str(lock)], capture_output=True).returncode != 0:
        pytest.skip('this file system keeps no immutable flag')
    return 'Operation not permitted'


@pytest.mark.parametrize('make', [
    symbolic_link,
    lambda lock: lock.mkdir() or 'it is a folder',
    lambda lock: os.mkfifo(lock) or 'it is not a regular file',
    immutable_file,
], ids=['symbolic link', 'folder', 'FIFO', 'immutable file'])
def test_a_lock_file_that_cannot_be_used_is_an_error_that_changes_nothing(
        machine, app_env, programs, home, make):
    folder = app_env_folder(app_env)
    folder.mkdir(mode=0o700)
    lock = folder / 'app.lock'
    reason = make(lock)
    before = every_path(home)
    try:
        result = subprocess.run([str(binary('kelo-app'))], env=app_env, capture_output=True,
                                text=True, timeout=15)
    finally:
        if lock.is_file() and not lock.is_symlink():
            subprocess.run(['chattr', '-i', str(lock)], capture_output=True)
    assert (result.returncode, result.stdout) == (1, '')
    assert result.stderr == f"kelo-app: can't take the single-instance lock {lock}: {reason}\n"
    # Nothing followed the link, nothing was written, the watchdog was left alone.
    assert every_path(home) == before
    assert programs.calls('systemctl') == []


def mapped_libraries(pid):
    return {Path(line.split()[-1]).name.split('.so')[0]
            for line in Path(f'/proc/{pid}/maps').read_text().splitlines()
            if '.so' in line.split()[-1]}


def test_neither_run_loads_a_desktop_toolkit_and_the_tray_no_network_or_phone_libraries(
        machine, kelo_app, app_env):
    # The dynamic loader names every library it loads.
    watchdog = subprocess.run([str(binary('kelo-app')), 'watchdog'],
                              env={**app_env, 'LD_DEBUG': 'files'}, capture_output=True,
                              text=True, timeout=30)
    assert watchdog.returncode == 0
    loaded = {line.split('file=')[1].split()[0].split('.so')[0]
              for line in watchdog.stderr.splitlines() if 'file=' in line}
    assert 'libsystemd' in loaded
    assert not {name for name in loaded
                if name.startswith(('libgtk', 'libgdk', 'libcurl', 'libcrypto', 'libqrencode'))}

    # The tray speaks to the tray host over the session bus itself: no toolkit, no X library,
    # no GL. libcurl and its TLS stack wait until an alert or the phone needs them; libcrypto
    # until a message is sealed or opened, libqrencode until a pairing code is drawn.
    app = kelo_app().wait_until_serving()
    assert app.request('status')['ok'] is True
    libraries = mapped_libraries(app.process.pid)
    assert not {name for name in libraries
                if name.startswith(('libgtk', 'libgdk', 'libglib', 'libX11', 'libGL', 'libEGL'))}
    assert not libraries & {'libcurl', 'libssl', 'libgnutls', 'libnghttp2', 'libldap-2',
                            'libcrypto', 'libqrencode'}


def test_a_quit_request_is_answered_before_the_app_ends(machine, kelo_app):
    app = kelo_app().wait_until_serving()
    assert app.request('hold', {'reason': 'Nightly build'})['ok'] is True
    # From its second tick the heartbeat has a spare beside it.
    spare = app.folder / f'alive.tmp{app.process.pid}'
    assert wait_until(spare.exists)
    assert app.request('quit', request_id='bye') == {'ok': True}
    assert app.wait() == 0
    # Everything was put back: the keep-awake lock is gone and the hold marker removed.
    assert wait_until(lambda: not machine['logind'].interface(
        'org.freedesktop.login1.Manager').ListInhibitors())
    assert not (app.folder / 'hold').exists()
    # The heartbeat stays with its last line; its spare is gone.
    assert (app.folder / 'alive').read_text().split()[1] == str(app.process.pid)
    assert not spare.exists()


def test_when_the_session_bus_goes_the_app_puts_everything_back_and_ends(machine, buses,
                                                                       kelo_app):
    # The desktop session ended: the tray's bus is gone, so Kelo quits as on a signal.
    app = kelo_app().wait_until_serving()
    assert app.request('hold', {'reason': 'Nightly build'})['ok'] is True
    assert wait_until(lambda: machine['logind'].interface(
        'org.freedesktop.login1.Manager').ListInhibitors())
    buses.session.stop()
    assert app.wait() == 0
    assert wait_until(lambda: not machine['logind'].interface(
        'org.freedesktop.login1.Manager').ListInhibitors())
    assert not (app.folder / 'hold').exists()


@pytest.mark.parametrize('sig', [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_a_signal_puts_the_paused_app_back_and_ends_with_status_0(services, sysfs, kelo_app,
                                                                   app_env, tmp_path, sig):
    laptop(sysfs)
    logind = services.logind(lid_closed=True)
    profiles = services.power_profiles()
    # kelo-app scans the whole machine: "Full Speed" leaves every other app alone (and the power
    # profile as it is), and the app to pause has a name no real program has.
    write_config(app_env, {'mode': 'on', 'preset': 'speed', 'appRules': {'kelochatter': 'pause'}})
    chatter_path = tmp_path / 'kelochatter'
    shutil.copy(shutil.which('sleep'), chatter_path)
    chatter = spawn([str(chatter_path), '300'])
    try:
        app = kelo_app().wait_until_serving()
        assert wait_until(lambda: process_state(chatter.pid) == 'T', timeout=20)
        assert (app.folder / 'touched.json').exists()

        assert app.stop(sig) == 0
        assert process_state(chatter.pid) in ('S', 'R')
        assert profiles.get('org.freedesktop.UPower.PowerProfiles', 'ActiveProfile') == 'balanced'
        assert not (app.folder / 'touched.json').exists()
        assert not (app.folder / 'restore.json').exists()
        assert wait_until(lambda: not logind.interface(
            'org.freedesktop.login1.Manager').ListInhibitors())
    finally:
        _kill_pid(chatter.pid)
        chatter.wait()


def test_the_start_notices_arrive_in_order_as_notifications(machine, kelo_app, app_env):
    folder = app_env_folder(app_env)
    folder.mkdir(parents=True)
    (folder / 'config.json').write_text('{"batteryFloor": ')
    (folder / 'safety.json').write_text('{"heat_guard": true, "battery_floor": 40}')
    app = kelo_app().wait_until_serving()
    notify = machine['notifications']
    assert wait_until(lambda: len(notify.calls('Notify')) >= 2, timeout=10)
    calls = notify.calls('Notify')
    assert [call[3] for call in calls] == ["Settings file couldn't be read",
                                           'Settings file change ignored']
    assert all(call[0] == 'Kelo' and call[2] == str(folder / 'icon.png') for call in calls)
    assert (folder / 'icon.png').read_bytes().startswith(b'\x89PNG\r\n\x1a\n')
    assert app.kelo('status').returncode == 0


def test_without_a_session_bus_the_app_says_so_and_changes_nothing(machine, kelo_env, tmp_path):
    # No bus address and no bus socket in the runtime folder: there is no desktop session.
    empty_runtime = tmp_path / 'no-session'
    empty_runtime.mkdir(mode=0o700)
    env = {key: value for key, value in kelo_env.items() if key != 'DBUS_SESSION_BUS_ADDRESS'}
    env['XDG_RUNTIME_DIR'] = str(empty_runtime)
    result = subprocess.run([str(binary('kelo-app'))], env=env, capture_output=True, text=True,
                            timeout=30)
    assert result.returncode == 1
    assert result.stderr.startswith('kelo-app: no desktop session: the session bus cannot be '
                                    'reached'), result.stderr
    folder = app_env_folder(kelo_env)
    assert not (folder / 'alive').exists() and not (folder / 'config.json').exists()



@pytest.mark.parametrize('session, tool, off, on', [
    ({'DISPLAY': ':5', 'XDG_SESSION_TYPE': 'x11'}, 'xset',
     ['dpms', 'force', 'off'], ['dpms', 'force', 'on']),
    ({'WAYLAND_DISPLAY': 'wayland-1', 'DISPLAY': ':5', 'XDG_CURRENT_DESKTOP': 'sway'}, 'wlopm',
     ['--off', '*'], ['--on', '*']),
], ids=['x11', 'wlroots'])
def test_the_screen_goes_off_with_the_lid_on_desktops_without_mutter_or_kde(
        machine, kelo_app, app_env, programs, session, tool, off, on):
    # Without Mutter on the bus and outside KDE, the screen goes off through the session's
    # own tool while the lid is shut, and on again when it opens.
    programs.add(tool)
    write_config(app_env, {'mode': 'on', 'appRules': {
        name: 'leave' for name in ('chromium', 'chromium-browser', 'chrome')}})
    kelo_app(env=dict(app_env, **session)).wait_until_serving()
    logind = machine['logind']
    logind.update(LOGIND[2], {'LidClosed': True})
    assert wait_until(lambda: programs.calls(tool) == [off], timeout=10), programs.calls(tool)
    logind.update(LOGIND[2], {'LidClosed': False})
    assert wait_until(lambda: programs.calls(tool) == [off, on], timeout=10), programs.calls(tool)


def next_ticks(app, count):
    '''Waits for `count` more ticks and returns how many it saw: each writes the heartbeat with
    its own time, at least two seconds after the last.'''
    def written():
        return (app.folder / 'alive').read_text().split()[0]
    seen = [written()]

    def enough():
        if (now := written()) != seen[-1]:
            seen.append(now)
        return len(seen) > count
    assert wait_until(enough, timeout=2 * count + 15)
    return len(seen) - 1


def test_a_tick_asks_logind_for_the_lid_once_and_the_next_one_sees_it_closed(machine,
                                                                            kelo_app):
    logind = machine['logind']
    app = kelo_app().wait_until_serving()
    before = logind.reads(LOGIND[2], 'LidClosed')
    ticks = next_ticks(app, 6)
    # The tick under way at either end may count too; asking twice a tick would be some 10.
    assert logind.reads(LOGIND[2], 'LidClosed') - before <= ticks + 2

    logind.update(LOGIND[2], {'LidClosed': True})
    # The tick now under way may have asked before the lid closed; the one after it has not.
    next_ticks(app, 2)
    assert json.loads(app.kelo('status', '--json').stdout)['lid_closed'] is True
