'''Power profile, privileged helper, screen and lid action through the real platform code.'''

import dbus
import pytest

from kelo_harness import LOGIND, MUTTER, POWER_PROFILES, POWER_PROFILES_LEGACY, run_probe


def properties(mock, address):
    return mock.interface(dbus.PROPERTIES_IFACE, path=address[1])


def active(mock, address):
    return str(properties(mock, address).Get(address[2], 'ActiveProfile'))


def set_active(mock, address, profile):
    properties(mock, address).Set(address[2], 'ActiveProfile', dbus.String(profile))


def record(power_profile, linux_tuned=False):
    return {'power_profile': power_profile, 'linux_tuned': linux_tuned}


def test_balanced_is_stored_and_put_back(services, probe):
    daemon = services.power_profiles('balanced')
    platform = probe()
    assert platform.value('profile') == {'profile': 'balanced',
                                         'service': 'org.freedesktop.UPower.PowerProfiles'}

    assert platform('apply-power-saver')['record'] == record('balanced')
    assert active(daemon, POWER_PROFILES) == 'power-saver'
    # Both names show the one daemon's state.
    assert active(daemon, POWER_PROFILES_LEGACY) == 'power-saver'

    assert platform('restore-power-saver')['record'] == record(None)
    assert active(daemon, POWER_PROFILES) == 'balanced'


def test_the_saved_profile_is_journalled_before_power_saver_goes_on(services, probe):
    daemon = services.power_profiles('balanced')
    platform = probe()
    applied = platform('apply-power-saver')
    # A crash right after the switch must find the old profile journalled already.
    assert applied['journal'] == [{'record': record('balanced'), 'active': 'balanced'}]
    assert active(daemon, POWER_PROFILES) == 'power-saver'
    # A second apply stores nothing new and journals nothing before its switch.
    assert platform('apply-power-saver')['journal'] == []


def test_nothing_is_switched_or_tuned_before_the_journal_has_it(services, probe, programs,
                                                                  tmp_path):
    daemon = services.power_profiles('balanced')
    helper = tmp_path / 'kelo-power'
    helper.write_text('#!/bin/sh\nexit 0\n')
    programs.add('sudo')
    platform = probe('--power-helper', helper)
    platform('journal', 'fails')
    applied = platform('apply-power-saver')
    assert programs.calls('sudo') == []
    assert active(daemon, POWER_PROFILES) == 'balanced'
    assert (applied.get('ok'), applied['record']) == (False, record(None))

    # The helper's restore is owed from the moment its apply may run: journalled before it.
    platform('journal', 'works')
    applied = platform('apply-power-saver')
    assert (applied['ok'], applied['record']) == (True, record('balanced', linux_tuned=True))
    assert applied['journal'] == [
        {'record': record(None, linux_tuned=True), 'active': 'balanced'},
        {'record': record('balanced', linux_tuned=True), 'active': 'balanced'},
    ]
    assert [call[2] for call in programs.calls('sudo')] == ['apply']
    assert active(daemon, POWER_PROFILES) == 'power-saver'


def test_power_saver_already_active_stores_nothing(services, probe):
    daemon = services.power_profiles('power-saver')
    platform = probe()
    assert platform('apply-power-saver')['record'] == record(None)
    assert active(daemon, POWER_PROFILES) == 'power-saver'
    assert platform('restore-power-saver')['record'] == record(None)
    assert active(daemon, POWER_PROFILES) == 'power-saver'


def test_the_users_choice_meanwhile_is_respected(services, probe):
    daemon = services.power_profiles('balanced')
    platform = probe()
    platform('apply-power-saver')
    set_active(daemon, POWER_PROFILES, 'performance')
    assert platform('restore-power-saver')['record'] == record(None)
    assert active(daemon, POWER_PROFILES) == 'performance'


def test_a_second_apply_never_replaces_the_saved_profile(services, probe):
    daemon = services.power_profiles('performance')
    platform = probe()
    assert platform('apply-power-saver')['record'] == record('performance')
    set_active(daemon, POWER_PROFILES, 'balanced')  # someone else switched meanwhile
    assert platform('apply-power-saver')['record'] == record('performance')
    assert active(daemon, POWER_PROFILES) == 'power-saver'
    platform('restore-power-saver')
    assert active(daemon, POWER_PROFILES) == 'performance'


