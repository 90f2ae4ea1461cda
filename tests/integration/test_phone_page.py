'''The phone page web/panel.html in headless Chromium, served from a loopback web server and
talking through the loopback test relay: first with this test playing the laptop (sealing and
opening as phone.py does), then with the real kelo-app.'''

import functools
import html
import json
import os
import re
import threading
import time
from pathlib import Path
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

import pytest

import browser as webdriver
from kelo_harness import SOURCE_DIR, spawn, stop_child, wait_until
from ntfy_relay import Relay
from phone import Phone, b64url, open_sealed, seal
from test_apps import copy_of_sleep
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
    browser.find(selector)
    # Read in one step: the lists are made anew on every report.
    return browser.script("return document.querySelector(arguments[0])"
                          ".getAttribute('aria-pressed') === 'true'", selector)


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
        'Claude Code ×2\nworking\nKeeps awake', 'Codex\nidle, not keeping awake\nKeeps awake']
    assert pressed(browser, '#agents li:first-child button')
    assert not pressed(browser, '#agents li:last-child button')
    # A report without hold ids (an older Kelo) lists the reasons and releases them all.
    assert [e.text for e in browser.find_all('#holds li')] == ['Nightly build\nuntil released']
    assert browser.find('[data-action="release"]').text == 'Release'
    assert browser.text('#error') == ''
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
        # Nothing can be sent yet: the buttons say so by being off.
        assert browser.script("return document.querySelector('[data-mode=on]').disabled")
        command = laptop.next_command()

        # The stream ends after three seconds; the next subscription fails, and the reply is
        # posted while the page waits to try again.
        relay.fail_next('500')
        browser.wait_for_text('#connection', lambda t: '500' in t)
        laptop.answer(command, report())
        assert browser.wait_for_text('#headline', lambda t: t == PANEL['headline']) == \
            PANEL['headline']
        assert browser.wait_for_text('#connection', lambda t: t == '') == ''
        assert not browser.script("return document.querySelector('[data-mode=on]').disabled")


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


@pytest.fixture
def host_name():
    '''The machine's name kelo-app reports (COMPUTERNAME); a test may parametrize it.'''
    return 'studio-laptop'


class PairedApp:
    '''A real kelo-app with phone control on, paired with `phone` through the test relay.'''

    def __init__(self, app, phone, folder):
        self.app = app
        self.phone = phone
        self.folder = folder

    def status(self):
        result = self.app.kelo('--json', 'status')
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    def config(self):
        return json.loads((self.folder / 'config.json').read_text())

    def commands(self):
        '''The command words the page sent, oldest first.'''
        return [json.loads(open_sealed(self.phone.key, self.phone.command_topic,
                                       message['message']))['cmd']
                for message in self.phone.relay.messages(self.phone.command_topic)]


@pytest.fixture
def paired_app(relay, page_url, machine, panel, kelo_app, app_env, host_name):
    phone = Phone(relay)
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(mode=0o700)
    (folder / 'config.json').write_text(json.dumps({'mode': 'auto'}))
    (folder / 'remote.json').write_text(json.dumps({
        'enabled': True, 'key': phone.key_text, 'server': relay.url, 'panelUrl': page_url}))
    app = kelo_app(env={**app_env, 'COMPUTERNAME': host_name}).wait_until_serving()
    return PairedApp(app, phone, folder)


def open_on_the_phone(browser, paired_app, page_url):
    '''Opens the pairing link and waits for Kelo's first report; returns its headline.'''
    browser.open(pairing_link(page_url, paired_app.phone, paired_app.phone.relay.url))
    return browser.wait_for_text('#headline', lambda t: t != 'Connecting…', timeout=60)


def test_the_link_of_kelos_pairing_page_shows_its_panel_and_always_changes_its_mode(
        relay, page_url, browser, panel, programs, paired_app):
    programs.add('xdg-open')
    app, phone, folder, status = (paired_app.app, paired_app.phone, paired_app.folder,
                                  paired_app.status)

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


def clock(unix_seconds):
    '''"HH:MM" as Kelo writes it; the programs under test run with TZ=UTC.'''
    return time.strftime('%H:%M', time.gmtime(unix_seconds))


def refresh_until(browser, condition, timeout=30.0):
    '''Taps Refresh until the page shows what `condition` looks for.'''
    def shown():
        if condition():
            return True
        browser.find('[data-action="refresh"]').click()
        return wait_until(condition, timeout=3)
    return wait_until(shown, timeout=timeout)


