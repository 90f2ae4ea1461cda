'''`kelo` against the real kelo-app: what only a real engine serving the request folder shows
(its replies, its holds and the logind lock they take, its settings file, and what it does
with request files it must not trust).'''

import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from kelo_harness import (LOGIND, MUTTER, POWER_PROFILES, _kill_pid, binary, spawn, stop_child,
                          wait_until)

LOGIND_MANAGER = 'org.freedesktop.login1.Manager'
RESCUED = ('Everything Kelo changed is back to how it was. Kelo is stopped; start it again from '
           'your apps.\n')


def laptop(sysfs):
    sysfs.chassis(10)
    sysfs.battery()
    sysfs.charger(online=False)


def write_config(env, settings):
    folder = Path(env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'config.json').write_text(json.dumps(settings))


@pytest.fixture
def logind(services, sysfs):
    laptop(sysfs)
    return services.logind()


@pytest.fixture
def app(logind, kelo_app, app_env):
    '''kelo-app on a laptop with the lid open and the mode off. Agents this machine happens to
    run are seen by the real detector; with the mode off only holds keep it awake, so the
    logind lock is the holds' alone.'''
    write_config(app_env, {'mode': 'off'})
    return kelo_app().wait_until_serving()


def status(app):
    result = app.kelo('status', '--json')
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def holds(app):
    return status(app)['holds']


def inhibitor_reasons(logind):
    '''The reasons of the logind locks Kelo holds. The mock drops a lock a moment after its
    descriptor closes, so callers poll.'''
    return [str(why) for _, who, why, *_ in logind.interface(LOGIND_MANAGER).ListInhibitors()
            if str(who) == 'Kelo']


def test_status_text_and_its_three_json_spellings_come_from_the_engine(app):
    text = app.kelo()
    assert (text.returncode, text.stderr) == (0, '')
    lines = text.stdout.splitlines()
    assert lines[0] == 'Close the lid: it sleeps · Kelo is off'
    assert lines[1].startswith('Battery 50%')

    outputs = [app.kelo(*words) for words in (['--json'], ['status', '--json'],
                                              ['--json', 'status'])]
    assert [(out.returncode, out.stderr) for out in outputs] == [(0, '')] * 3
    replies = [json.loads(out.stdout) for out in outputs]
    first = replies[0]
    assert first['ok'] is True and first['status'] == lines[0]
    assert (first['mode'], first['has_lid'], first['lid_closed'], first['platform'],
            first['keeping_awake'], first['holds']) == ('off', True, False, 'linux', False, [])
    assert first['battery']['percent'] == 50 and first['battery']['on_power'] is False
    assert all(out.stdout.startswith('{\n  "ok": true,\n') for out in outputs)
    # The apps using the CPU and the agents come from the live process table, rescanned every
    # tick; everything else is the same engine state.
    volatile = ('apps_using_cpu', 'watching')
    steady = [{key: value for key, value in reply.items() if key not in volatile}
              for reply in replies]
    assert steady[0] == steady[1] == steady[2]
    if replies[0] == replies[1] == replies[2]:
        assert outputs[0].stdout == outputs[1].stdout == outputs[2].stdout


