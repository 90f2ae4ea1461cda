'''One batch of notices, end to end: desktop notifications on a dbusmock notification daemon,
in order and with Kelo's own icon, and the same batch posted as phone alerts to a local HTTP
server playing the push relay. The driver hands the batch to the code the tray program uses.'''

import http.server
import struct
import subprocess
import threading
import zlib

import pytest

from kelo_harness import binary

NOTICES = [
    ('Agent idle: Claude', 'Claude Code finished in kelo.'),
    ('While the lid was closed', 'Kept awake 1 h 05 min.\nBattery 80% → 71%.'),
    ('Approve everything', 'Off. Your previous Claude Code and Codex settings are back.'),
]
PATHS = [
    '/kelo-test?title=Agent%20idle%3A%20Claude',
    '/kelo-test?title=While%20the%20lid%20was%20closed',
    '/kelo-test?title=Approve%20everything',
]


class _Relay(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        self.server.received.append((self.path, self.headers.get('Content-Type'), body.decode()))
        self.send_response(200)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def relay():
    server = http.server.HTTPServer(('127.0.0.1', 0), _Relay)
    server.received = []
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def show(kelo_env, relay, topic='kelo-test'):
    '''Runs the driver with NOTICES; returns how many notifications the desktop took.'''
    env = dict(kelo_env, KELO_NTFY_SERVER=f'http://127.0.0.1:{relay.server_address[1]}',
               NO_PROXY='127.0.0.1')
    arguments = [str(binary('kelo-notice-driver')), topic]
    for title, body in NOTICES:
        arguments += [title, body]
    result = subprocess.run(arguments, env=env, capture_output=True, text=True, timeout=60,
                            check=True)
    return int(result.stdout)


def png_rows(data):
    '''Decodes Kelo's PNG with the standard library, checking the signature, every chunk CRC,
    the header and the zlib stream (with its Adler-32); returns the rows of pixel bytes.'''
    assert data[:8] == b'\x89PNG\r\n\x1a\n'
    chunks, at = [], 8
    while at < len(data):
        (length,) = struct.unpack('>I', data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        (crc,) = struct.unpack('>I', data[at + 8 + length:at + 12 + length])
        assert crc == zlib.crc32(kind + body), kind
        chunks.append((kind, body))
        at += 12 + length
    assert [kind for kind, _ in chunks] == [b'IHDR', b'IDAT', b'IEND']
    assert struct.unpack('>IIBBBBB', chunks[0][1]) == (128, 128, 8, 6, 0, 0, 0)
    raw = zlib.decompress(chunks[1][1])
    assert len(raw) == 128 * (1 + 128 * 4)
    rows = [raw[r * 513:(r + 1) * 513] for r in range(128)]
    assert all(row[0] == 0 for row in rows)
    return [row[1:] for row in rows]


def test_a_batch_arrives_in_order_on_the_desktop_and_the_phone(services, kelo_env, home, relay):
    notifications = services.notifications()
    assert show(kelo_env, relay) == 3

    icon = home / '.config' / 'kelo' / 'icon.png'
    calls = notifications.calls('Notify')
    assert [call[3:5] for call in calls] == [list(notice) for notice in NOTICES]
    for app, replaces, app_icon, _, _, actions, hints, expire in calls:
        assert (app, replaces, app_icon) == ('Kelo', 0, str(icon))
        assert (list(actions), dict(hints), expire) == ([], {}, -1)

    rows = png_rows(icon.read_bytes())
    assert rows[0][:4] == bytes(4)  # outside the rounded corner
    assert rows[64][12 * 4:13 * 4] == bytes([242, 161, 44, 255])  # the amber background

    content = 'text/plain; charset=utf-8'
    assert relay.received == [(path, content, body) for path, (_, body) in zip(PATHS, NOTICES)]


def test_a_deleted_icon_is_drawn_again_and_a_replaced_one_is_kept(services, kelo_env, home,
                                                                  relay):
    services.notifications()
    show(kelo_env, relay)
    icon = home / '.config' / 'kelo' / 'icon.png'
    drawn = icon.read_bytes()
    icon.unlink()
    show(kelo_env, relay)
    assert icon.read_bytes() == drawn

    icon.write_bytes(b"the user's own picture")
    show(kelo_env, relay)
    assert icon.read_bytes() == b"the user's own picture"


def test_without_a_notification_service_the_alerts_still_go_out(buses, kelo_env, relay):
    assert show(kelo_env, relay) == 0
    assert [path for path, _, _ in relay.received] == PATHS


def test_an_invalid_topic_keeps_the_batch_on_the_desktop(services, kelo_env, relay):
    notifications = services.notifications()
    assert show(kelo_env, relay, topic='not a topic') == 3
    assert len(notifications.calls('Notify')) == 3
    assert relay.received == []