def row(browser, selector, name):
    '''Whether the list `selector` has a row named `name`.'''
    return browser.script("return [...document.querySelectorAll(arguments[0] + ' li')]"
                          "  .some((r) => r.firstChild.textContent === arguments[1])",
                          selector, name)


def texts(browser, selector):
    '''The shown text of each match, read in one step.'''
    return browser.script("return [...document.querySelectorAll(arguments[0])]"
                          ".map((e) => e.innerText)", selector)


def tap_in_row(browser, selector, name):
    '''Taps the button of the row named `name`, found and tapped in one step: a report that
    arrives meanwhile makes the list anew.'''
    assert browser.script(
        "const row = [...document.querySelectorAll(arguments[0] + ' li')]"
        "  .find((r) => r.firstChild.textContent === arguments[1]);"
        "if (!row) return false;"
        "row.querySelector('button').click();"
        "return true;", selector, name), f'no row {name} in {selector}'


def save_setting(browser, key, value):
    '''Types `value` into the setting's field and taps its Save, in one step.'''
    browser.find(f'[data-setting-input="{key}"]')
    browser.script("const field = document.querySelector(`[data-setting-input=\"${arguments[0]}\"]`);"
                   "field.value = arguments[1];"
                   "field.parentElement.querySelector('button').click();", key, value)


def test_every_command_the_phone_may_send_is_on_the_page_and_reaches_kelo(
        page_url, browser, paired_app, tmp_path):
    app = paired_app.app
    agent = spawn([copy_of_sleep(tmp_path, 'claude'), '300'])
    try:
        assert app.kelo('watch', 'blender').returncode == 0
        open_on_the_phone(browser, paired_app, page_url)

        # A wake at a time, for how long, and its cancelling.
        browser.script("document.getElementById('wake-time').value = '07:30';"
                       "document.getElementById('wake-for').value = '60';")
        browser.find('[data-action="wake_at"]').click()
        assert browser.wait_for_text('#progress', lambda t: t.startswith('Done')) == \
            'Done: wakes at 07:30'
        assert browser.text('#wake-at') == 'Wakes at 07:30'
        assert paired_app.config()['wakeAt'] is not None
        assert paired_app.config()['wakeForMinutes'] == 60
        browser.find('[data-action="wake_at_off"]').click()
        browser.wait_for_text('#wake-at', lambda t: t == '')
        assert browser.find('#wake-at').attribute('hidden') is not None
        assert paired_app.config()['wakeAt'] is None

        # Check-ins while asleep.
        browser.find('[data-check-in="15"]').click()
        assert wait_until(lambda: pressed(browser, '[data-check-in="15"]'), timeout=30)
        assert paired_app.config()['checkInMinutes'] == 15

        # A wake says until when, and one of two holds is released by its id.
        browser.find('[data-wake="60"]').click()
        done = browser.wait_for_text('#progress', lambda t: t.startswith('Done'))
        woken = [h for h in paired_app.status()['holds'] if h['reason'] == 'Woken from your phone']
        assert len(woken) == 1 and done == f'Done: awake until {clock(woken[0]["until"])}'
        assert app.kelo('hold', 'Nightly', 'build').returncode == 0
        assert refresh_until(browser, lambda: len(browser.find_all('#holds li')) == 2)
        assert texts(browser, '#holds li') == [
            f'Woken from your phone\nuntil {clock(woken[0]["until"])}\nRelease',
            'Nightly build\nuntil released\nRelease']
        assert browser.find('[data-action="release"]').text == 'Release all'
        tap_in_row(browser, '#holds', 'Woken from your phone')
        assert wait_until(lambda: len(browser.find_all('#holds li')) == 1, timeout=30)
        assert [h['reason'] for h in paired_app.status()['holds']] == ['Nightly build']

        # An agent stops keeping the laptop awake; a watched app is no longer watched.
        assert refresh_until(browser, lambda: row(browser, '#agents', 'Claude Code'))
        assert pressed(browser, '#agents li button')
        tap_in_row(browser, '#agents', 'Claude Code')
        assert wait_until(lambda: paired_app.config().get('trackOnly') == ['claude-code'], timeout=30)
        assert wait_until(lambda: not pressed(browser, '#agents li button'), timeout=30)
        assert row(browser, '#watch', 'blender') and pressed(browser, '#watch li button')
        tap_in_row(browser, '#watch', 'blender')
        assert wait_until(lambda: paired_app.config().get('watchedApps') == [], timeout=30)

        # The power reading.
        browser.find('[data-action="power"]').click()
        assert browser.wait_for_text('#progress', lambda t: t.startswith('Done')) == 'Done'
        assert paired_app.commands()[-1] == 'power'

        # The settings by category, each with its values; a change shows at once.
        browser.find('[data-action="schema"]').click()
        assert wait_until(lambda: len(browser.find_all('#settings h3')) == 5, timeout=30)
        assert [e.text for e in browser.find_all('#settings h3')] == [
            'When to stay awake', 'While the lid is closed', 'Safety', 'While asleep',
            'Notifications']
        assert pressed(browser, '[data-setting="low_power"][data-value="on"]')
        browser.find('[data-setting="low_power"][data-value="off"]').click()
        assert wait_until(lambda: pressed(browser, '[data-setting="low_power"][data-value="off"]'),
                          timeout=30)
        assert paired_app.config()['lowPowerWhileClosed'] is False
        save_setting(browser, 'quiet_minutes', '25')
        assert wait_until(lambda: paired_app.config()['quietMinutes'] == 25, timeout=30)

        # Kelo's refusal, word for word.
        save_setting(browser, 'quiet_minutes', '')
        error = browser.wait_for_text('#error', lambda t: t != '')
        assert error.startswith('quiet_minutes needs ') and \
            error.endswith('(kelo settings explains each)')
        assert paired_app.config()['quietMinutes'] == 25

        assert {'wake_at', 'set', 'schema', 'watch', 'track', 'power', 'release'} <= \
            set(paired_app.commands())
    finally:
        stop_child(agent)