def test_a_hold_shows_in_status_and_takes_the_logind_lock_until_release_ends_all(app, logind):
    held = app.kelo('hold', 'Nightly', 'build')
    assert held.returncode == 0, held.stderr
    first = holds(app)
    assert [(hold['reason'], hold['pid'], hold['until']) for hold in first] == [
        ('Nightly build', None, None)]
    assert held.stdout == (f'Holding (id {first[0]["id"]}). Close the lid: it keeps working · '
                           'Nightly build\n')
    assert wait_until(lambda: inhibitor_reasons(logind) == ['Nightly build'])

    timed = app.kelo('hold', '30', 'Copying', 'photos')
    assert timed.returncode == 0, timed.stderr
    both = holds(app)
    assert [hold['reason'] for hold in both] == ['Nightly build', 'Copying photos']
    assert both[1]['until'] == both[1]['created'] + 1800
    assert both[0]['id'] != both[1]['id']
    text = app.kelo('status').stdout.splitlines()
    assert text[0] == 'Close the lid: it keeps working · Copying photos'
    assert text[-2:] == [f'  hold {hold["id"]}: {hold["reason"]}' for hold in both]

    released = app.kelo('release')
    assert (released.returncode, released.stdout) == (
        0, 'Released 2 holds. Close the lid: it sleeps · Kelo is off\n')
    assert holds(app) == []
    assert wait_until(lambda: inhibitor_reasons(logind) == [])
    assert json.loads((app.folder / 'runtime.json').read_text()) == {'holds': []}
    again = app.kelo('release')
    assert (again.returncode, again.stdout) == (
        0, 'Released no holds. Close the lid: it sleeps · Kelo is off\n')


def test_run_passes_the_status_on_and_leaves_no_hold(app):
    for command, status in ((['false'], 1),
                            (['--', 'sh', '-c', 'exit 3'], 3),
                            (['sh', '-c', 'kill -TERM $$'], 128 + signal.SIGTERM)):
        result = app.kelo('run', '--', *command)
        assert (result.returncode, result.stderr) == (status, ''), command
        assert holds(app) == [], command


# The command `kelo run` starts: it watches the holds until its own is the only one left,
# writes down what it saw, and then waits to be killed.
WATCHER = r'''
import json, os, signal, subprocess, sys, time
kelo, record = sys.argv[1], sys.argv[2]
seen = []
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    reply = json.loads(subprocess.run([kelo, 'status', '--json'], capture_output=True,
                                      text=True, check=True).stdout)
    seen.append([(hold['pid'], hold['reason']) for hold in reply['holds']])
    if seen[-1] == [(os.getpid(), 'Running python3')]:
        break
with open(record + '.tmp', 'w') as out:
    json.dump({'pid': os.getpid(), 'tool': os.getppid(), 'seen': seen}, out)
os.rename(record + '.tmp', record)
signal.pause()
'''


def test_run_moves_its_hold_to_the_command_which_keeps_it_until_it_exits(app, logind, tmp_path):
    script = tmp_path / 'watcher.py'
    script.write_text(WATCHER)
    record = tmp_path / 'seen.json'
    tool = spawn([str(binary('kelo')), 'run', '--', '/usr/bin/python3', str(script),
                  str(binary('kelo')), str(record)], env=app.env, stdout=subprocess.DEVNULL,
                 stderr=subprocess.PIPE)
    try:
        assert wait_until(record.exists, timeout=30), tool.stderr.read1().decode()
        seen = json.loads(record.read_text())
        command = seen['pid']
        # From the first look on there is always a hold: the tool's own, taken before the
        # command started, until the command's own replaces it.
        assert all(seen['seen'])
        assert all(pid in (seen['tool'], command) and reason == 'Running python3'
                   for look in seen['seen'] for pid, reason in look)
        assert seen['seen'][-1] == [[command, 'Running python3']]
        assert wait_until(lambda: inhibitor_reasons(logind) == ['Running python3'])

        # The hold is the command's: it outlives the tool.
        tool.kill()
        tool.wait()
        assert [hold['pid'] for hold in holds(app)] == [command]

        # ... and ends at the next tick after the command exits.
        _kill_pid(command)
        assert wait_until(lambda: holds(app) == [], timeout=10)
        assert wait_until(lambda: inhibitor_reasons(logind) == [])
    finally:
        stop_child(tool)
        if record.exists():
            _kill_pid(json.loads(record.read_text())['pid'])


