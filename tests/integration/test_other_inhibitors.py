'''"Who else keeps it awake": `kelo doctor` and the status report list the locks other programs
hold against sleep or the lid switch, from logind's ListInhibitors, and never Kelo's own.'''

import json
import os
from pathlib import Path

import pytest

from kelo_harness import wait_until
from test_tray import machine  # noqa: F401 (fixture: a laptop on battery with logind)

LOGIND_MANAGER = 'org.freedesktop.login1.Manager'
# The logind mock answers every lock with this pid.
MOCK_PID = 123456
BACKUP = {'who': 'Backup Tool', 'why': 'Copying files', 'what': 'sleep:handle-lid-switch',
          'mode': 'block', 'pid': MOCK_PID}


@pytest.fixture
def others(machine):
    '''Locks of other programs, taken over the private system bus and kept open: one that keeps
    the machine awake, and three that must not be listed (a delay lock, an idle-only lock and
    a lock on shutdown).'''
    manager = machine.interface(LOGIND_MANAGER)
    held = [manager.Inhibit(BACKUP['what'], BACKUP['who'], BACKUP['why'], BACKUP['mode']),
            manager.Inhibit('sleep', 'NetworkManager', 'Turning off the network', 'delay'),
            manager.Inhibit('idle', 'Video Player', 'Playing a film', 'block'),
            manager.Inhibit('shutdown', 'Package Manager', 'Installing updates', 'block')]
    # Each lock lasts while its descriptor is open.
    descriptors = [fd.take() for fd in held]
    yield descriptors
    for fd in descriptors:
        os.close(fd)


@pytest.fixture
def app(machine, others, kelo_app, app_env):
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(parents=True)
    (folder / 'config.json').write_text(json.dumps({'mode': 'off'}))
    started = kelo_app().wait_until_serving()
    # Kelo holds its own lock too, which logind lists beside the others.
    assert started.kelo('hold', '30', 'Compiling').returncode == 0
    assert wait_until(lambda: any(str(entry[1]) == 'Kelo' for entry in
                                  machine.interface(LOGIND_MANAGER).ListInhibitors()))
    return started


def test_the_status_report_lists_the_other_programs_lock(app):
    result = app.kelo('status', '--json')
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report['keeping_awake'] is True
    assert report['other_inhibitors'] == [BACKUP]
    # The new member comes after every member the report had before.
    assert list(report)[-1] == 'other_inhibitors'


def test_the_panel_report_lists_who_and_why_of_the_other_programs_lock(app):
    panel = app.request('panel')
    assert panel['ok'] is True
    assert panel['otherInhibitors'] == [{'who': BACKUP['who'], 'why': BACKUP['why']}]
    assert list(panel)[-1] == 'otherInhibitors'


def test_doctor_names_who_else_keeps_it_awake_but_not_kelo(app):
    result = app.kelo('doctor')
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    start = lines.index('Other programs keeping it awake:')
    assert lines[start + 1] == f'  Backup Tool (pid {MOCK_PID}, sleep:handle-lid-switch): Copying files'
    assert not lines[start + 2].startswith('  ')
    assert lines[start + 2].startswith('Power helper: ')
    assert not any(line.startswith('  Kelo ') for line in lines)


def test_with_no_other_locks_doctor_says_none_and_the_report_has_an_empty_list(machine, kelo_app,
                                                                             app_env):
    app = kelo_app().wait_until_serving()
    assert app.kelo('hold', '30', 'Compiling').returncode == 0
    assert 'Other programs keeping it awake: none' in app.kelo('doctor').stdout.splitlines()
    assert json.loads(app.kelo('status', '--json').stdout)['other_inhibitors'] == []
    assert app.request('panel')['otherInhibitors'] == []
