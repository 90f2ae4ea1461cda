'''Slowing and pausing real processes, and the watchdog putting them back after the process that
made the changes was killed.'''

import json
import os
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest

from kelo_harness import MUTTER, SYSTEMD, _kill_pid, binary, spawn, stop_child

UNIFIED = Path('/sys/fs/cgroup/unified')
ALL_BITS = 2**64 - 1


class AppsProbe:
    '''kelo-apps-probe confined to the processes below this test.'''

    def __init__(self, env, rules, holds=()):
        arguments = [str(binary('kelo-apps-probe')), '--within', str(os.getpid()),
                     '--rules', json.dumps(rules)]
        for hold in holds:
            arguments += ['--holds', str(hold)]
        self.process = spawn(arguments, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self.pid = self.process.pid

    def __call__(self, command, argument=None):
        self.process.stdin.write(command + ('' if argument is None else f' {argument}') + '\n')
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())


@pytest.fixture
def apps(kelo_env):
    started = []
    orphans = []

    def start(rules, holds=()):
        probe = AppsProbe(kelo_env, rules, holds)
        started.append(probe)
        return probe

    start.orphans = orphans
    try:
        yield start
    finally:
        for probe in started:
            stop_child(probe.process)
        for pid in orphans:
            _kill_pid(pid)


def copy_of_sleep(folder, name):
    path = Path(folder) / name
    shutil.copy(shutil.which('sleep'), path)
    return str(path)


def stat_fields(pid):
    with open(f'/proc/{pid}/stat') as stat:
        return stat.read().rsplit(')', 1)[1].split()


def state(pid, becoming=None):
    '''The state letter, waiting briefly for `becoming` (signals land asynchronously).'''
    for _ in range(200):
        letter = stat_fields(pid)[0]
        if becoming is None or letter == becoming:
            return letter
        time.sleep(0.01)
    return letter


def nice(pid):
    return int(stat_fields(pid)[16])


def start_time(pid):
    return int(stat_fields(pid)[19])


def kelo_folder(kelo_env):
    return Path(kelo_env['XDG_CONFIG_HOME']) / 'kelo'