def test_holds_outlive_a_restart_of_the_app_while_their_owners_do(app, logind, kelo_app):
    owner = spawn(['sleep', '300'])
    gone = spawn(['sleep', '300'])
    try:
        for arguments in ({'reason': 'Timed', 'minutes': 30}, {'reason': 'Owned', 'pid': owner.pid},
                          {'reason': 'Orphaned', 'pid': gone.pid}):
            assert app.request('hold', arguments)['ok'] is True
        before = holds(app)
        assert app.stop() == 0
        assert wait_until(lambda: inhibitor_reasons(logind) == [])
        stop_child(gone)

        again = kelo_app().wait_until_serving()
        assert holds(again) == before[:2]
        assert wait_until(lambda: inhibitor_reasons(logind) == ['Owned'])
        stop_child(owner)
        assert wait_until(lambda: [hold['reason'] for hold in holds(again)] == ['Timed'],
                          timeout=10)
    finally:
        stop_child(owner)
        stop_child(gone)


def test_wake_at_in_both_spellings_schedules_the_same_wake(app):
    config = app.folder / 'config.json'
    scheduled = []
    for spelling in ('wake_at', 'wake-at'):
        result = app.kelo(spelling, '7:30', '--json')
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)['wakeAt'] == '07:30'
        scheduled.append(json.loads(config.read_text())['wakeAt'])
        assert app.request('panel')['wakeAt'] == '07:30'
        cancelled = app.kelo(spelling, 'off')
        assert (cancelled.returncode, cancelled.stdout) == (
            0, 'Close the lid: it sleeps · Kelo is off\n')
        assert json.loads(config.read_text())['wakeAt'] is None
    assert scheduled[0] == scheduled[1]
    # The next 07:30 UTC (the tests run in UTC), more than a minute ahead.
    now = int(time.time())
    assert scheduled[0] % 86400 == 7 * 3600 + 30 * 60
    assert now + 60 < scheduled[0] <= now + 86400 + 60


def test_login_on_and_off_do_what_the_menu_entry_does(app, home):
    entry = home / '.config' / 'autostart' / 'kelo.desktop'
    config = app.folder / 'config.json'

    on = app.kelo('login', 'on')
    assert (on.returncode, on.stdout, on.stderr) == (0, 'Kelo opens when you log in.\n', '')
    assert f'Exec="{binary("kelo-app")}"' in entry.read_text().splitlines()
    assert json.loads(config.read_text())['openAtLogin'] is True
    assert app.request('status')['ok'] is True

    off = app.kelo('login', 'off')
    assert (off.returncode, off.stdout) == (0, "Kelo no longer opens when you log in.\n")
    assert not entry.exists()
    assert json.loads(config.read_text())['openAtLogin'] is False

    for words in ((), ('maybe',), ('on', 'off')):
        wrong = app.kelo('login', *words)
        assert (wrong.returncode, wrong.stderr) == (2, 'kelo: usage: kelo login on | off\n')

    # The entry cannot be written: the login item's own error, and the setting as the menu
    # leaves it. Asked again once the way is clear, the entry is written, although the setting
    # already says on.
    entry.parent.rmdir()
    entry.parent.write_text('in the way')
    failed = app.kelo('login', 'on')
    assert failed.returncode == 2
    # The system's error text, as the login item gives it.
    assert failed.stderr in ('kelo: File exists\n', 'kelo: Not a directory\n'), failed.stderr
    assert json.loads(config.read_text())['openAtLogin'] is True
    entry.parent.unlink()
    again = app.kelo('login', 'on')
    assert (again.returncode, again.stderr) == (0, '')
    assert entry.exists()


def test_settings_round_trip_through_the_engine_and_its_file(app):
    result = app.kelo('set', 'battery-floor', '30')
    assert (result.returncode, result.stderr) == (0, '')
    assert json.loads((app.folder / 'config.json').read_text())['batteryFloor'] == 30
    assert json.loads((app.folder / 'safety.json').read_text())['battery_floor'] == 30
    settings = app.kelo('settings')
    assert settings.returncode == 0
    assert 'battery_floor = 30   [0-80]' in settings.stdout.splitlines()
    assert settings.stdout.splitlines()[-1].endswith(str(app.folder / 'config.json'))

    lower = app.kelo('set', 'battery_floor', '10')
    assert lower.returncode == 2
    assert lower.stderr.startswith('kelo: battery_floor needs to be lowered from the Kelo menu')
    assert json.loads((app.folder / 'config.json').read_text())['batteryFloor'] == 30


