'''The phone page web/panel.html in headless Chromium, served from a loopback web server and
talking through the loopback test relay: first with this test playing the laptop (sealing and
opening as phone.py does), then with the real kelo-app.'''

import functools
import html
import json
import re
import threading
import time
from pathlib import Path
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

import pytest

import browser as webdriver
from kelo_harness import SOURCE_DIR, wait_until
from ntfy_relay import Relay
from phone import Phone, b64url, open_sealed, seal
from test_tray import click, machine, panel, shown_menu  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(webdriver.missing() is not None,
                                reason=webdriver.missing() or '')

# What a panel report looks like on a laptop with the lid closed, two agents and one hold.
PANEL = {
    'ok': True, 'keeps': True, 'holding': True,
    'headline': 'Close the lid: it keeps working', 'detail': 'Claude Code is working',
    'battery': '81% · ≈6 h left with the lid closed', 'modeLine':
    'Stays awake while your AI agents work, then sleeps.', 'batteryLine': None,
    'lidClosed': True, 'mode': 'auto', 'preset': 'balanced', 'alwaysUntil': None,
    'snoozed': False, 'holds': ['Nightly build'],
    'agents': [{'id': 'claude', 'name': 'Claude Code', 'working': True, 'keeps': True,
                'instances': 2},
               {'id': 'codex', 'name': 'Codex', 'working': False, 'keeps': False,
                'instances': 1}],
    'watch': [], 'warnings': [], 'host': 'studio-laptop', 'checkIn': 30, 'wakeAt': None,
}


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def page_url():
    '''The folder web/ on a loopback web server; the page's address.'''
    handler = functools.partial(QuietHandler, directory=str(SOURCE_DIR / 'web'))
    server = ThreadingHTTPServer(('127.0.0.1', 0), handler)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f'http://127.0.0.1:{server.server_address[1]}/panel.html'
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def relay():
    with Relay(stream_seconds=20) as started:
        yield started


@pytest.fixture(scope='module')
def browser(tmp_path_factory):
    '''One headless Chromium for the file. Each test serves the page on a port of its own, so
    every test's page is a new origin with storage of its own.'''
    with webdriver.Browser(tmp_path_factory.mktemp('browser')) as started:
        yield started


def pairing_link(page_url, phone, server):
    return f'{page_url}#k={phone.key_text}&s={quote(server, safe="")}'


class Laptop:
    '''Plays Kelo's side: reads the page's sealed commands from the relay and answers them.'''

    def __init__(self, relay, phone):
        self.relay = relay
        self.phone = phone
        self.taken = 0

    def next_command(self, timeout=30.0):
        '''The next command the page posted, opened with the command topic as additional data.'''
        wanted = self.taken + 1
        messages = self.relay.wait_for_messages(self.phone.command_topic, wanted, timeout)
        assert len(messages) == wanted, f'the page sent {len(messages)} commands, not {wanted}'
        self.taken = wanted
        plain = open_sealed(self.phone.key, self.phone.command_topic, messages[-1]['message'])
        assert plain is not None, 'the command does not open with the command topic'
        return json.loads(plain)

    def answer(self, command, reply, key=None, topic=None):
        '''Posts `reply` (with `re` and `t` added) to the reply topic, sealed with `key` (the
        pair's by default) and `topic` as additional data (the reply topic by default).'''
        body = {**reply, 're': command['n'], 't': int(time.time())}
        sealed = seal(key or self.phone.key, topic or self.phone.reply_topic,
                      json.dumps(body).encode())
        self.relay.publish(self.phone.reply_topic, sealed)


def report(**changes):
    return {'ok': True, 'panel': {**PANEL, **changes}}


def pressed(browser, selector):
    return browser.find(selector).attribute('aria-pressed') == 'true'


