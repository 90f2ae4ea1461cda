'''The installed tree: `cmake --install` of the build's component "kelo" under /usr/local,
staged in a temporary DESTDIR, as `make install DESTDIR=...` does it. Checks the programs and
the tray module, the phone page, the menu entry, the icons, the manual pages, the completions
of the three shells, that an installed kelo-app runs its tray and names its installed self in
the watchdog unit and the login item, and that data/uninstall removes exactly what the install
manifest lists.'''

import os
import pathlib
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ElementTree
import zlib

import pytest

import kelo_harness
from cli_helpers import Home
from kelo_harness import wait_until
from test_phone_pairing import closed_port, write_record  # noqa: F401 (fixture)
from test_tray import click, machine, panel, shown_menu  # noqa: F401 (fixtures)

BUILD_DIR = pathlib.Path(os.environ.get('KELO_BUILD_DIR', pathlib.Path(__file__).parents[2] / 'build'))
SOURCE_DIR = pathlib.Path(os.environ.get('KELO_SOURCE_DIR', pathlib.Path(__file__).parents[2]))
PREFIX = '/usr/local'
MANIFEST = BUILD_DIR / 'install_manifest_kelo.txt'
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def install(destdir):
    '''Installs the component "kelo" under DESTDIR and returns the manifest's paths. The
    manifest lies in the build folder, where `make uninstall` reads the one of the last real
    install: it is put back as it was.'''
    kept = MANIFEST.read_bytes() if MANIFEST.exists() else None
    try:
        subprocess.run(['cmake', '--install', str(BUILD_DIR), '--prefix', PREFIX, '--component', 'kelo'],
                       env={**os.environ, 'DESTDIR': str(destdir)}, check=True, capture_output=True,
                       timeout=120)
        return MANIFEST.read_text().splitlines()
    finally:
        if kept is None:
            MANIFEST.unlink(missing_ok=True)
        else:
            MANIFEST.write_bytes(kept)


@pytest.fixture(scope='module')
def tree(tmp_path_factory):
    '''The staged tree; `tree / "bin/kelo"` is the installed kelo.'''
    destdir = tmp_path_factory.mktemp('stage')
    install(destdir)
    return destdir / PREFIX.lstrip('/')


def run(*command, **options):
    return subprocess.run([str(word) for word in command], capture_output=True, text=True,
                          timeout=60, **options)


def read_png(path):
    '''(width, height, rows of RGBA bytes) of an 8-bit RGBA PNG without interlacing.'''
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    at, compressed, header = 8, b'', None
    while at < len(data):
        length, kind = struct.unpack('>I4s', data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            compressed += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 6, 0)
    raw = zlib.decompress(compressed)
    stride = width * 4
    rows, above = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up, corner = above[i], above[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                nearest = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                              (abs(guess - corner), 2, corner))[2]
                line[i] = (line[i] + nearest) & 255
        rows.append(line)
        above = line
    return width, height, rows


def test_the_tree_holds_both_programs_and_the_phone_page(tree):
    for program in ('bin/kelo', 'bin/kelo-app'):
        assert os.access(tree / program, os.X_OK), program
    # kelo-app is one program: no module of its own beside it.
    assert not (tree / 'lib').exists()
    assert (tree / 'share/kelo/panel.html').read_bytes() == (SOURCE_DIR / 'web/panel.html').read_bytes()


def test_the_installed_kelo_runs_and_says_the_build_s_version(tree, tmp_path):
    home = Home(tmp_path)
    installed = run(tree / 'bin/kelo', 'version', env=home.env)
    built = run(BUILD_DIR / 'bin/kelo', 'version', env=home.env)
    assert (installed.returncode, installed.stderr) == (0, '')
    assert installed.stdout == built.stdout and installed.stdout.startswith('kelo ')
    assert run(tree / 'bin/kelo', 'help', env=home.env).returncode == 0


def test_kelo_install_from_the_tree_has_the_watchdog_run_the_installed_kelo_app(tree, tmp_path):
    home = Home(tmp_path / 'home')
    tools = tmp_path / 'tools'
    tools.mkdir()
    (tools / 'systemctl').write_text('#!/bin/sh\nexit 0\n')
    (tools / 'systemctl').chmod(0o755)
    home.env['PATH'] = f'{tools}:{home.env["PATH"]}'
    result = run(tree / 'bin/kelo', 'install', env=home.env)
    assert (result.returncode, result.stdout) == (0, 'Watchdog installed.\n'), result.stderr
    unit = (home.root / '.config/systemd/user/kelo-watchdog.service').read_text()
    assert f'ExecStart="{tree}/bin/kelo-app" watchdog\n' in unit