def hold_request(reason, **extra):
    return json.dumps({'cmd': 'hold', 'args': {'reason': reason}, **extra})


def test_request_files_it_must_not_trust_are_dropped_and_it_keeps_serving(app, tmp_path):
    # Everything is laid out in a folder beside the app's and moved in at once, so that one
    # pass of the engine sees it all.
    requests = tmp_path / 'requests'
    requests.mkdir(mode=0o700)
    now = time.time()

    outside = tmp_path / 'elsewhere.json'
    outside.write_text(hold_request('through a symlink'))
    (requests / 'huge.json').write_text(hold_request('huge') + ' ' * 70000)
    os.symlink(outside, requests / 'link.json')
    (requests / 'folder.json').mkdir()
    (requests / 'folder.json' / 'inside').write_text(hold_request('in a folder'))
    os.mkfifo(requests / 'pipe.json')
    (requests / 'bad name.json').write_text(hold_request('badly named'))
    (requests / ('a' * 41 + '.json')).write_text(hold_request('41 characters'))
    (requests / 'under_score.json').write_text(hold_request('underscore'))
    (requests / 'notjson.json').write_text('hold, please')
    (requests / 'stale.json').write_text(hold_request('61 seconds old'))
    os.utime(requests / 'stale.json', (now - 61, now - 61))
    (requests / 'abandoned.tmp').write_text(hold_request('half written'))
    os.utime(requests / 'abandoned.tmp', (now - 61, now - 61))
    (requests / 'writing.tmp').write_text(hold_request('being written'))
    (requests / 'notes.txt').write_text('not the app\'s business')
    (requests / 'numbercmd.json').write_text(json.dumps({'cmd': 5, 'args': {'reason': 'five'}}))
    (requests / 'valid.json').write_text(hold_request('valid'))
    (requests / 'future.json').write_text(hold_request('from the future'))
    os.utime(requests / 'future.json', (now + 3600, now + 3600))

    served = app.folder / 'requests'
    if served.exists():
        served.rmdir()
    requests.rename(served)
    replies = app.folder / 'replies'
    assert wait_until(lambda: (replies / 'future.json').exists(), timeout=10)

    assert sorted(os.listdir(served)) == ['notes.txt', 'writing.tmp']
    assert sorted(os.listdir(replies)) == ['future.json', 'notjson.json', 'numbercmd.json',
                                           'valid.json']
    assert json.loads((replies / 'numbercmd.json').read_text()) == {
        'ok': False, 'error': 'Unknown command '}
    # A sender whose request cannot be read hears so, rather than waiting in silence.
    assert json.loads((replies / 'notjson.json').read_text()) == {
        'ok': False, 'error': "Kelo couldn't read this request: it isn't valid JSON (or holds a "
                              "number too large to read)."}
    assert json.loads((replies / 'future.json').read_text())['hold']['reason'] == \
        'from the future'
    assert outside.read_text() == hold_request('through a symlink')
    # Each request ran once, oldest modification time first; nothing else ran, then or later.
    assert [hold['reason'] for hold in holds(app)] == ['valid', 'from the future']
    first_beat = (app.folder / 'alive').read_text()
    assert wait_until(lambda: (app.folder / 'alive').read_text() != first_beat, timeout=10)
    assert [hold['reason'] for hold in holds(app)] == ['valid', 'from the future']
    assert app.process.poll() is None


def test_rescue_asks_the_running_app_to_quit_and_finds_everything_back(app, logind):
    assert app.kelo('hold', 'Backup').returncode == 0
    assert wait_until(lambda: inhibitor_reasons(logind) == ['Backup'])
    result = app.kelo('rescue')
    assert (result.returncode, result.stdout, result.stderr) == (0, RESCUED, '')
    # The tool waited for the app to end, so it has ended by now.
    assert app.wait(1) == 0
    assert wait_until(lambda: inhibitor_reasons(logind) == [])
    assert not (app.folder / 'requests').exists() or not os.listdir(app.folder / 'requests')