@pytest.fixture
def paired(relay, page_url, browser):
    '''The page opened with a pairing link; the laptop answers its first `panel`.'''
    phone = Phone(relay)
    laptop = Laptop(relay, phone)
    browser.open(pairing_link(page_url, phone, relay.url))
    first = laptop.next_command()
    assert first['cmd'] == 'panel'
    laptop.answer(first, report())
    assert browser.wait_for_text('#headline', lambda t: t == PANEL['headline']) == \
        PANEL['headline']
    return phone, laptop


def test_commands_are_sealed_for_the_command_topic_and_carry_id_time_word_and_arguments(
        relay, page_url, browser):
    phone = Phone(relay)
    laptop = Laptop(relay, phone)
    browser.console()
    # A relay address written with a trailing slash forms the same URLs.
    browser.open(pairing_link(page_url, phone, relay.url + '/'))
    before = int(time.time())
    command = laptop.next_command()

    assert set(command) == {'n', 't', 'cmd', 'args'}
    assert command['cmd'] == 'panel' and command['args'] == {}
    assert isinstance(command['n'], str) and 1 <= len(command['n'].encode()) <= 64
    assert isinstance(command['t'], int) and abs(command['t'] - before) <= 5
    sealed = relay.messages(phone.command_topic)[0]['message']
    assert open_sealed(phone.key, phone.reply_topic, sealed) is None
    assert {(r['method'], r['path']) for r in relay.requests()} == {
        ('GET', f'/{phone.reply_topic}/json'), ('POST', f'/{phone.command_topic}')}

    # The link's key leaves the address bar once the page has kept it, and never reaches the
    # relay: not in a path, a query or a header.
    assert phone.key_text not in browser.url
    for request in relay.requests():
        assert phone.key_text not in json.dumps(request)
    # Nothing went wrong in the page: no script error, no blocked request.
    assert browser.console() == []


def test_only_replies_sealed_with_the_key_for_the_reply_topic_are_shown(relay, page_url,
                                                                       browser):
    phone = Phone(relay)
    laptop = Laptop(relay, phone)
    browser.open(pairing_link(page_url, phone, relay.url))
    command = laptop.next_command()

    # Each would take the answer's place if the page accepted it: the real one comes last.
    laptop.answer(command, report(headline='Another key'), key=Phone(relay).key)
    laptop.answer(command, report(headline='Command topic'), topic=phone.command_topic)
    relay.publish(phone.reply_topic, 'not sealed at all')
    relay.publish(phone.reply_topic, b64url(b'\0' * 40))
    laptop.answer(command, report())

    assert browser.wait_for_text('#headline', lambda t: t != 'Connecting…') == PANEL['headline']
    assert browser.text('#host') == 'Kelo on studio-laptop'
    assert browser.text('#detail') == 'Claude Code is working'
    assert browser.text('#mode-line') == PANEL['modeLine']
    assert browser.text('#battery') == 'Battery 81% · ≈6 h left with the lid closed'
    assert [e.text for e in browser.find_all('#agents li')] == [
        'Claude Code ×2\nworking', 'Codex\nidle, not keeping awake']
    assert [e.text for e in browser.find_all('#holds li')] == ['Nightly build']
    assert pressed(browser, '[data-mode="auto"]') and not pressed(browser, '[data-mode="on"]')
    assert pressed(browser, '[data-preset="balanced"]')


@pytest.mark.parametrize('button, cmd, args', [
    ('[data-mode="on"]', 'mode', {'mode': 'always'}),
    ('[data-mode="off"]', 'mode', {'mode': 'off'}),
    ('[data-preset="longest"]', 'preset', {'preset': 'max_battery'}),
    ('[data-wake="60"]', 'wake', {'minutes': 60}),
    ('[data-action="release"]', 'release', {}),
    ('[data-action="refresh"]', 'panel', {}),
])
def test_each_button_sends_its_command_and_shows_the_report_of_the_answer(paired, browser, button,
                                                                         cmd, args):
    phone, laptop = paired
    browser.find(button).click()
    command = laptop.next_command()
    assert (command['cmd'], command['args']) == (cmd, args)

    laptop.answer(command, report(headline='After the click', mode='on', holds=[]))
    browser.wait_for_text('#headline', lambda t: t == 'After the click')
    assert pressed(browser, '[data-mode="on"]')
    assert browser.find('#holds-section').text == ''