def watchdog(kelo_env):
    result = subprocess.run([str(binary('kelo-app')), 'watchdog'], env=kelo_env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_watchdog_puts_everything_back_after_the_changer_is_killed(apps, kelo_env, tmp_path):
    probe = apps({'slack': 'pause', 'firefox': 'slow'})
    slack = probe('spawn', copy_of_sleep(tmp_path, 'slack'))
    firefox = probe('spawn', copy_of_sleep(tmp_path, 'firefox'))
    apps.orphans.extend([slack, firefox])

    applied = probe('apply')
    assert applied['saved'] is True
    assert {(entry['pid'], entry['paused'], entry['previous']) for entry in applied['touched']} == {
        (slack, True, -2**63 + 1), (firefox, False, 0)}
    assert state(slack, 'T') == 'T'
    assert nice(firefox) == 19

    # The heartbeat names the running changer and is 10 minutes old: it counts as busy.
    folder = kelo_folder(kelo_env)
    (folder / 'alive').write_text(f'{int(time.time()) - 600} {probe.pid} {start_time(probe.pid)}')
    assert watchdog(kelo_env) == 'alive\n'
    assert state(slack) == 'T'

    probe.process.send_signal(signal.SIGKILL)
    probe.process.wait()
    # The same heartbeat now names a process that is gone.
    assert watchdog(kelo_env) == 'restored\n'
    assert state(slack, 'S') == 'S'
    assert nice(firefox) == 0
    assert not (folder / 'touched.json').exists()


def test_an_agents_parent_is_protected_but_its_other_children_are_not(apps, kelo_env, tmp_path):
    claude = copy_of_sleep(tmp_path, 'claude')
    slack = copy_of_sleep(tmp_path, 'slack')
    parent = spawn(['/bin/sh', '-c', f'"{claude}" 300 & "{slack}" 300 & wait'])
    try:
        # Wait until both children have started their programs.
        names = {}
        for _ in range(300):
            try:
                children = Path(f'/proc/{parent.pid}/task/{parent.pid}/children').read_text()
                names = {int(pid): Path(f'/proc/{pid}/exe').resolve().name
                         for pid in children.split()}
            except OSError:
                names = {}
            if sorted(names.values()) == ['claude', 'slack']:
                break
            time.sleep(0.01)
        assert sorted(names.values()) == ['claude', 'slack']
        slack_pid = next(pid for pid, name in names.items() if name == 'slack')
        parent_name = Path(f'/proc/{parent.pid}/exe').resolve().name

        probe = apps({'slack': 'pause', parent_name: 'pause', 'claude': 'pause'})
        touched = probe('apply')['touched']
        assert [entry['pid'] for entry in touched] == [slack_pid]
        assert state(slack_pid, 'T') == 'T'
        assert state(parent.pid) != 'T'

        assert probe('restore')['touched'] == []
        assert state(slack_pid, 'S') == 'S'
    finally:
        for pid in Path(f'/proc/{parent.pid}/task/{parent.pid}/children').read_text().split():
            _kill_pid(int(pid))
        stop_child(parent)


def unified_writable():
    try:
        probe = UNIFIED / 'kelo-test-probe'
        probe.mkdir()
        probe.rmdir()
        return True
    except OSError:
        return False


@pytest.mark.skipif(not unified_writable(), reason='no writable cgroup v2 hierarchy here')
def test_a_delegated_app_unit_is_lowered_once_and_reset(apps, services, sysfs, kelo_env,
                                                        tmp_path):
    systemd = services.systemd_user()
    uid = os.getuid()
    slice_path = f'user.slice/user-{uid}.slice/user@{uid}.service/app.slice'
    unit = 'app-firefox-123.scope'
    real_scope = UNIFIED / slice_path / unit
    real_scope.mkdir(parents=True, exist_ok=True)
    probe = apps({'firefox': 'slow'})
    pids = []
    try:
        firefox = copy_of_sleep(tmp_path, 'firefox')
        for _ in range(2):
            pid = probe('spawn', firefox)
            pids.append(pid)
            (real_scope / 'cgroup.procs').write_text(f'{pid}\n')
        assert Path(f'/proc/{pids[0]}/cgroup').read_text().endswith(f'/{slice_path}/{unit}\n')
        sysfs.write(f'fs/cgroup/user.slice/user-{uid}.slice/user@{uid}.service/cgroup.controllers',
                    'cpuset cpu io memory pids\n')
        sysfs.write(f'fs/cgroup/{slice_path}/{unit}/cgroup.procs',
                    ''.join(f'{pid}\n' for pid in pids))

        touched = probe('apply')['touched']
        assert [(entry['previous'], entry['unit']) for entry in touched] == [(-2**63, unit)] * 2
        assert [nice(pid) for pid in pids] == [0, 0]
        assert systemd.calls('SetUnitProperties') == [
            [unit, True, [('CPUWeight', 1), ('CPUQuotaPerSecUSec', 250000)]]]

        assert probe('restore')['touched'] == []
        assert systemd.calls('SetUnitProperties')[1:] == [
            [unit, True, [('CPUWeight', ALL_BITS), ('CPUQuotaPerSecUSec', ALL_BITS)]]] * 2
    finally:
        for pid in pids:
            (UNIFIED / 'cgroup.procs').write_text(f'{pid}\n')
            _kill_pid(pid)
        for folder in [real_scope, *real_scope.parents]:
            if folder == UNIFIED:
                break
            try:
                folder.rmdir()
            except OSError:
                break


def test_without_a_unit_the_nice_value_is_lowered_and_put_back(apps, services, kelo_env, tmp_path):
    systemd = services.systemd_user()
    probe = apps({'firefox': 'slow'})
    firefox = probe('spawn', copy_of_sleep(tmp_path, 'firefox'))
    apps.orphans.append(firefox)
    os.setpriority(os.PRIO_PROCESS, firefox, 3)
    touched = probe('apply')['touched']
    assert [(entry['previous'], entry['unit']) for entry in touched] == [(3, None)]
    assert nice(firefox) == 19
    assert systemd.calls('SetUnitProperties') == []
    assert probe('restore')['touched'] == []
    assert nice(firefox) == 3


def test_a_full_disk_changes_nothing(apps, kelo_env, tmp_path):
    probe = apps({'slack': 'pause'})
    slack = probe('spawn', copy_of_sleep(tmp_path, 'slack'))
    apps.orphans.append(slack)
    # Every write of the journal fails where its temporary file should go.
    (kelo_folder(kelo_env) / f'touched.tmp{probe.pid}').mkdir()
    assert probe('apply')['touched'] == []
    time.sleep(0.1)
    assert state(slack) != 'T'


def test_the_watchdog_clears_what_linux_never_sets(kelo_env):
    folder = kelo_folder(kelo_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'restore.json').write_text(json.dumps({'lid_action': [1, 1]}))
    (folder / 'hold').write_text('')
    assert watchdog(kelo_env) == 'restored\n'
    assert sorted(path.name for path in folder.iterdir()) == []


def test_a_broken_journal_is_replaced_by_nothing(kelo_env):
    folder = kelo_folder(kelo_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'touched.json').write_text('[{"pid": ')
    assert watchdog(kelo_env) == 'restored\n'
    assert not (folder / 'touched.json').exists()


def test_the_watchdog_switches_the_saved_power_profile_back(services, kelo_env):
    from kelo_harness import POWER_PROFILES
    daemon = services.power_profiles(active='power-saver')
    folder = kelo_folder(kelo_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'restore.json').write_text(json.dumps({'power_profile': 'balanced'}))
    assert watchdog(kelo_env) == 'restored\n'
    assert daemon.get(POWER_PROFILES[2], 'ActiveProfile') == 'balanced'
    assert not (folder / 'restore.json').exists()


@pytest.mark.parametrize('screen', ['mutter', 'xset', 'wlopm', 'none'])
def test_the_watchdog_turns_the_screen_on_or_says_it_could_not(services, kelo_env, programs,
                                                               screen):
    mutter = services.mutter(power_save_mode=3) if screen == 'mutter' else None
    session = {'xset': {'DISPLAY': ':5'}, 'wlopm': {'WAYLAND_DISPLAY': 'wayland-1'}}
    if screen in session:
        programs.add(screen)
    env = dict(kelo_env, **session.get(screen, {}))
    folder = kelo_folder(kelo_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'restore.json').write_text(json.dumps({'screen_off': True}))
    if screen != 'none':
        assert watchdog(env) == 'restored\n'
        if mutter:
            assert mutter.get(MUTTER[2], 'PowerSaveMode') == 0
        else:
            assert programs.calls(screen) == [
                ['dpms', 'force', 'on'] if screen == 'xset' else ['--on', '*']]
        assert not (folder / 'restore.json').exists()
    else:
        assert watchdog(kelo_env) == 'partly restored\n'
        assert json.loads((folder / 'restore.json').read_text())['screen_off'] is True


def test_the_watchdog_keeps_the_profile_while_the_daemon_is_missing(kelo_env):
    folder = kelo_folder(kelo_env)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'restore.json').write_text(json.dumps({'power_profile': 'balanced'}))
    assert watchdog(kelo_env) == 'partly restored\n'
    assert json.loads((folder / 'restore.json').read_text())['power_profile'] == 'balanced'