def test_a_new_link_clears_every_line_of_the_last_report_and_the_battery_shows_once(
        paired, relay, page_url, browser):
    phone, laptop = paired
    browser.find('[data-action="refresh"]').click()
    laptop.answer(laptop.next_command(), report(
        batteryLine='≈6 h with the lid closed', wakeAt='07:00', warnings=['Watch out'],
        otherInhibitors=[{'who': 'Backup Tool', 'why': 'Copying files'}]))
    browser.wait_for_text('#wake-at', lambda t: t == 'Wakes at 07:00')
    # The panel's battery text stands for the battery line: one line, not two.
    battery = browser.script("return [...document.querySelectorAll('#panel p')]"
                             ".filter((p) => p.offsetParent && /81%|≈6 h/.test(p.textContent))"
                             ".map((p) => p.textContent)")
    assert battery == ['Battery 81% · ≈6 h left with the lid closed']

    # Another laptop's link: until its first report, nothing of the first one shows.
    other = Phone(relay)
    browser.open(pairing_link(page_url, other, relay.url))
    browser.wait_for_text('#headline', lambda t: t == 'Connecting…')
    shown = browser.script(
        "return ['host', 'badge', 'detail', 'mode-line', 'battery', 'wake-at', "
        "'other-inhibitors', 'warnings', 'agents', 'holds', 'watch', 'updated']"
        ".filter((id) => document.getElementById(id).textContent !== '')")
    assert shown == []


def test_a_tap_says_sending_then_done_with_the_end_and_errors_clear_on_a_fresh_report(
        paired, relay, browser):
    phone, laptop = paired
    browser.find('[data-wake="60"]').click()
    command = laptop.next_command()
    assert browser.text('#progress') == 'Sending…'
    laptop.answer(command, report(holds=['Nightly build', 'Woken from your phone'],
                                  holdEntries=[{'id': 'aaaa1111', 'until': None},
                                               {'id': 'bbbb2222', 'until': '14:05'}]))
    assert browser.wait_for_text('#progress', lambda t: t.startswith('Done')) == \
        'Done: awake until 14:05'
    # The error sits under the headline, above everything else on the card.
    browser.find('[data-mode="off"]').click()
    laptop.answer(laptop.next_command(), {'ok': False, 'error': 'Kelo is busy', 'panel': PANEL})
    browser.wait_for_text('#error', lambda t: t == 'Kelo is busy')
    order = browser.script("return [...document.getElementById('status').children]"
                           ".map((e) => e.id).filter((id) => id)")
    assert order.index('error') == order.index('headline') + 1

    # Back online, the page asks at once; the fresh report replaces the error.
    browser.script("window.dispatchEvent(new Event('online'))")
    command = laptop.next_command()
    assert command['cmd'] == 'panel'
    laptop.answer(command, report(headline='Fresh report'))
    browser.wait_for_text('#headline', lambda t: t == 'Fresh report')
    assert browser.wait_for_text('#error', lambda t: t == '') == ''


