'''The harness itself: every service it offers starts and answers, and stopping leaves nothing.'''

import subprocess

import dbus

from kelo_harness import NOTIFICATIONS, SYSTEMD, Buses, Services, _pid_alive


def test_every_service_starts_and_answers(services):
    notifications = services.notifications()
    systemd = services.systemd_user()
    manager = systemd.interface(SYSTEMD[2])
    manager.SetUnitProperties('app-slack.scope', True, dbus.Array(
        [('CPUWeight', dbus.UInt64(1))], signature='(sv)'))
    assert systemd.calls('SetUnitProperties') == [
        ['app-slack.scope', True, [('CPUWeight', 1)]]]

    notify = notifications.interface(NOTIFICATIONS[2])
    notify.Notify('kelo', 0, '', 'Title', 'Body', [], {}, -1)
    assert notifications.calls('Notify')[0][3:5] == ['Title', 'Body']

    for start in (services.session_manager, services.power_management, services.mutter,
                  services.power_profiles, services.logind):
        start()


def test_recording_programs_come_first_on_path(programs, kelo_env):
    programs.add('kscreen-doctor', exit_status=3, stdout='printed\n')
    result = subprocess.run(['kscreen-doctor', '--dpms', 'off'], env=kelo_env,
                            capture_output=True, text=True)
    assert (result.returncode, result.stdout) == (3, 'printed\n')
    subprocess.run(['systemctl', '--user', 'daemon-reload'], env=kelo_env, check=True)
    assert programs.calls('kscreen-doctor') == [['--dpms', 'off']]
    assert programs.calls('systemctl') == [['--user', 'daemon-reload']]


def test_stopping_leaves_no_process(tmp_path):
    buses = Buses(tmp_path / 'buses')
    services = Services(buses, tmp_path / 'mocks')
    logind = services.logind()
    session_manager = services.session_manager()
    pids = [buses.system.pid, buses.session.pid, logind.process.pid,
            session_manager.process.pid]
    services.stop()
    buses.stop()
    assert not any(_pid_alive(pid) for pid in pids)