def test_other_programs_locks_show_as_one_line_of_plain_text(paired, browser):
    phone, laptop = paired
    # The first report has no such member: no line.
    assert browser.find('#other-inhibitors').attribute('hidden') is not None
    assert browser.text('#other-inhibitors') == ''

    browser.find('[data-action="refresh"]').click()
    command = laptop.next_command()
    laptop.answer(command, report(headline='Two locks', otherInhibitors=[
        {'who': 'Backup Tool', 'why': 'Copying files'},
        {'who': '<b>x</b>', 'why': '<img src=x onerror="document.title=1">'}]))
    line = browser.wait_for_text('#other-inhibitors', lambda t: t != '')
    assert line == ('Also keeping it awake: Backup Tool (Copying files), '
                    '<b>x</b> (<img src=x onerror="document.title=1">)')
    # Shown as text: no element was made from a program's name or reason.
    assert browser.script(
        "return document.getElementById('other-inhibitors').children.length") == 0

    browser.find('[data-action="refresh"]').click()
    command = laptop.next_command()
    laptop.answer(command, report(headline='No locks', otherInhibitors=[]))
    browser.wait_for_text('#headline', lambda t: t == 'No locks')
    assert browser.find('#other-inhibitors').attribute('hidden') is not None
    assert browser.text('#other-inhibitors') == ''


def test_sleep_now_needs_a_second_tap(paired, relay, browser):
    phone, laptop = paired
    button = browser.find('[data-action="sleep_now"]')
    button.click()
    assert button.text == 'Tap again to sleep now'
    time.sleep(1)
    assert len(relay.messages(phone.command_topic)) == 1
    button.click()
    assert laptop.next_command()['cmd'] == 'sleep_now'


def test_an_error_is_shown_as_kelo_wrote_it_and_a_refusal_without_a_report_asks_again(
        paired, browser):
    phone, laptop = paired
    browser.find('[data-mode="on"]').click()
    command = laptop.next_command()
    laptop.answer(command, {'ok': False, 'error': 'Kelo is busy'})
    assert browser.wait_for_text('#error', lambda t: t != '') == 'Kelo is busy'
    assert browser.find('#error').text == 'Kelo is busy'

    # Without a report in the refusal the page asks for one; the error stays until the next tap.
    again = laptop.next_command()
    assert again['cmd'] == 'panel'
    laptop.answer(again, report(headline='Fresh report'))
    browser.wait_for_text('#headline', lambda t: t == 'Fresh report')
    assert browser.text('#error') == 'Kelo is busy'

    browser.find('[data-preset="speed"]').click()
    command = laptop.next_command()
    laptop.answer(command, {'ok': False, 'error': 'preset must be max_battery, balanced or '
                                                  'full_speed', 'panel': PANEL})
    assert browser.wait_for_text('#error', lambda t: t.startswith('preset')) == (
        'preset must be max_battery, balanced or full_speed')


def test_a_reply_sent_while_the_stream_was_down_arrives_when_it_opens_again(page_url, browser):
    with Relay(stream_seconds=3) as relay:
        phone = Phone(relay)
        laptop = Laptop(relay, phone)
        relay.fail_next('500')
        browser.open(pairing_link(page_url, phone, relay.url))
        assert 'HTTP 500' in browser.wait_for_text('#connection', lambda t: '500' in t)
        command = laptop.next_command()

        # The stream ends after three seconds; the next subscription fails, and the reply is
        # posted while the page waits to try again.
        relay.fail_next('500')
        browser.wait_for_text('#connection', lambda t: '500' in t)
        laptop.answer(command, report())
        assert browser.wait_for_text('#headline', lambda t: t == PANEL['headline']) == \
            PANEL['headline']
        assert browser.wait_for_text('#connection', lambda t: t == '') == ''


