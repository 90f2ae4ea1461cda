'''The keep-awake lock, suspend and the lid, through the real platform code on private buses.'''

import dbus

from kelo_harness import LOGIND, run_probe, wait_until

WHAT = 'sleep:idle:handle-lid-switch'


def kelo_inhibitors(services, logind):
    return [item[:4] for item in services.inhibitors(logind) if item[1] == 'Kelo']


def test_lock_is_listed_while_held_and_gone_after_release(services, probe):
    logind = services.logind()
    platform = probe()

    assert platform('take', 'Waiting for Claude Code') == {'command': 'take', 'ok': True}
    assert kelo_inhibitors(services, logind) == [(WHAT, 'Kelo', 'Waiting for Claude Code', 'block')]
    assert platform.value('holds') is True

    platform('release')
    assert platform.value('holds') is False
    assert wait_until(lambda: not kelo_inhibitors(services, logind))


def test_lock_ends_with_the_process(services, probe):
    logind = services.logind()
    platform = probe()
    assert platform('take', 'Staying awake')['ok']
    platform.close()
    assert wait_until(lambda: not kelo_inhibitors(services, logind))


def test_second_take_makes_no_second_inhibit_and_leaks_no_descriptor(services, probe):
    logind = services.logind()
    platform = probe()
    assert platform('take', 'Staying awake')['ok']
    descriptors = platform.value('fds')

    assert platform('take', 'Staying awake')['ok']
    assert platform('take', 'Another reason')['ok']

    assert len(logind.calls('Inhibit')) == 1
    assert platform.value('fds') == descriptors
    assert len(kelo_inhibitors(services, logind)) == 1
    platform('release')
    # Taking again after a release is a fresh lock.
    assert platform('take', 'Again')['ok']
    assert len(logind.calls('Inhibit')) == 2
    assert platform.value('fds') == descriptors


def test_release_with_nothing_held_succeeds(services, probe):
    services.logind()
    session_manager = services.session_manager()
    platform = probe()
    assert platform('release') == {'command': 'release', 'ok': True}
    assert session_manager.calls('Uninhibit') == []


def test_without_a_session_bus_logind_alone_keeps_the_machine_awake(services, probe, kelo_env,
                                                                    tmp_path):
    logind = services.logind()
    env = dict(kelo_env, DBUS_SESSION_BUS_ADDRESS=f'unix:path={tmp_path}/no-session-bus')
    platform = probe(env=env)
    assert platform('take', 'Staying awake')['ok']
    assert kelo_inhibitors(services, logind) == [(WHAT, 'Kelo', 'Staying awake', 'block')]
    platform('release')
    assert wait_until(lambda: not kelo_inhibitors(services, logind))


def test_desktop_inhibits_are_kept_released_and_the_missing_one_retried(services, probe):
    logind = services.logind()
    session_manager = services.session_manager(cookie=42)
    platform = probe()

    assert platform('take', 'Agent working')['ok']
    assert session_manager.calls('Inhibit') == [['kelo', 0, 'Agent working', 4]]

    power_management = services.power_management(cookie=7)
    assert platform('take', 'Agent working')['ok']
    assert power_management.calls('Inhibit') == [['Kelo', 'Agent working']]
    assert len(session_manager.calls('Inhibit')) == 1
    assert len(logind.calls('Inhibit')) == 1

    platform('release')
    assert session_manager.calls('Uninhibit') == [[42]]
    assert power_management.calls('UnInhibit') == [[7]]
    # Released cookies are not released twice.
    platform('release')
    assert len(session_manager.calls('Uninhibit')) == 1


def test_a_refusing_session_manager_never_fails_the_lock(services, probe):
    services.logind()
    services.plain(('org.gnome.SessionManager', '/org/gnome/SessionManager',
                    'org.gnome.SessionManager'), system=False, methods=[
        ('Inhibit', 'susu', 'u', 'raise dbus.exceptions.DBusException("no", name="org.x.Denied")'),
    ])
    platform = probe()
    assert platform('take', 'Staying awake') == {'command': 'take', 'ok': True}


def test_without_a_system_bus_nothing_is_attempted(services, probe, kelo_env, tmp_path):
    session_manager = services.session_manager()
    env = dict(kelo_env, DBUS_SYSTEM_BUS_ADDRESS=f'unix:path={tmp_path}/no-system-bus')
    platform = probe(env=env)
    assert platform('take', 'Staying awake') == {
        'command': 'take', 'ok': False, 'error': "Can't reach systemd-logind"}
    assert platform.value('holds') is False
    assert session_manager.calls('Inhibit') == []
    assert platform.value('logind-reachable') is False
    platform('suspend')


def test_logind_missing_from_a_running_bus_is_a_refusal(services, probe):
    platform = probe()
    result = platform('take', 'Staying awake')
    assert result['ok'] is False
    assert result['error'].startswith('logind refused to keep the machine awake: ')
    assert 'org.freedesktop.login1' in result['error']
    assert platform.value('logind-reachable') is False


def test_logind_refusing_inhibit(services, probe):
    services.plain(LOGIND, system=True, methods=[
        ('Inhibit', 'ssss', 'h',
         'raise dbus.exceptions.DBusException("Access denied by policy",'
         ' name="org.freedesktop.DBus.Error.AccessDenied")'),
    ])
    platform = probe()
    assert platform('take', 'Staying awake')['error'] == (
        'logind refused to keep the machine awake: Access denied by policy')
    assert platform.value('holds') is False