def test_the_menu_entry_is_valid_and_starts_kelo_app_with_kelo_s_icon(tree):
    entry = tree / 'share/applications/kelo.desktop'
    checked = run('desktop-file-validate', entry)
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, '', '')
    lines = entry.read_text().splitlines()
    assert {'Exec=kelo-app', 'Icon=kelo', 'Type=Application'} <= set(lines)


def test_the_icon_is_there_at_every_size_and_the_svg_draws_the_same_picture(tree, tmp_path):
    icons = tree / 'share/icons/hicolor'
    svg = icons / 'scalable/apps/kelo.svg'
    assert ElementTree.parse(svg).getroot().tag == '{http://www.w3.org/2000/svg}svg'
    for size in ICON_SIZES:
        width, height, _ = read_png(icons / f'{size}x{size}/apps/kelo.png')
        assert (width, height) == (size, size)
    # The scalable icon and the drawn ones are two renderings of one design: rsvg's picture of
    # the SVG and Kelo's own picture differ only in the anti-aliasing of the edges.
    rendered = tmp_path / 'svg.png'
    run('rsvg-convert', '-w', 128, '-h', 128, '-o', rendered, svg).check_returncode()
    _, _, ours = read_png(icons / '128x128/apps/kelo.png')
    _, _, theirs = read_png(rendered)
    differences = [abs(a - b) for row, other in zip(ours, theirs) for a, b in zip(row, other)]
    assert sum(differences) / len(differences) < 2


@pytest.mark.parametrize('page', ['kelo', 'kelo-app'])
def test_the_manual_pages_read_without_a_warning(tree, page):
    manual = tree / f'share/man/man1/{page}.1'
    linted = run('mandoc', '-T', 'lint', manual)
    assert (linted.returncode, linted.stdout, linted.stderr) == (0, '', '')
    shown = run('man', '--warnings', '-l', manual, env={**os.environ, 'MANWIDTH': '80'})
    assert (shown.returncode, shown.stderr) == (0, '')
    assert f'{page.upper()}(1)' in shown.stdout


def test_the_manual_of_kelo_describes_every_command_kelo_help_lists(tree, tmp_path):
    text = run('man', '-l', tree / 'share/man/man1/kelo.1',
               env={**os.environ, 'MANWIDTH': '200'}).stdout
    commands = text.split('\nCOMMANDS\n')[1].split('\nSETTINGS\n')[0]
    help_text = run(tree / 'bin/kelo', 'help', env=Home(tmp_path).env).stdout
    # The command word follows "kelo" in the synopsis column; the status line has none.
    listed = [line[2:32].split()[1] for line in help_text.splitlines()
              if line.startswith('  kelo ') and len(line[2:32].split()) > 1]
    assert {'run', 'set', 'connect', 'doctor', 'uninstall'} <= set(listed)
    for command in listed:
        assert f'kelo {command}' in commands, command
    for section in ('SETTINGS', 'ENVIRONMENT', 'FILES', 'EXIT STATUS'):
        assert f'\n{section}\n' in text
    assert 'quiet_minutes' in text and 'XDG_CONFIG_HOME' in text and 'touched.json' in text