def test_replies_that_do_not_open_suggest_scanning_the_new_code(paired, relay, browser):
    phone, laptop = paired
    browser.find('[data-action="refresh"]').click()
    command = laptop.next_command()
    newer = Phone(relay)
    for _ in range(3):
        laptop.answer(command, report(), key=newer.key)
    assert 'scan the new QR code' in browser.wait_for_text('#error', lambda t: t != '')


# What contrast each shown text has against the colour behind it, as the browser computed both.
CONTRASTS = '''
const parse = (text) => {
  const parts = text.match(/[\\d.]+/g).map(Number);
  return parts.length > 3 ? parts : [...parts, 1];
};
const luminance = ([r, g, b]) => {
  const f = (v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
};
const behind = (element) => {
  for (let e = element; e; e = e.parentElement) {
    const colour = parse(getComputedStyle(e).backgroundColor);
    if (colour[3] > 0) return colour;
  }
  return [255, 255, 255, 1];
};
const opacity = (element) => {
  let product = 1;
  for (let e = element; e; e = e.parentElement) product *= Number(getComputedStyle(e).opacity);
  return product;
};
const shown = new Set();
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  const element = walker.currentNode.parentElement;
  if (walker.currentNode.textContent.trim() && element.checkVisibility()) shown.add(element);
}
for (const field of document.querySelectorAll('input, select')) {
  if (field.checkVisibility()) shown.add(field);
}
return [...shown].map((element) => {
  const [a, b] = [luminance(parse(getComputedStyle(element).color)), luminance(behind(element))];
  return {text: (element.value || element.textContent).trim().slice(0, 40),
          ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05), opacity: opacity(element)};
});
'''


def check_phone_layout(browser):
    '''Nothing wider than the phone, and every text readable.'''
    width = browser.script('return [document.documentElement.scrollWidth, window.innerWidth]')
    assert width[0] <= width[1] == 390, width
    texts = browser.script(CONTRASTS)
    assert texts
    poor = [t for t in texts if t['ratio'] < 4.5 or t['opacity'] < 1]
    assert poor == []


LONG_NAME = 'build-' + 'x' * 58 + '-final'


@pytest.mark.parametrize('host_name', [LONG_NAME])
@pytest.mark.parametrize('scheme', ['light', 'dark'])
def test_at_phone_size_the_page_fits_reads_and_badges_awake_and_asleep(
        page_url, browser, paired_app, machine, scheme, tmp_path):
    assert len(LONG_NAME) == 70
    shots = Path(os.environ.get('KELO_SCREENSHOT_DIR') or tmp_path)
    shots.mkdir(parents=True, exist_ok=True)
    browser.emulate_phone(390, 844, dark=scheme == 'dark')
    try:
        assert paired_app.app.kelo('hold', LONG_NAME).returncode == 0
        assert paired_app.app.kelo('watch', 'blender').returncode == 0
        open_on_the_phone(browser, paired_app, page_url)
        assert browser.text('#host') == f'Kelo on {LONG_NAME}'
        assert refresh_until(browser, lambda: row(browser, '#holds', LONG_NAME))
        check_phone_layout(browser)
        assert browser.text('#badge') == 'Awake'
        assert browser.find('#badge').attribute('data-awake') == 'true'
        browser.find('[data-action="schema"]').click()
        assert wait_until(lambda: browser.find_all('#settings h3'), timeout=30)
        check_phone_layout(browser)
        browser.screenshot(shots / f'phone-page-{scheme}-awake.png')

        # The armed "Sleep now" with its window running out.
        browser.find('[data-action="sleep_now"]').click()
        assert browser.find('#sleep-countdown').attribute('hidden') is None
        check_phone_layout(browser)
        browser.script("document.getElementById('sleep-section').scrollIntoView()")
        browser.screenshot(shots / f'phone-page-{scheme}-sleep-armed.png')

        assert paired_app.app.kelo('release').returncode == 0
        assert paired_app.app.kelo('off').returncode == 0
        machine.update('org.freedesktop.login1.Manager', {'LidClosed': True})
        assert refresh_until(browser, lambda: browser.text('#badge') == 'Asleep')
        assert browser.find('#badge').attribute('data-awake') == 'false'
        check_phone_layout(browser)
        browser.screenshot(shots / f'phone-page-{scheme}-asleep.png')
    finally:
        browser.reset_emulation()
