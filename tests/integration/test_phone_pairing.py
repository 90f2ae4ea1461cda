'''Pairing a phone from the tray menu of the real kelo-app: the key in remote.json, the pairing
page with its QR code read back by rsvg-convert and zbarimg, the page opened with xdg-open (a
recording stand-in), and phone control turned off again. Clicked over D-Bus with
tools/tray_host.py as the panel, as in test_tray.py.'''

import json
import re
import shutil
import socket
import subprocess
from urllib.parse import quote

import pytest

from kelo_harness import SOURCE_DIR, wait_until
from ntfy_relay import Relay
from phone import Phone, unb64url
from test_tray import click, config, machine, panel, shown_menu  # noqa: F401 (fixtures)

PANEL_URL = 'https://kelo.example/panel.html'
KEY = re.compile(r'[A-Za-z0-9_-]{43}')


@pytest.fixture
def closed_port():
    '''A loopback port nothing listens on: the phone thread's relay is unreachable at once, so
    its status line shows in the menu, and nothing leaves the machine.'''
    with socket.socket() as probe:
        probe.bind(('127.0.0.1', 0))
        return probe.getsockname()[1]


def write_record(folder, **fields):
    folder.mkdir(mode=0o700, parents=True, exist_ok=True)
    (folder / 'remote.json').write_text(json.dumps(fields, indent=2))


def record(folder):
    return json.loads((folder / 'remote.json').read_text())


def mode(path):
    return path.stat().st_mode & 0o777


def qr_text(page, work):
    '''The text of the QR code drawn in the pairing page.'''
    svg = re.search(r'<svg.*?</svg>', page, re.S)
    assert svg, 'the page has no QR code'
    (work / 'code.svg').write_text(svg.group(0))
    subprocess.run(['rsvg-convert', '-o', str(work / 'code.png'), str(work / 'code.svg')],
                   check=True, timeout=30)
    read = subprocess.run(['zbarimg', '--raw', '-q', str(work / 'code.png')],
                          capture_output=True, text=True, timeout=30)
    assert read.returncode == 0, read.stderr
    return read.stdout.removesuffix('\n')


def link(key, server):
    return f'{PANEL_URL}#k={key}&s={quote(server, safe="")}'


def status_line(menu):
    entry = menu.find('phone:status')
    return entry.label if entry is not None else None


@pytest.mark.skipif(not (shutil.which('rsvg-convert') and shutil.which('zbarimg')),
                    reason='rsvg-convert (librsvg2-bin) and zbarimg (zbar-tools) read the QR code')
def test_pairing_shows_a_code_for_the_link_show_keeps_it_newkey_changes_it_and_off_ends_it(
        machine, panel, programs, kelo_app, app_env, closed_port, tmp_path):
    programs.add('xdg-open')
    folder = tmp_path / 'home' / '.config' / 'kelo'
    server = f'http://127.0.0.1:{closed_port}'
    write_record(folder, enabled=False, key='', server=server, panelUrl=PANEL_URL)
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('phone:on').label == 'Phone control…'
    assert menu.find('phone:show') is None

    menu = click(item, 'phone:on', lambda m: m.find('phone:show') is not None, timeout=30)
    assert menu.find('phone:show').label == 'Phone control: on (show QR code)'
    assert menu.find('phone:off').label == 'Turn off phone control'
    assert menu.find('phone:newkey').label == 'Unpair all phones (new QR code)'
    paired = record(folder)
    assert paired['enabled'] is True
    assert KEY.fullmatch(paired['key'])
    assert (paired['server'], paired['panelUrl']) == (server, PANEL_URL)
    assert mode(folder / 'remote.json') == 0o600
    page_file = folder / 'phone.html'
    assert mode(page_file) == 0o600
    first_link = link(paired['key'], server)
    assert qr_text(page_file.read_text(), tmp_path) == first_link
    assert first_link.replace('&', '&amp;') in page_file.read_text()
    assert wait_until(lambda: programs.calls('xdg-open') == [[str(page_file)]], timeout=30)

    # The phone thread cannot reach its relay and says so in the menu.
    menu = wait_until(lambda: (lambda m: m if status_line(m) else None)(item.menu()), timeout=30)
    assert menu is not None, '\n'.join(item.menu().lines())
    assert status_line(menu).startswith(f"Couldn't reach {server}: ")
    assert not menu.find('phone:status').enabled

    # Showing again keeps the key, so the phones paired stay paired.
    click(item, 'phone:show', lambda m: len(programs.calls('xdg-open')) == 2, timeout=30)
    assert record(folder)['key'] == paired['key']
    assert qr_text(page_file.read_text(), tmp_path) == first_link

    click(item, 'phone:newkey', lambda m: len(programs.calls('xdg-open')) == 3, timeout=30)
    new_key = record(folder)['key']
    assert KEY.fullmatch(new_key) and new_key != paired['key']
    assert qr_text(page_file.read_text(), tmp_path) == link(new_key, server)
    assert mode(page_file) == 0o600

    menu = click(item, 'phone:off', lambda m: m.find('phone:on') is not None, timeout=30)
    assert menu.find('phone:status') is None and menu.find('phone:show') is None
    assert record(folder) == {'enabled': False, 'key': new_key, 'server': server,
                              'panelUrl': PANEL_URL}

    # The keys are only in the two owner-only files.
    assert app.stop() == 0
    output = app.process.stdout.read() + app.process.stderr.read()
    for key in (paired['key'], new_key):
        assert key not in output
        holders = [path.name for path in folder.rglob('*')
                   if path.is_file() and key in path.read_text(errors='replace')]
        assert set(holders) <= {'remote.json', 'phone.html'}


