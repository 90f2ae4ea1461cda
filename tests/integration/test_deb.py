'''The Debian packages CPack makes from this build (what `make deb` makes from its own release
build): their control fields, their contents unpacked into a scratch root, and the programs
run from there.'''

import gzip
import os
import re
import shutil
import subprocess

import pytest

from kelo_harness import BUILD_DIR, SESSION_VARIABLES


@pytest.fixture(scope='module')
def packages(tmp_path_factory):
    '''Every package of the build by name, made once for this file.'''
    folder = tmp_path_factory.mktemp('packages')
    subprocess.run(['cpack', '-G', 'DEB', '--config', str(BUILD_DIR / 'CPackConfig.cmake'),
                    '-B', str(folder)], check=True, capture_output=True, timeout=300)
    found = {}
    for deb in folder.glob('*.deb'):
        found[field(deb, 'Package')] = deb
    return found


def field(deb, name):
    return subprocess.run(['dpkg-deb', '-f', str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def components():
    '''The install components the build packages, as its CPack configuration lists them.'''
    text = (BUILD_DIR / 'CPackConfig.cmake').read_text()
    listed = re.search(r'set\(CPACK_COMPONENTS_ALL "([^"]*)"\)', text).group(1)
    return set(listed.split(';'))


@pytest.fixture(scope='module')
def root(packages, tmp_path_factory):
    '''The kelo package unpacked as dpkg would install it.'''
    folder = tmp_path_factory.mktemp('root')
    subprocess.run(['dpkg', '-x', str(packages['kelo']), str(folder)], check=True)
    return folder


def test_one_package_per_component_named_as_apt_expects(packages):
    assert set(packages) == components()
    assert 'kelo' in packages
    architecture = subprocess.run(['dpkg', '--print-architecture'], check=True,
                                  capture_output=True, text=True).stdout.strip()
    assert packages['kelo'].name == f'kelo_1.0.0_{architecture}.deb'


def test_the_kelo_package_names_its_libraries_and_recommends_the_phone_ones(packages):
    deb = packages['kelo']
    assert (field(deb, 'Package'), field(deb, 'Version')) == ('kelo', '1.0.0')
    # Computed by dpkg-shlibdeps from what the programs link; the tray needs no toolkit.
    depends = field(deb, 'Depends')
    for library in ('libc6', 'libsystemd0'):
        assert re.search(rf'(^|, ){library} ', depends), depends
    assert 'gtk' not in depends
    # Opened at run time, so no tool can find them: named by hand. Only phone alerts and phone
    # control need them.
    assert field(deb, 'Recommends') == 'libcurl4, libssl3, libqrencode4'


def test_the_power_helper_package_depends_on_sudo_and_keeps_its_rule(packages):
    if 'kelo-power' not in components():
        assert 'kelo-power' not in packages
        return
    deb = packages['kelo-power']
    assert 'sudo' in re.split(r'[ ,]+', field(deb, 'Depends'))
    conffiles = subprocess.run(['dpkg-deb', '--info', str(deb), 'conffiles'], check=True,
                               capture_output=True, text=True).stdout
    assert conffiles.split() == ['/etc/sudoers.d/kelo-power']


def test_kelo_runs_from_the_unpacked_package(root):
    kelo = root / 'usr' / 'bin' / 'kelo'
    version = subprocess.run([str(kelo), 'version'], capture_output=True, text=True, timeout=30)
    assert (version.returncode, version.stdout, version.stderr) == (0, 'kelo 1.0.0\n', '')
    help_text = subprocess.run([str(kelo), 'help'], capture_output=True, text=True, timeout=30)
    assert help_text.returncode == 0
    assert help_text.stdout.startswith('kelo 1.0.0\nkelo: keep the laptop awake')
    assert '  kelo doctor ' in help_text.stdout


def test_the_packaged_kelo_app_starts_from_the_package_tree(root, tmp_path):
    env = {key: value for key, value in os.environ.items() if key not in SESSION_VARIABLES}
    runtime = tmp_path / 'runtime'
    runtime.mkdir(mode=0o700)
    env.update(HOME=str(tmp_path), XDG_CONFIG_HOME=str(tmp_path / 'config'),
               XDG_RUNTIME_DIR=str(runtime))
    # No session bus: it starts, finds every library it needs, and says what is missing.
    started = subprocess.run([str(root / 'usr' / 'bin' / 'kelo-app')], env=env,
                             capture_output=True, text=True, timeout=30)
    assert started.returncode == 1
    assert started.stderr.startswith('kelo-app: no desktop session'), started.stderr
    watchdog = subprocess.run([str(root / 'usr' / 'bin' / 'kelo-app'), 'watchdog'], env=env,
                              capture_output=True, text=True, timeout=30)
    assert watchdog.returncode == 0
    assert watchdog.stdout in ('alive\n', 'restored\n'), watchdog.stdout


def searched_folders(command, tmp_path):
    env = {key: value for key, value in os.environ.items() if key != 'XDG_DATA_DIRS'}
    env['HOME'] = str(tmp_path)
    return subprocess.run(command, env=env, check=True, capture_output=True,
                          text=True).stdout.split()


def test_each_shell_finds_its_completion_where_the_package_puts_it(root, tmp_path):
    # Where the shells of this system look for the completions of packaged programs.
    searched = {
        '_kelo': searched_folders(['zsh', '-f', '-c', 'print -l $fpath'], tmp_path),
        'kelo.fish': searched_folders(['fish', '-c', 'printf "%s\\n" $fish_complete_path'],
                                      tmp_path),
        'kelo': searched_folders(['pkg-config', '--variable=completionsdir', 'bash-completion'],
                                 tmp_path),
    }
    for name, folders in searched.items():
        shipped = [path for path in (root / 'usr' / 'share').rglob(name) if path.is_file()]
        assert len(shipped) == 1, (name, shipped)
        assert f'/{shipped[0].parent.relative_to(root)}' in folders, (shipped[0], folders)


def test_the_package_documents_its_licence_and_changes(root):
    doc = root / 'usr' / 'share' / 'doc' / 'kelo'
    copyright_text = (doc / 'copyright').read_text()
    assert copyright_text.startswith(
        'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n')
    assert 'License: MIT\n Permission is hereby granted' in copyright_text
    with gzip.open(doc / 'changelog.gz', 'rt') as changelog:
        assert changelog.readline().startswith('kelo (1.0.0) ')


def test_lintian_finds_no_errors(packages):
    if shutil.which('lintian') is None:
        pytest.fail('lintian is missing: scripts/install-deps installs it')
    result = subprocess.run(['lintian', '--fail-on', 'error', *map(str, packages.values())],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