def bash_completes(tree, *words):
    '''What bash offers for the last of `words`, with the completion loaded the way
    bash-completion finds an installed program's: from XDG_DATA_DIRS on first use.'''
    script = ('source /usr/share/bash-completion/bash_completion\n'
              '_completion_loader kelo\n'
              'complete -p kelo >&2\n'
              'COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kelo\n'
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    result = run('bash', '-c', script, 'bash', 'kelo', *words,
                 env={**os.environ, 'XDG_DATA_DIRS': str(tree / 'share')})
    assert result.returncode == 0 and result.stderr.startswith('complete -F _kelo kelo'), result.stderr
    return result.stdout.split()


@pytest.mark.parametrize('words, offered', [
    ((['se'], {'set', 'settings'})),
    ((['set', ''], {'quiet_minutes', 'battery_floor', 'heat_guard', 'ntfy_topic'})),
    ((['--json', 'set', 'heat_guard', ''], {'on', 'off'})),
    ((['preset', ''], {'max_battery', 'balanced', 'full_speed'})),
    ((['rule', 'slack', ''], {'leave', 'slow', 'pause', 'default'})),
    ((['connect', ''], {'claude', 'codex'})),
    ((['check-in', ''], {'0', '15', '30', '60'})),
])
def test_bash_completes_commands_and_their_words(tree, words, offered):
    assert offered <= set(bash_completes(tree, *words))


def test_bash_offers_nothing_for_a_value_it_cannot_list_and_programs_after_run(tree):
    assert bash_completes(tree, 'set', 'quiet_minutes', '') == []
    assert 'bash' in bash_completes(tree, 'run', '--', 'bas')


def test_zsh_finds_the_completion_and_reads_it(tree):
    completion = tree / 'share/zsh/site-functions/_kelo'
    assert run('zsh', '-n', completion).returncode == 0
    found = run('zsh', '-f', '-c', f'fpath=({completion.parent} $fpath); autoload -Uz compinit; '
                'compinit -u -D; print -r -- $_comps[kelo]')
    assert found.stdout == '_kelo\n', found.stderr


def test_fish_finds_the_completion_and_completes_settings(tree, tmp_path):
    completion = tree / 'share/fish/vendor_completions.d/kelo.fish'
    assert run('fish', '-n', completion).returncode == 0
    # fish reads vendor completions from XDG_DATA_DIRS, as it would from /usr/local/share, for
    # the programs it finds on PATH.
    env = {**os.environ, 'XDG_DATA_DIRS': str(tree / 'share'), 'HOME': str(tmp_path),
           'XDG_CONFIG_HOME': str(tmp_path / 'config'), 'PATH': f'{tree / "bin"}:{os.environ["PATH"]}'}
    keys = run('fish', '-c', "complete -C 'kelo set '", env=env)
    assert {'quiet_minutes', 'heat_guard'} <= {line.split('\t')[0] for line in keys.stdout.splitlines()}
    values = run('fish', '-c', "complete -C 'kelo set heat_guard '", env=env)
    assert values.stdout.split() == ['off', 'on']
    # Every command, preset and rule comes with what it does.
    for line, words in (('kelo ', {'preset', 'rule', 'run', 'doctor'}),
                        ('kelo preset ', {'max_battery', 'balanced', 'full_speed'}),
                        ('kelo rule slack ', {'leave', 'slow', 'pause', 'default'})):
        offered = run('fish', '-c', f"complete -C '{line}'", env=env).stdout.splitlines()
        described = dict(entry.partition('\t')[::2] for entry in offered)
        assert words <= set(described), offered
        assert all(described.values()), offered


def test_the_installed_kelo_app_runs_its_tray_and_names_its_installed_self(
        tree, machine, panel, programs, kelo_app, closed_port, monkeypatch, tmp_path):
    # The harness starts the programs of the tree instead of the build's.
    monkeypatch.setattr(kelo_harness, 'BUILD_DIR', tree)
    programs.add('xdg-open')
    folder = tmp_path / 'home/.config/kelo'
    write_record(folder, server=f'http://127.0.0.1:{closed_port}')
    app = kelo_app().wait_until_serving()
    item, _ = shown_menu(panel)

    # The first start installed the watchdog, the way an installed Kelo does it.
    unit = (tmp_path / 'home/.config/systemd/user/kelo-watchdog.service').read_text()
    assert f'ExecStart="{tree}/bin/kelo-app" watchdog\n' in unit
    click(item, 'login', lambda m: m.find('login').checked)
    entry = tmp_path / 'home/.config/autostart/kelo.desktop'
    assert wait_until(entry.exists, timeout=10)
    assert f'Exec="{tree}/bin/kelo-app"\n' in entry.read_text()
    # Without a phone page address, pairing points at the phone page installed with it.
    click(item, 'phone:on', lambda m: m.find('phone:show') is not None, timeout=30)
    assert f'<code>{tree}/share/kelo/panel.html</code>' in (folder / 'phone.html').read_text()
    assert app.stop() == 0


def test_uninstall_removes_what_the_manifest_lists_and_nothing_else(tmp_path):
    destdir = tmp_path / 'stage'
    listed = install(destdir)
    files = sorted('/' + str(path.relative_to(destdir)) for path in destdir.rglob('*') if not path.is_dir())
    assert files == sorted(listed)
    manifest = tmp_path / 'manifest.txt'
    manifest.write_text('\n'.join(listed) + '\n')
    foreign = destdir / PREFIX.lstrip('/') / 'share/kelo/notes.txt'
    foreign.write_text('not Kelo\'s')
    result = run(SOURCE_DIR / 'data/uninstall', manifest, env={**os.environ, 'DESTDIR': str(destdir)})
    assert result.returncode == 0, result.stderr
    left = [path for path in destdir.rglob('*') if not path.is_dir()]
    assert left == [foreign]
