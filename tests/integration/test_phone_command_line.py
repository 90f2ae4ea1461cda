'''`kelo phone` against the real kelo-app: each form, the pairing link and its QR code drawn in a
terminal (read back with zbarimg from an image of the very modules drawn), the `--json` reply,
the phone page address check, and "needs a phone page address" in the menu and on the command
line while no relay connection is opened.'''

import json
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from kelo_harness import binary, wait_until
from ntfy_relay import Relay
from phone import Phone, unb64url
from test_phone_pairing import KEY, PANEL_URL, mode, record, write_record
from test_tray import machine, panel, shown_menu  # noqa: F401 (fixtures)

NEEDS_PAGE = 'Phone control: needs a phone page address'
SET_PAGE = 'Set it with: kelo phone page <https-address>'
HALF_BLOCKS = {' ': (0, 0), '\u2580': (1, 0), '\u2584': (0, 1), '\u2588': (1, 1)}
ESCAPE = re.compile(r'\x1b\[[0-9;]*m')


@pytest.fixture
def relay():
    with Relay(stream_seconds=30, keepalive_seconds=0.5) as started:
        yield started


def folder_of(app_env):
    return Path(app_env['XDG_CONFIG_HOME']) / 'kelo'


def subscribed(relay):
    return [r for r in relay.requests() if r['method'] == 'GET' and r['path'].endswith('/json')]


def kelo(app, *words):
    result = app.kelo('phone', *words)
    return result.returncode, result.stdout, result.stderr


def at_a_terminal(app, *words, env=None):
    '''Runs `kelo phone <words>` with a terminal as its output (in the app's environment unless
    given another); returns (status, what it showed).'''
    primary, secondary = pty.openpty()
    process = subprocess.Popen([str(binary('kelo')), 'phone', *words], env=env or app.env,
                               stdin=subprocess.DEVNULL, stdout=secondary,
                               stderr=subprocess.PIPE)
    os.close(secondary)
    shown = b''
    while True:
        ready, _, _ = select.select([primary], [], [], 30)
        assert ready, f'kelo showed nothing more: {shown!r}'
        try:
            chunk = os.read(primary, 65536)
        except OSError:
            break  # the terminal closes with the process
        if not chunk:
            break
        shown += chunk
    os.close(primary)
    status = process.wait(timeout=10)
    process.stderr.close()
    return status, shown.decode().replace('\r\n', '\n')


def modules_drawn(text):
    '''The QR modules of the half-block lines of `text`, as rows of 0 (light) and 1 (dark).'''
    rows = []
    for line in text.split('\n'):
        if '\x1b[' not in line:
            continue
        cells = ESCAPE.sub('', line)
        assert set(cells) <= set(HALF_BLOCKS), repr(cells)
        rows.append([HALF_BLOCKS[c][0] for c in cells])
        rows.append([HALF_BLOCKS[c][1] for c in cells])
    return rows


def png(rows, scale=8):
    '''A greyscale PNG of `rows`, each module `scale` pixels square.'''
    raw = b''
    for row in rows:
        line = bytes(0 if dark else 255 for dark in row for _ in range(scale))
        raw += (b'\0' + line) * scale

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    header = struct.pack('>IIBBBBB', len(rows[0]) * scale, len(rows) * scale, 8, 0, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw))
            + chunk(b'IEND', b''))


def read_code(rows, work):
    image = work / 'terminal-code.png'
    image.write_bytes(png(rows))
    read = subprocess.run(['zbarimg', '--raw', '-q', str(image)], capture_output=True, text=True,
                          timeout=30)
    assert read.returncode == 0, read.stderr
    return read.stdout.removesuffix('\n')