def test_logind_answering_without_a_descriptor(services, probe):
    logind = services.plain(LOGIND, system=True, methods=[
        ('Inhibit', 'ssss', 's', 'ret = "not a descriptor"'),
    ])
    platform = probe()
    descriptors = platform.value('fds')
    result = platform('take', 'Staying awake')
    assert result['ok'] is False
    assert result['error'].startswith('unexpected reply from logind: ')
    assert platform.value('holds') is False
    assert platform.value('fds') == descriptors
    assert len(logind.calls('Inhibit')) == 1


def test_suspend_is_not_interactive(services, probe):
    logind = services.logind()
    platform = probe()
    platform('suspend')
    assert logind.calls('Suspend') == [[False]]


def test_lid_and_docked_follow_logind(services, probe):
    logind = services.logind(lid_closed=True, docked=True)
    platform = probe()
    assert platform.value('lid') is True
    assert platform.value('docked') is True
    logind.update(LOGIND[2], {'LidClosed': dbus.Boolean(False), 'Docked': dbus.Boolean(False)})
    assert platform.value('lid') is False
    assert platform.value('docked') is False
    assert platform.value('logind-reachable') is True


def test_the_lid_asked_ahead_answers_every_lid_read_until_it_is_forgotten(services, probe):
    logind = services.logind(lid_closed=True)
    platform = probe()

    def reads():
        return logind.reads(LOGIND[2], 'LidClosed'), logind.reads(LOGIND[2], 'Docked')

    assert platform.value('lid') is True
    # logind last said the lid is shut: whether the machine is docked is asked ahead too.
    assert platform('ask-lid-ahead')['ok']
    assert wait_until(lambda: reads() == (2, 1))
    logind.update(LOGIND[2], {'LidClosed': dbus.Boolean(False), 'Docked': dbus.Boolean(True)})
    assert platform.value('lid') is True
    assert platform.value('docked') is False
    assert platform.value('logind-reachable') is True
    assert platform.value('lid') is True
    assert reads() == (2, 1)

    assert platform('forget-lid-answers')['ok']
    assert platform.value('lid') is False
    assert platform.value('docked') is True
    assert reads() == (3, 2)

    # With the lid open, Docked is left to the read that wants it.
    assert platform('ask-lid-ahead')['ok']
    assert platform.value('logind-reachable') is True
    assert platform.value('docked') is True
    assert reads() == (4, 3)


def lid_folder(tmp_path, state):
    folder = tmp_path / 'acpi-lid'
    (folder / 'LID0').mkdir(parents=True, exist_ok=True)
    (folder / 'LID0' / 'state').write_text(f'state:      {state}\n')
    return folder


def test_without_logind_the_lid_comes_from_acpi(probe, tmp_path):
    folder = lid_folder(tmp_path, 'closed')
    platform = probe('--acpi-lid-folder', folder)
    assert platform.value('lid') is True
    lid_folder(tmp_path, 'open')
    assert platform.value('lid') is False
    assert platform.value('docked') is None
    assert platform.value('has-lid') is True


def test_a_lid_asked_ahead_of_a_bus_without_logind_reads_as_a_failed_call(probe, tmp_path):
    platform = probe('--acpi-lid-folder', lid_folder(tmp_path, 'closed'))
    assert platform('ask-lid-ahead')['ok']
    assert platform.value('lid') is True
    assert platform.value('docked') is None
    assert platform.value('logind-reachable') is False


def test_lid_of_the_wrong_type_falls_back_and_any_answer_means_reachable(services, probe,
                                                                         tmp_path):
    services.plain(LOGIND, system=True, properties={
        'LidClosed': dbus.String('yes'), 'Docked': dbus.Int32(1)})
    platform = probe('--acpi-lid-folder', lid_folder(tmp_path, 'closed'))
    assert platform.value('lid') is True
    assert platform.value('docked') is None
    assert platform.value('logind-property', 'LidClosed') == {'type': 's', 'value': 'yes'}
    assert platform.value('logind-reachable') is True


def test_lid_keeps_the_last_reported_state_when_logind_goes(services, probe, tmp_path):
    logind = services.logind(lid_closed=True)
    platform = probe('--acpi-lid-folder', tmp_path / 'no-acpi-lid')
    assert platform.value('lid') is True
    logind.stop()
    assert platform.value('lid') is True
    assert platform.value('logind-reachable') is False


def test_a_vanished_system_bus_reads_as_absent(services, buses, probe,
                                                                      tmp_path):
    services.logind(lid_closed=True)
    platform = probe('--acpi-lid-folder', tmp_path / 'no-acpi-lid')
    assert platform.value('lid') is True
    services.stop()
    buses.system.stop()

    assert platform.value('lid') is True  # the cache
    taken = platform('take', 'Staying awake')
    assert taken['ok'] is False
    assert platform.value('logind-reachable') is False
    assert platform('take', 'Staying awake')['error'] == "Can't reach systemd-logind"
    assert platform.value('holds') is False


def test_one_shot_commands(services, kelo_env):
    logind = services.logind()
    lines = run_probe(kelo_env, 'take', 'Build running', 'holds', 'release', 'holds')
    assert [line.get('ok', line.get('value')) for line in lines] == [True, True, True, False]
    assert logind.calls('Inhibit') == [[WHAT, 'Kelo', 'Build running', 'block']]