def test_the_page_remembers_the_laptop_until_told_to_forget_it(paired, relay, page_url, browser):
    phone, laptop = paired
    browser.open(page_url)
    command = laptop.next_command()
    assert command['cmd'] == 'panel'
    laptop.answer(command, report(headline='Opened from the home screen'))
    browser.wait_for_text('#headline', lambda t: t == 'Opened from the home screen')

    forget = browser.find('[data-action="forget"]')
    forget.click()
    forget.click()
    assert browser.wait_for_text('body', lambda t: 'Pair this phone' in t)
    assert browser.script('return localStorage.length') == 0
    browser.open(page_url)
    assert browser.find('#pairing').text.startswith('Pair this phone with Kelo')
    time.sleep(1)
    assert len(relay.messages(phone.command_topic)) == 2


def test_a_link_opened_on_the_page_already_showing_pairs_it(relay, page_url, browser):
    browser.open(page_url)
    browser.find('#pairing')
    phone = Phone(relay)
    laptop = Laptop(relay, phone)
    # Only the fragment changes: the browser does not load the page again.
    browser.open(pairing_link(page_url, phone, relay.url))
    command = laptop.next_command()
    laptop.answer(command, report())
    assert browser.wait_for_text('#headline', lambda t: t == PANEL['headline']) == \
        PANEL['headline']


@pytest.mark.parametrize('fragment, problem', [
    ('', ''),
    ('#k=tooshort', "The key in this link is damaged. Scan the QR code in Kelo's menu again."),
    ('#k=' + 'A' * 42 + '!', "The key in this link is damaged. Scan the QR code in Kelo's menu "
                            'again.'),
    ('#k=' + 'A' * 43 + '&s=' + quote('http://relay.example', safe=''),
     'The relay in this link must be an https address.'),
])
def test_without_a_usable_link_the_page_explains_how_to_pair(relay, page_url, browser, fragment,
                                                             problem):
    browser.open(page_url + fragment)
    assert browser.find('#pairing').text.startswith('Pair this phone with Kelo')
    assert 'QR code' in browser.find('#pairing').text
    assert browser.text('#pairing-problem') == problem
    assert browser.find('#panel').text == ''
    assert browser.script('return localStorage.length') == 0
    assert relay.requests() == []


def test_the_link_of_kelos_pairing_page_shows_its_panel_and_always_changes_its_mode(
        relay, page_url, browser, machine, panel, programs, kelo_app, app_env):
    programs.add('xdg-open')
    phone = Phone(relay)
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(mode=0o700)
    (folder / 'config.json').write_text(json.dumps({'mode': 'auto'}))
    (folder / 'remote.json').write_text(json.dumps({
        'enabled': True, 'key': phone.key_text, 'server': relay.url, 'panelUrl': page_url}))
    app = kelo_app().wait_until_serving()

    def status():
        result = app.kelo('--json', 'status')
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    # The link as Kelo's pairing page gives it to the phone's camera.
    item, _ = shown_menu(panel)
    click(item, 'phone:show', lambda m: programs.calls('xdg-open') != [], timeout=30)
    shown = re.search(r'<div class="link">(.*?)</div>', (folder / 'phone.html').read_text())
    assert shown is not None
    link = html.unescape(shown.group(1))
    assert link == pairing_link(page_url, phone, relay.url)

    browser.open(link)
    headline = browser.wait_for_text('#headline', lambda t: t != 'Connecting…', timeout=60)
    assert headline == status()['status'].split(' · ')[0]
    assert pressed(browser, '[data-mode="auto"]')
    assert browser.text('#battery').startswith('Battery 50%')

    browser.find('[data-mode="on"]').click()
    assert wait_until(lambda: status()['mode'] == 'on', timeout=30), status()
    assert wait_until(lambda: pressed(browser, '[data-mode="on"]'), timeout=30)
    assert browser.wait_for_text('#headline', lambda t: 'keeps working' in t) == \
        'Close the lid: it keeps working'
    assert browser.text('#error') == ''
    # Both answers came from Kelo through the relay, sealed for the reply topic.
    assert [reply['ok'] for reply in phone.replies()] == [True, True]