def test_each_form_of_kelo_phone_and_no_relay_connection_until_there_is_a_phone_page(
        machine, panel, relay, kelo_app, app_env):
    folder = folder_of(app_env)
    write_record(folder, server=relay.url)
    app = kelo_app().wait_until_serving()

    status, shown, errors = kelo(app)
    assert (status, errors) == (0, '')
    assert shown == ('Phone control: off\nPaired: no (kelo phone pair shows the code)\n'
                     f'Relay: {relay.url}\nPhone page: none\n')

    # Nothing to pair with yet: nothing changes.
    status, shown, errors = kelo(app, 'pair')
    assert status != 0 and shown == ''
    assert errors == ('kelo: Pairing needs a phone page address first. Set it with: kelo phone '
                      'page <https-address>\n')
    assert record(folder) == {'server': relay.url}

    # On without a phone page address: it says so, and the relay is not asked.
    status, shown, errors = kelo(app, 'on')
    assert (status, errors) == (0, '')
    assert shown.startswith(f'{NEEDS_PAGE}\n{SET_PAGE}\nPaired: yes\n'), shown
    assert record(folder)['enabled'] is True and KEY.fullmatch(record(folder)['key'])
    item, menu = shown_menu(panel)
    assert menu.find('phone:show').label == NEEDS_PAGE
    assert menu.find('phone:page').label == SET_PAGE
    assert subscribed(relay) == []

    for refused in ('http://kelo.example/panel.html', 'https://kelo.example/panel.html#k=1',
                    'kelo.example'):
        status, shown, errors = kelo(app, 'page', refused)
        assert status != 0 and shown == '', refused
        assert errors.startswith('kelo: The phone page needs an https address'), errors
    assert record(folder).get('panelUrl', '') == ''

    status, shown, errors = kelo(app, 'page', PANEL_URL)
    assert (status, errors) == (0, '')
    assert shown == (f'Phone control: on\nPaired: yes\nRelay: {relay.url}\n'
                     f'Phone page: {PANEL_URL}\n')
    assert record(folder)['panelUrl'] == PANEL_URL
    phone = Phone(relay, key=unb64url(record(folder)['key']))
    assert wait_until(lambda: relay.opened(phone.command_topic), timeout=20)
    assert phone.ask('panel')['ok'] is True

    # Not a terminal: the link alone, which opens for the phone that has this key.
    status, shown, errors = kelo(app, 'pair')
    assert (status, errors) == (0, '')
    assert shown == shown_link(folder, relay) + '\n'
    status, shown, errors = kelo(app, 'pair', '--json')
    reply = json.loads(shown)
    assert reply['ok'] is True and reply['link'] == shown_link(folder, relay)
    assert (reply['phone_control'], reply['paired'], reply['panel_url']) == ('on', True, PANEL_URL)

    old_key = record(folder)['key']
    status, shown, errors = kelo(app, 'pair', '--new-key')
    assert status == 0 and record(folder)['key'] != old_key
    assert shown == shown_link(folder, relay) + '\n'

    status, shown, errors = kelo(app, 'off')
    assert (status, errors) == (0, '')
    assert shown.startswith('Phone control: off\nPaired: yes\n')
    assert record(folder)['enabled'] is False and KEY.fullmatch(record(folder)['key'])
    status, shown, errors = kelo(app, 'page', 'default')
    assert status == 0 and record(folder)['panelUrl'] == ''

    status, shown, errors = kelo(app, 'pair', 'now')
    assert status != 0 and errors.startswith('kelo: usage: kelo phone ')

    # The keys went to the person's terminal only: nothing kept or logged holds them.
    assert app.stop() == 0
    output = app.process.stdout.read() + app.process.stderr.read()
    assert old_key not in output and record(folder)['key'] not in output
    holders = {path.name for path in folder.rglob('*') if path.is_file()
               and record(folder)['key'] in path.read_text(errors='replace')}
    assert holders == {'remote.json'}


def shown_link(folder, relay):
    server = relay.url.replace(':', '%3A').replace('/', '%2F')
    return f'{PANEL_URL}#k={record(folder)["key"]}&s={server}'