def test_the_legacy_name_alone_serves(services, probe):
    daemon = services.power_profiles('balanced', legacy_only=True)
    platform = probe()
    assert platform.value('profile')['service'] == 'net.hadess.PowerProfiles'
    assert platform('apply-power-saver')['record'] == record('balanced')
    assert active(daemon, POWER_PROFILES_LEGACY) == 'power-saver'
    platform('restore-power-saver')
    assert active(daemon, POWER_PROFILES_LEGACY) == 'balanced'


def test_without_the_daemon_the_saved_profile_waits(services, probe):
    daemon = services.power_profiles('balanced')
    platform = probe()
    platform('apply-power-saver')
    daemon.stop()
    assert platform.value('profile') is None
    assert platform('restore-power-saver')['record'] == record('balanced')
    assert platform('apply-power-saver')['record'] == record('balanced')


def test_mutter_power_save_mode_off_and_on(services, probe):
    mutter = services.mutter()
    platform = probe()
    platform('screen', 'off')
    assert mutter.get(MUTTER[2], 'PowerSaveMode') == 3
    assert isinstance(mutter.get(MUTTER[2], 'PowerSaveMode'), dbus.Int32)
    platform('screen', 'on')
    assert mutter.get(MUTTER[2], 'PowerSaveMode') == 0


def test_kde_turns_the_screen_off_with_kscreen_doctor(services, probe, programs, kelo_env):
    mutter = services.mutter()
    programs.add('kscreen-doctor')
    platform = probe(env=dict(kelo_env, XDG_CURRENT_DESKTOP='KDE'))
    platform('screen', 'off')
    platform('screen', 'on')
    assert programs.calls('kscreen-doctor') == [['--dpms', 'off'], ['--dpms', 'on']]
    assert mutter.get(MUTTER[2], 'PowerSaveMode') == 0


def test_kde_without_kscreen_doctor_says_the_screen_stayed_on(kelo_env):
    lines = run_probe(dict(kelo_env, XDG_CURRENT_DESKTOP='kde', PATH='/nonexistent'),
                      'screen', 'off')
    # The screen stayed on, and the platform says so.
    assert lines == [{'command': 'screen', 'ok': False,
                      'error': "kscreen-doctor couldn't turn the screen off"}]


@pytest.mark.parametrize('session, tool', [
    ({'DISPLAY': ':5'}, 'xset'),
    ({'WAYLAND_DISPLAY': 'wayland-1', 'DISPLAY': ':5'}, 'wlopm'),
    ({'XDG_SESSION_TYPE': 'wayland'}, 'wlopm'),
], ids=['x11', 'wayland display beside xwayland', 'wayland session'])
def test_without_mutter_the_sessions_own_tool_turns_the_screen_off(probe, programs, kelo_env,
                                                                   session, tool):
    platform = probe(env=dict(kelo_env, **session))
    # The tool is missing first: the screen stayed on, and the platform says which tool failed.
    assert platform('screen', 'off') == {'command': 'screen', 'ok': False,
                                         'error': f"{tool} couldn't turn the screen off"}
    programs.add(tool)
    platform('screen', 'off')
    platform('screen', 'on')
    expected = {'xset': [['dpms', 'force', 'off'], ['dpms', 'force', 'on']],
                'wlopm': [['--off', '*'], ['--on', '*']]}[tool]
    assert programs.calls(tool) == expected


def test_a_session_without_a_display_or_mutter_has_no_way_to_turn_the_screen_off(kelo_env):
    lines = run_probe(kelo_env, 'screen', 'off')
    assert lines == [{'command': 'screen', 'ok': False,
                      'error': 'Kelo knows no way to turn the screen off in this session'}]


def test_no_helper_file_runs_nothing(services, probe, programs, tmp_path):
    services.power_profiles('power-saver')
    programs.add('sudo')
    platform = probe('--power-helper', tmp_path / 'no-helper')
    assert platform('apply-power-saver')['record'] == record(None, linux_tuned=False)
    assert programs.calls('sudo') == []


@pytest.mark.parametrize('exit_status, tuned', [(0, True), (1, False)])
def test_helper_runs_through_sudo_without_a_password(probe, programs, tmp_path, exit_status,
                                                     tuned):
    helper = tmp_path / 'kelo-power'
    helper.write_text('#!/bin/sh\nexit 0\n')
    programs.add('sudo', exit_status=exit_status)
    platform = probe('--power-helper', helper)
    assert platform('apply-power-saver')['record'] == record(None, linux_tuned=tuned)
    # A failed apply owes no restore; a successful one is undone.
    assert platform('restore-power-saver')['record'] == record(None, linux_tuned=False)
    expected = [['-n', str(helper), 'apply']]
    if tuned:
        expected.append(['-n', str(helper), 'restore'])
    assert programs.calls('sudo') == expected
    assert platform.value('helper', 'wake') is (exit_status == 0)


