'''Fixtures shared by every integration test; the machinery lives in kelo_harness.py.'''

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import kelo_harness  # noqa: E402
from kelo_harness import (Buses, FakeSysfs, KeloApp, Probe, RecordingPrograms,  # noqa: E402
                          Services, kelo_environment)


def pytest_sessionfinish(session, exitstatus):
    kelo_harness.stop_everything()


@pytest.fixture
def buses(tmp_path):
    '''Private system and session buses.'''
    started = Buses(tmp_path / 'buses')
    try:
        yield started
    finally:
        started.stop()


@pytest.fixture
def services(buses, tmp_path):
    '''dbusmock services on the private buses (see kelo_harness.Services).'''
    started = Services(buses, tmp_path / 'mocks')
    try:
        yield started
    finally:
        started.stop()


@pytest.fixture
def sysfs(tmp_path):
    '''A fake sysfs tree; KELO_SYSFS_ROOT points at it.'''
    return FakeSysfs(tmp_path / 'sys')


@pytest.fixture
def programs(tmp_path):
    '''Recording stand-ins first on PATH; systemctl is always one of them.'''
    recorders = RecordingPrograms(tmp_path / 'bin')
    recorders.add('systemctl')
    return recorders


@pytest.fixture
def home(tmp_path):
    folder = tmp_path / 'home'
    (folder / '.config').mkdir(parents=True)
    return folder


@pytest.fixture
def kelo_env(buses, sysfs, programs, home, tmp_path):
    '''The environment every program under test runs in.'''
    runtime = tmp_path / 'runtime'
    runtime.mkdir(mode=0o700)
    env = kelo_environment(buses, home, runtime, sysfs.root, programs.bin)
    env['TZ'] = 'UTC'
    return env


@pytest.fixture
def probe(kelo_env):
    '''probe(*options, env=None) starts a kelo-platform-probe driven line by line.'''
    started = []

    def start(*options, env=None):
        driver = Probe(env or kelo_env, *options)
        started.append(driver)
        return driver

    try:
        yield start
    finally:
        for driver in started:
            driver.close()


@pytest.fixture
def app_env(kelo_env):
    '''What kelo-app runs in: its tray speaks to the tray host on the session bus, so it needs
    no display.'''
    return dict(kelo_env)


@pytest.fixture
def kelo_app(app_env):
    '''kelo_app(*arguments, env=None) starts the real kelo-app; every one is stopped after
    the test.'''
    started = []

    def start(*arguments, env=None):
        app = KeloApp(env or app_env, *arguments)
        started.append(app)
        return app

    try:
        yield start
    finally:
        for app in started:
            app.close()