@pytest.mark.skipif(not shutil.which('zbarimg'), reason='zbarimg (zbar-tools) reads the QR code')
def test_at_a_terminal_pairing_draws_a_code_that_reads_back_as_the_link(machine, relay, kelo_app,
                                                                       app_env, tmp_path):
    folder = folder_of(app_env)
    write_record(folder, server=relay.url, panelUrl=PANEL_URL)
    app = kelo_app().wait_until_serving()

    status, shown = at_a_terminal(app, 'pair')
    assert status == 0, shown
    link = shown_link(folder, relay)
    rows = modules_drawn(shown)
    # Square, with a quiet zone of 4 light modules on every side.
    assert len(rows[0]) in (len(rows), len(rows) - 1)
    rows = rows[:len(rows[0])]
    assert all(not any(row) for row in rows[:4] + rows[-4:])
    assert all(not any(row[:4] + row[-4:]) for row in rows)
    assert read_code(rows, tmp_path) == link
    assert f'\n{link}\n' in shown
    assert 'Anyone with this code can control this laptop' in shown

    # With --json a terminal gets the reply, not a drawing.
    status, shown = at_a_terminal(app, 'pair', '--json')
    assert status == 0 and '\x1b[' not in shown
    assert json.loads(shown)['link'] == link


def test_the_reply_that_holds_the_link_is_owner_only(machine, relay, kelo_app, app_env):
    folder = folder_of(app_env)
    write_record(folder, server=relay.url, panelUrl=PANEL_URL)
    app = kelo_app().wait_until_serving()
    requests = folder / 'requests'
    requests.mkdir(mode=0o700, exist_ok=True)
    (requests / 'pairing1.tmp').write_text(json.dumps(
        {'cmd': 'phone', 'args': {'action': 'pair', 'new_key': False}}))
    (requests / 'pairing1.tmp').rename(requests / 'pairing1.json')
    reply = folder / 'replies' / 'pairing1.json'
    assert wait_until(reply.exists, timeout=10)
    assert json.loads(reply.read_text())['link'].startswith(PANEL_URL + '#k=')
    assert mode(reply) == 0o600


@pytest.fixture
def unloadable(tmp_path):
    '''env_without(*sonames): a folder first on LD_LIBRARY_PATH holds a file that is no library
    under each soname, so the dynamic loader finds it and refuses it; returns that
    environment's additions.'''
    def env_without(*sonames):
        folder = tmp_path / 'unloadable'
        folder.mkdir(exist_ok=True)
        for soname in sonames:
            (folder / soname).write_text('not a library\n')
        return {'LD_LIBRARY_PATH': str(folder)}
    return env_without


def test_without_libcrypto_the_app_runs_and_phone_control_says_it_cant_work(
        machine, relay, kelo_app, app_env, unloadable):
    folder = folder_of(app_env)
    key = 'A' * 43
    write_record(folder, enabled=True, key=key, server=relay.url, panelUrl=PANEL_URL)
    app = kelo_app(env={**app_env, **unloadable('libcrypto.so.3')}).wait_until_serving()
    cant_work = "Phone control can't work: OpenSSL's libcrypto can't be loaded: "

    # The phone thread started by the saved record gives up at once and says why.
    def trouble():
        return kelo(app)[1].splitlines()[-1]
    assert wait_until(lambda: trouble().startswith(cant_work), timeout=10), trouble()
    assert subscribed(relay) == []

    # Pairing with a new key is refused before anything changes.
    status, shown, errors = kelo(app, 'pair', '--new-key')
    assert status != 0 and shown == ''
    assert errors.startswith('kelo: ' + cant_work) and 'libcrypto.so.3' in errors, errors
    assert record(folder)['key'] == key
    assert app.request('status')['ok'] is True
    assert app.stop() == 0


def test_without_libqrencode_pairing_at_a_terminal_shows_why_and_the_link(
        machine, relay, kelo_app, app_env, unloadable):
    folder = folder_of(app_env)
    write_record(folder, server=relay.url, panelUrl=PANEL_URL)
    app = kelo_app().wait_until_serving()
    status, shown = at_a_terminal(app, 'pair',
                                  env={**app.env, **unloadable('libqrencode.so.4')})
    assert status == 0, shown
    assert shown.startswith("libqrencode can't be loaded: "), shown
    assert '\x1b[' not in shown
    assert f'\n{shown_link(folder, relay)}\n' in shown