@pytest.mark.parametrize('on_charger, switch, external_power, sleeps', [
    (False, 'ignore', 'suspend', False),
    (False, 'suspend', 'ignore', True),
    (True, 'suspend', 'ignore', False),
    (True, 'ignore', 'lock', True),
])
def test_lid_close_sleeps_reads_the_setting_for_the_power_source(
        services, sysfs, probe, on_charger, switch, external_power, sleeps):
    services.logind(handle_lid_switch=switch, handle_lid_switch_external_power=external_power)
    sysfs.battery()
    sysfs.charger(online=on_charger)
    assert probe().value('lid-close-sleeps') is sleeps


def test_lid_close_sleeps_without_logind_or_on_kde(services, probe, kelo_env, sysfs):
    sysfs.battery()
    assert probe().value('lid-close-sleeps') is True
    services.logind(handle_lid_switch='ignore', handle_lid_switch_external_power='ignore')
    assert probe().value('lid-close-sleeps') is False
    assert probe(env=dict(kelo_env, XDG_CURRENT_DESKTOP='KDE')).value('lid-close-sleeps') is True


def test_desktop_handles_lid_on_kde_follows_its_lid_action(probe, kelo_env, home, sysfs):
    kde = dict(kelo_env, XDG_CURRENT_DESKTOP='KDE')
    (home / '.config' / 'powerdevilrc').write_text('[AC][SuspendAndShutdown]\nLidAction=0\n')
    sysfs.battery(status='Full')
    sysfs.charger(online=True)

    assert probe(env=kde).value('kde-lid-action', 'ac') == 0
    assert probe(env=kde).value('kde-lid-action', 'battery') == 1
    assert probe(env=kde).value('desktop-handles-lid') is False
    sysfs.connector('card0-HDMI-A-1', 'connected')
    assert probe(env=kde).value('desktop-handles-lid') is True
    assert probe().value('desktop-handles-lid') is True  # not KDE: logind handles it
    sysfs.charger(online=False)
    sysfs.remove('class/drm')
    assert probe(env=kde).value('desktop-handles-lid') is True  # battery: action 1


def test_the_lid_questions_follow_the_power_source_they_are_given(
        services, sysfs, probe, kelo_env, home):
    services.logind(handle_lid_switch='suspend', handle_lid_switch_external_power='ignore')
    sysfs.battery()
    sysfs.charger(online=True)
    assert probe().value('lid-close-sleeps') is False
    assert probe().value('lid-close-sleeps-on', 'battery') is True
    assert probe().value('lid-close-sleeps-on', 'ac') is False

    kde = dict(kelo_env, XDG_CURRENT_DESKTOP='KDE')
    (home / '.config' / 'powerdevilrc').write_text('[AC][SuspendAndShutdown]\nLidAction=0\n')
    sysfs.charger(online=False)
    assert probe(env=kde).value('desktop-handles-lid-on', 'ac') is False
    assert probe(env=kde).value('desktop-handles-lid-on', 'battery') is True


def test_readings_come_from_the_sysfs_root(sysfs, kelo_env):
    sysfs.battery(status='Discharging', capacity=51, power_now=9_500_000)
    sysfs.thermal_zone(0, 96_000, critical=100_000)
    sysfs.connector('card0-eDP-1', 'connected')
    sysfs.chassis(10)
    lines = run_probe(kelo_env, 'power', 'heat', 'external-display', 'has-lid')
    assert [line['value'] for line in lines] == [
        {'has_energy': True, 'full_energy': 50.0, 'draw': 9.5, 'percent': 51,
         'on_charger': False, 'charging': False},
        3, False, True]


def test_a_failing_helper_restore_stays_owed(probe, programs, tmp_path):
    helper = tmp_path / 'kelo-power'
    helper.write_text('#!/bin/sh\nexit 0\n')
    programs.add('sudo', exit_status=0)
    platform = probe('--power-helper', helper)
    assert platform('apply-power-saver')['record'] == record(None, linux_tuned=True)
    programs.add('sudo', exit_status=1)
    assert platform('restore-power-saver')['record'] == record(None, linux_tuned=True)
    # A second apply while the restore is owed does not run "apply" again.
    assert platform('apply-power-saver')['record'] == record(None, linux_tuned=True)
    assert [call[2] for call in programs.calls('sudo')] == ['apply', 'restore']
