'''kelo-power, the privileged helper, against a fake sysfs tree and a fake /run.

The tests run the test build (kelo-power-testable), whose first argument is the folder that
stands in for "/"; the installed build has no such argument and must refuse that form.
'''

import os
import stat
import subprocess
from pathlib import Path

import pytest

BUILD = Path(os.environ.get('KELO_BUILD_DIR', Path(__file__).resolve().parents[2] / 'build'))
TESTABLE = BUILD / 'tests' / 'kelo-power-testable'
INSTALLED = BUILD / 'libexec' / 'kelo-power'

CPU = 'sys/devices/system/cpu'
ALARM = 'sys/class/rtc/rtc0/wakealarm'
SAVED = 'run/kelo-power/energy_performance_preference'


def epp(cpu):
    return f'{CPU}/cpu{cpu}/cpufreq/energy_performance_preference'


@pytest.fixture
def root(tmp_path):
    '''A laptop in miniature: cpu0 and cpu1 offer "power", cpu2's driver does not, cpu3 has no
    cpufreq at all; the RTC alarm holds an old alarm. Values are written without a newline,
    as the helper writes them, so a restored tree compares equal byte for byte.'''
    base = tmp_path / 'root'
    offers = 'default performance balance_performance balance_power power \n'
    for cpu, (available, value) in enumerate([(offers, 'balance_performance'),
                                              (offers, 'performance'),
                                              ('performance \n', 'performance')]):
        folder = base / CPU / f'cpu{cpu}' / 'cpufreq'
        folder.mkdir(parents=True)
        (folder / 'energy_performance_available_preferences').write_text(available)
        (folder / 'energy_performance_preference').write_text(value)
    (base / CPU / 'cpu3').mkdir(parents=True)
    (base / CPU / 'cpufreq').mkdir()  # not a CPU
    (base / ALARM).parent.mkdir(parents=True)
    (base / ALARM).write_text('1700000000')
    (base / 'run').mkdir()
    return base


def helper(root, *arguments, program=TESTABLE):
    return subprocess.run([str(program), str(root), *arguments], capture_output=True, text=True,
                          timeout=10, check=False)


def tree(root):
    '''Every path under `root` with its kind, permission bits and contents.'''
    found = {}
    for folder, names, files in os.walk(root):
        for name in names + files:
            path = Path(folder) / name
            info = path.lstat()
            content = path.read_bytes() if stat.S_ISREG(info.st_mode) else None
            found[str(path.relative_to(root))] = (stat.S_IFMT(info.st_mode),
                                                  stat.S_IMODE(info.st_mode), content)
    return found


def read(root, name):
    return (root / name).read_text()


@pytest.mark.parametrize('seconds', ['1', '900', '31536000'])
def test_wake_sets_the_alarm_that_many_seconds_ahead(root, seconds):
    result = helper(root, 'wake', seconds)
    assert (result.returncode, result.stderr) == (0, '')
    assert read(root, ALARM) == '+' + seconds


def test_wake_off_clears_the_alarm(root):
    assert helper(root, 'wake', 'off').returncode == 0
    assert read(root, ALARM) == '0'


def test_wake_fails_with_status_1_when_the_machine_has_no_alarm(root):
    (root / ALARM).unlink()
    result = helper(root, 'wake', '60')
    assert result.returncode == 1
    assert 'wakealarm' in result.stderr
    assert not (root / ALARM).exists()  # never created


def test_apply_lowers_the_preference_where_offered_and_restore_puts_back_the_users(root):
    before = tree(root)

    assert helper(root, 'apply').returncode == 0
    assert [read(root, epp(cpu)) for cpu in range(3)] == ['power', 'power', 'performance']
    folder = (root / SAVED).parent
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE((root / SAVED).stat().st_mode) == 0o600
    assert read(root, SAVED) == 'cpu0 balance_performance\ncpu1 performance\n'

    # A second apply (the lid closed again before a restore) keeps the user's values.
    assert helper(root, 'apply').returncode == 0
    assert read(root, SAVED) == 'cpu0 balance_performance\ncpu1 performance\n'

    assert helper(root, 'restore').returncode == 0
    after = tree(root)
    del after['run/kelo-power']
    assert after == before


def test_restore_with_nothing_saved_writes_nothing(root):
    before = tree(root)
    assert helper(root, 'restore').returncode == 0
    assert tree(root) == before
    (root / 'run/kelo-power').mkdir(mode=0o700)
    before = tree(root)
    assert helper(root, 'restore').returncode == 0
    assert tree(root) == before


def test_apply_on_a_machine_without_preferences_changes_nothing(root):
    for cpu in range(3):
        (root / epp(cpu)).parent.joinpath('energy_performance_available_preferences').unlink()
    before = tree(root)
    assert helper(root, 'apply').returncode == 0
    assert tree(root) == before


