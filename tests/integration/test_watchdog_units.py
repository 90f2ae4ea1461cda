'''Installing the watchdog units through `kelo install`, against a recording systemctl.'''

import subprocess

from kelo_harness import binary


def kelo(kelo_env, *arguments):
    return subprocess.run([str(binary('kelo')), *arguments], env=kelo_env, capture_output=True,
                          text=True, timeout=60)


def test_install_writes_both_units_for_the_tray_program_and_enables_the_timer(
        kelo_env, programs, home):
    result = kelo(kelo_env, 'install')
    assert result.returncode == 0, result.stderr
    units = home / '.config' / 'systemd' / 'user'
    service = (units / 'kelo-watchdog.service').read_text()
    assert f'ExecStart="{binary("kelo-app")}" watchdog\n' in service
    assert (units / 'kelo-watchdog.timer').read_text().endswith('WantedBy=timers.target\n')
    assert programs.calls('systemctl') == [
        ['--user', 'daemon-reload'], ['--user', 'enable', '--now', 'kelo-watchdog.timer']]


def test_a_failing_reload_ends_the_install_with_its_command_line(kelo_env, programs):
    programs.add('systemctl', exit_status=1)
    result = kelo(kelo_env, 'install')
    assert result.returncode != 0
    assert 'systemctl --user daemon-reload:' in result.stderr
    assert programs.calls('systemctl') == [['--user', 'daemon-reload']]