def test_without_a_phone_page_address_pairing_shows_the_setup_page(
        machine, panel, programs, kelo_app, closed_port, tmp_path):
    programs.add('xdg-open')
    folder = tmp_path / 'home' / '.config' / 'kelo'
    write_record(folder, server=f'http://127.0.0.1:{closed_port}')
    kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)

    click(item, 'phone:on', lambda m: m.find('phone:show') is not None, timeout=30)
    paired = record(folder)
    assert paired['enabled'] is True and KEY.fullmatch(paired['key'])
    assert paired['panelUrl'] == ''
    page = (folder / 'phone.html').read_text()
    assert 'One step left' in page
    assert f'<code>{folder / "remote.json"}</code>' in page
    # Run from the build tree, the phone page is the one of the source tree it was built from.
    assert f'<code>{SOURCE_DIR / "web/panel.html"}</code>' in page
    assert paired['key'] not in page and '<svg' not in page
    assert wait_until(lambda: programs.calls('xdg-open') == [[str(folder / 'phone.html')]],
                      timeout=30)


def test_phone_control_on_in_the_record_starts_with_the_app_and_off_survives_a_restart(
        machine, panel, kelo_app, closed_port, tmp_path):
    folder = tmp_path / 'home' / '.config' / 'kelo'
    server = f'http://127.0.0.1:{closed_port}'
    write_record(folder, enabled=True, key='A' * 43, server=server, panelUrl=PANEL_URL)
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('phone:show') is not None
    click(item, 'phone:off', lambda m: m.find('phone:on') is not None, timeout=30)
    assert app.stop() == 0

    kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('phone:on') is not None and menu.find('phone:show') is None
    assert record(folder)['key'] == 'A' * 43


def test_a_new_key_cuts_off_the_phone_paired_before_and_pairs_the_next(
        machine, panel, programs, kelo_app, tmp_path):
    programs.add('xdg-open')
    folder = tmp_path / 'home' / '.config' / 'kelo'
    with Relay() as relay:
        write_record(folder, server=relay.url, panelUrl=PANEL_URL)
        app = kelo_app().wait_until_serving()
        item, menu = shown_menu(panel)
        click(item, 'phone:on', lambda m: m.find('phone:show') is not None, timeout=30)
        old_key = record(folder)['key']
        old_phone = Phone(relay, key=unb64url(old_key))
        # A message published before the subscription opens is not on it.
        assert wait_until(lambda: relay.opened(old_phone.command_topic), timeout=20)

        answer = old_phone.ask('mode', {'mode': 'on'})
        assert answer is not None, 'the paired phone got no answer'
        assert answer['ok'] is True and answer['panel']['mode'] == 'on'
        assert config(app)['mode'] == 'on'
        # The relay is reachable: no status line.
        assert item.menu().find('phone:status') is None

        click(item, 'phone:newkey', lambda m: len(programs.calls('xdg-open')) == 2, timeout=30)
        new_phone = Phone(relay, key=unb64url(record(folder)['key']))
        assert new_phone.command_topic != old_phone.command_topic
        assert new_phone.reply_topic != old_phone.reply_topic
        assert wait_until(lambda: relay.opened(new_phone.command_topic), timeout=20)
        answer = new_phone.ask('mode', {'mode': 'off'})
        assert answer is not None and answer['panel']['mode'] == 'off'

        assert old_phone.ask('mode', {'mode': 'on'}, timeout=5) is None
        assert config(app)['mode'] == 'off'
        assert len(old_phone.replies()) == 1