def test_a_saved_folder_that_is_a_symlink_or_open_to_others_is_refused(root, tmp_path):
    elsewhere = tmp_path / 'elsewhere'
    elsewhere.mkdir(mode=0o700)
    (root / 'run/kelo-power').symlink_to(elsewhere)
    before = tree(root)
    result = helper(root, 'apply')
    assert result.returncode == 1
    assert tree(root) == before
    assert list(elsewhere.iterdir()) == []

    (root / 'run/kelo-power').unlink()
    (root / 'run/kelo-power').mkdir()
    os.chmod(root / 'run/kelo-power', 0o777)
    before = tree(root)
    for command in ('apply', 'restore'):
        assert helper(root, command).returncode == 1
        assert tree(root) == before

    if os.geteuid() == 0:  # a folder of another owner: only root can make one
        os.chmod(root / 'run/kelo-power', 0o700)
        os.chown(root / 'run/kelo-power', 65534, 65534)
        before = tree(root)
        for command in ('apply', 'restore'):
            assert helper(root, command).returncode == 1
            assert tree(root) == before


def test_a_saved_file_it_never_wrote_is_refused_and_nothing_is_written(root):
    (root / 'run/kelo-power').mkdir(mode=0o700)
    cases = {
        'a path instead of a CPU': 'cpu0 balance_performance\n../../etc/x power\n',
        'a value with a slash': 'cpu0 /etc/passwd\n',
        'a missing value': 'cpu0\n',
    }
    for name, content in cases.items():
        (root / SAVED).write_text(content)
        before = tree(root)
        result = helper(root, 'restore')
        assert result.returncode == 1, name
        assert tree(root) == before, name


def test_a_restore_that_cannot_write_keeps_the_saved_values_for_a_retry(root):
    assert helper(root, 'apply').returncode == 0
    (root / epp(1)).unlink()  # the CPU's preference went away
    assert helper(root, 'restore').returncode == 1
    assert read(root, epp(0)) == 'balance_performance'
    assert read(root, SAVED) == 'cpu0 balance_performance\ncpu1 performance\n'


REFUSED = [
    [],
    ['wake'],
    ['wake', '60', 'off'],
    ['apply', 'now'],
    ['restore', 'restore'],
    ['wake', '-5'],
    ['wake', '0'],
    ['wake', '31536001'],
    ['wake', '99999999999999999999'],
    ['wake', '+5'],
    ['wake', '05'],
    ['wake', '5s'],
    ['wake', ' 5'],
    ['wake', '5 '],
    ['wake', '0x10'],
    ['wake', ''],
    ['wake', 'OFF'],
    ['wake', '/etc/x'],
    ['/etc/x'],
    ['apply', '/etc/x'],
    ['Apply'],
    ['suspend'],
    [''],
    ['--help'],
]


@pytest.mark.parametrize('arguments', REFUSED, ids=lambda words: repr(words))
def test_every_other_command_line_is_refused_with_nothing_written(root, arguments):
    (root / 'run/kelo-power').mkdir(mode=0o700)
    (root / SAVED).write_text('cpu0 default\n')  # a restore would write it
    before = tree(root)
    result = helper(root, *arguments)
    assert result.returncode == 2
    assert result.stderr.startswith('usage: kelo-power ')
    assert tree(root) == before


def test_the_installed_build_has_no_test_root(root):
    before = tree(root)
    for arguments in (['wake', 'off'], ['restore'], ['wake', '60']):
        result = helper(root, *arguments, program=INSTALLED)
        assert result.returncode == 2, arguments
        assert result.stderr.startswith('usage: kelo-power ')
    assert tree(root) == before


def installed_prefix():
    for line in (BUILD / 'CMakeCache.txt').read_text().splitlines():
        if line.startswith('CMAKE_INSTALL_PREFIX:'):
            return line.split('=', 1)[1]
    raise AssertionError('no CMAKE_INSTALL_PREFIX in the build')


def test_the_helper_component_installs_the_helper_and_a_valid_sudo_rule(tmp_path):
    stage = tmp_path / 'stage'
    subprocess.run(['cmake', '--install', str(BUILD), '--component', 'kelo-power'],
                   env={**os.environ, 'DESTDIR': str(stage)}, check=True, capture_output=True,
                   timeout=60)
    helper_path = installed_prefix() + '/libexec/kelo-power'
    rule = stage / 'etc/sudoers.d/kelo-power'
    files = sorted(str(path.relative_to(stage)) for path in stage.rglob('*') if path.is_file())
    assert files == sorted(['etc/sudoers.d/kelo-power', helper_path.lstrip('/')])
    assert stat.S_IMODE(rule.stat().st_mode) == 0o440
    assert os.access(stage / helper_path.lstrip('/'), os.X_OK)

    checked = subprocess.run(['visudo', '-c', '-f', str(rule)], capture_output=True, text=True,
                             timeout=10, check=False)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    commands = [line for line in rule.read_text().splitlines() if helper_path in line]
    assert [line.split(helper_path, 1)[1].rstrip(', \\') for line in commands] == [
        ' apply', ' restore', ' wake off', ' wake *']