NOT_RUNNING = "kelo: Kelo isn't running. Start the Kelo app first (it lives in the system tray).\n"


@pytest.mark.parametrize('how', ['quit request', 'SIGTERM'])
def test_right_after_the_app_quits_kelo_says_at_once_that_it_is_not_running(app, how):
    if how == 'SIGTERM':
        assert app.stop() == 0
    else:
        assert app.request('quit') == {'ok': True}
        assert app.wait() == 0
    # The heartbeat is seconds old: only its process, now gone, tells that nobody will answer
    # (a wait for the reply would take 10 s).
    result = app.kelo('status', timeout=5)
    assert (result.returncode, result.stdout, result.stderr) == (2, '', NOT_RUNNING)


def mount(*arguments):
    return subprocess.run(['mount', *arguments], capture_output=True, text=True).returncode == 0


@pytest.fixture
def folder_on_its_own_file_system(app_env):
    '''The Kelo folder on a small file system of its own, which a test can make read-only.'''
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0 or not mount('-t', 'tmpfs', '-o', 'size=4m,mode=0700', 'tmpfs',
                                      str(folder)):
        pytest.skip('mounting a file system needs root')
    try:
        yield folder
    finally:
        subprocess.run(['umount', '-l', str(folder)], capture_output=True)


def test_with_a_full_folder_kelo_says_the_app_cannot_write_there(
        folder_on_its_own_file_system, logind, kelo_app, app_env):
    folder = folder_on_its_own_file_system
    write_config(app_env, {'mode': 'off'})
    app = kelo_app().wait_until_serving()
    filler = folder / 'filler'
    try:
        # A heartbeat the app last wrote a minute ago, then a full disk: the app keeps running
        # but can write nothing. Tried again should a tick come in between.
        for _ in range(5):
            filler.unlink(missing_ok=True)
            start = (folder / 'alive').read_text().split()[2]
            (folder / 'alive').write_text(f'{int(time.time()) - 60} {app.process.pid} {start}')
            with open(filler, 'wb') as fill:
                try:
                    while True:
                        fill.write(b'\0' * 65536)
                        fill.flush()
                except OSError:
                    pass
            if int((folder / 'alive').read_text().split()[0]) < time.time() - 30:
                break
        result = app.kelo('status', timeout=5)
        assert result.returncode == 2
        assert result.stderr == (
            f"kelo: Kelo is running (process {app.process.pid}) but can't write to its folder "
            f'{folder}: its file system is full. Make room or make the folder writable again; '
            'Kelo answers as soon as it can write there.\n')

        filler.unlink()
        assert wait_until(lambda: app.kelo('status').returncode == 0, timeout=10)
    finally:
        filler.unlink(missing_ok=True)
        app.stop()


class FullFileSystem:
    '''Keeps the file system of `folder` full while in use: a thread writes a filler file
    until not one more byte fits, and takes again at once whatever space comes free (the last
    write the app began before the disk was full).'''

    def __init__(self, folder):
        self.filler = folder / 'filler'
        self.full = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._fill, daemon=True)

    def _fill(self):
        with open(self.filler, 'wb', buffering=0) as fill:
            while not self.done.is_set():
                for size in (65536, 4096, 1):
                    try:
                        while fill.write(b'\0' * size):
                            pass
                    except OSError:
                        pass
                self.full.set()
                self.done.wait(0.01)

    def __enter__(self):
        self.thread.start()
        assert self.full.wait(30)
        return self

    def __exit__(self, *exception):
        self.done.set()
        self.thread.join()
        self.filler.unlink()


JOURNAL_NOTICE = "Kelo can't record its changes"


def test_with_a_full_disk_the_lid_closing_changes_nothing_until_it_is_journalled(
        folder_on_its_own_file_system, services, sysfs, kelo_app, app_env):
    folder = folder_on_its_own_file_system
    laptop(sysfs)
    logind = services.logind()
    profiles = services.power_profiles()
    mutter = services.mutter()
    notifications = services.notifications()
    # Browsers other tests run on this machine are left alone.
    write_config(app_env, {'mode': 'on', 'appRules': {
        name: 'leave' for name in ('chromium', 'chromium-browser', 'chrome')}})
    app = kelo_app().wait_until_serving()

    def profile():
        return profiles.get(POWER_PROFILES[2], 'ActiveProfile')

    def screen_mode():
        return mutter.get(MUTTER[2], 'PowerSaveMode')

    def journal_notices():
        return [call[4] for call in notifications.calls('Notify') if call[3] == JOURNAL_NOTICE]

    try:
        assert wait_until(lambda: inhibitor_reasons(logind) == ['Always awake'])
        with FullFileSystem(folder):
            logind.update(LOGIND[2], {'LidClosed': True})
            assert wait_until(lambda: journal_notices() or profile() != 'balanced'
                              or screen_mode() != 0, timeout=10)
            assert (profile(), screen_mode()) == ('balanced', 0)
            assert not (folder / 'restore.json').exists()
            [body] = journal_notices()
            assert str(folder) in body and 'No space left on device' in body, body

        # Room again: the next tick journals the changes and makes them.
        assert wait_until(lambda: profile() == 'power-saver' and screen_mode() == 3, timeout=10)
        journal = json.loads((folder / 'restore.json').read_text())
        assert (journal['power_profile'], journal['screen_off']) == ('balanced', True)
        assert len(journal_notices()) == 1

        # Killed now, the watchdog finds both changes journalled and puts them back.
        app.process.kill()
        app.process.wait()
        watchdog = subprocess.run([str(binary('kelo-app')), 'watchdog'], env=app_env,
                                  capture_output=True, text=True, timeout=60)
        assert watchdog.stdout == 'restored\n'
        assert (profile(), screen_mode()) == ('balanced', 0)
    finally:
        app.stop()


def process_state(pid):
    with open(f'/proc/{pid}/stat') as stat:
        return stat.read().rsplit(')', 1)[1].split()[0]


def test_rescue_puts_back_what_a_stuck_app_changed(services, sysfs, kelo_app, app_env, tmp_path):
    laptop(sysfs)
    services.logind(lid_closed=True)
    profiles = services.power_profiles()
    # A name of its own: kelo-app sees the machine's real process table.
    write_config(app_env, {'mode': 'on', 'preset': 'longest',
                           'appRules': {'kelorescued': 'pause'}})
    app_path = tmp_path / 'kelorescued'
    shutil.copy(shutil.which('sleep'), app_path)
    paused_app = spawn([str(app_path), '300'])
    app = kelo_app().wait_until_serving()
    try:
        assert wait_until(lambda: process_state(paused_app.pid) == 'T', timeout=20)
        assert wait_until(lambda: profiles.get('org.freedesktop.UPower.PowerProfiles',
                                               'ActiveProfile') == 'power-saver')
        app.process.send_signal(signal.SIGSTOP)

        # The stuck app never answers "quit" and never ends: the tool gives up on it and puts
        # back by itself what the app's journal records.
        result = app.kelo('rescue', timeout=60)
        assert (result.returncode, result.stdout, result.stderr) == (0, RESCUED, '')
        assert process_state(paused_app.pid) in ('S', 'R')
        assert profiles.get('org.freedesktop.UPower.PowerProfiles', 'ActiveProfile') == 'balanced'
        assert not (app.folder / 'touched.json').exists()
        # The unanswered "quit" was taken back, so the app cannot act on it later.
        assert os.listdir(app.folder / 'requests') == []
    finally:
        app.process.kill()
        app.process.wait()
        _kill_pid(paused_app.pid)
        paused_app.wait()
