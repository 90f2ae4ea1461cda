'''Phone control through the real kelo-app: a phone (tests/integration/phone.py) seals commands
and posts them to a loopback relay (ntfy_relay.py); kelo-app's phone thread subscribes to it
as it would to the real one, screens each message, asks the engine and posts sealed replies.'''

import contextlib
import ctypes
import json
import os
import re
import time
from pathlib import Path

import pytest

from kelo_harness import wait_until
from ntfy_relay import Relay
from phone import Phone, seal
from test_tray import machine, panel, settled, shown_menu  # noqa: F401 (fixtures)

FUTURE = "from the future (check the phone's clock)"
TOO_MANY = 'too many commands, wait a minute'


@pytest.fixture
def relay():
    # Keep-alives every half second: the last line a subscription sees is usually one of them,
    # whose id a real relay never stores.
    with Relay(stream_seconds=30, keepalive_seconds=0.5) as started:
        yield started


def write_remote(env, phone, server=None, **extra):
    folder = Path(env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(parents=True, exist_ok=True)
    record = {'enabled': True, 'key': phone.key_text, 'server': server or phone.relay.url,
              'panelUrl': 'https://panel.example/', **extra}
    path = folder / 'remote.json'
    path.write_text(json.dumps(record, indent=2))
    path.chmod(0o600)
    return folder


def subscriptions(relay, phone):
    '''The relay's log of kelo-app's subscriptions to the phone's command topic.'''
    return [r for r in relay.requests()
            if r['method'] == 'GET' and r['path'] == f'/{phone.command_topic}/json']


def start_paired(kelo_app, app_env, relay, phone=None, **remote):
    phone = phone or Phone(relay)
    write_remote(app_env, phone, **remote)
    app = kelo_app().wait_until_serving()
    # Open, not only asked for: a message published before the stream opens is not on it.
    assert wait_until(lambda: relay.opened(phone.command_topic), timeout=20), 'never subscribed'
    return app, phone


def status(app):
    result = app.kelo('status', '--json')
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def unanswered(phone, n):
    '''No reply to `n` has come. Replies go out in the order the commands arrived, so callers
    first wait for the reply to a later command.'''
    return all(reply.get('re') != n for reply in phone.replies())


def test_a_phone_command_runs_and_its_sealed_reply_carries_the_panel(machine, relay, kelo_app,
                                                                    app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    before = int(time.time())
    n, _ = phone.send('mode', {'mode': 'on'})
    reply = phone.reply_to(n)
    assert reply is not None, 'no reply'
    assert reply['ok'] is True and reply['re'] == n and reply['t'] >= before
    assert reply['panel']['mode'] == 'on'
    assert {'headline', 'modeLine', 'agents', 'holds'} <= set(reply['panel'])
    assert status(app)['mode'] == 'on'

    schema = phone.ask('schema')
    assert schema['settings'], schema
    assert all(set(entry) <= {'key', 'type', 'allowed', 'category', 'value'}
               for entry in schema['settings'])
    assert 'panel' not in schema


@pytest.mark.parametrize('command, offset, answer', [
    # Screening happens a moment after sending, in a second that may already be the next one:
    # these cases keep two seconds from each limit, which the unit tests pin exactly.
    ('panel', -302, None),
    ('panel', -298, True),
    ('wake', -(3 * 3600 - 2), True),
    ('panel', 62, FUTURE),
    ('panel', 58, True),
])
def test_age_and_clock_limits(machine, relay, kelo_app, app_env, command, offset, answer):
    app, phone = start_paired(kelo_app, app_env, relay)
    n, _ = phone.send(command, t=int(time.time()) + offset)
    later = phone.ask('panel')
    assert later is not None and later['ok'] is True
    replies = [r for r in phone.replies() if r.get('re') == n]
    if answer is None:
        assert replies == []
    elif answer is True:
        assert len(replies) == 1 and replies[0]['ok'] is True
    else:
        assert replies == [{'ok': False, 'error': answer, 're': n, 't': replies[0]['t']}]


def test_the_same_sealed_message_twice_runs_once_also_after_kelo_app_restarts(
        machine, relay, kelo_app, app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    n, sealed = phone.send('wake', {'minutes': 30, 'reason': 'phone test'})
    assert phone.reply_to(n)['ok'] is True
    phone.post_sealed(sealed)
    assert phone.ask('panel')['ok'] is True
    assert unanswered_twice(phone, n)
    assert [h['reason'] for h in status(app)['holds']] == ['phone test']

    # Keep-alives arrive every half second, so the last line kelo-app saw is one of them. The
    # cursor must still name the last message: a relay asked for `since` an id it never stored
    # sends every cached message again, and a fresh process has no memory of running them.
    time.sleep(1.5)
    assert app.stop() == 0
    last_message = relay.messages(phone.command_topic)[-1]['id']
    assert (app.folder / 'remote-cursor').read_text() == last_message
    app = kelo_app().wait_until_serving()
    assert wait_until(lambda: len(subscriptions(relay, phone)) >= 2, timeout=20)
    assert any(r['query'] == f'since={last_message}' for r in subscriptions(relay, phone))
    assert phone.ask('panel')['ok'] is True
    assert unanswered_twice(phone, n)
    assert [h['reason'] for h in status(app)['holds']] == ['phone test']


def unanswered_twice(phone, n):
    return len([r for r in phone.replies() if r.get('re') == n]) == 1


def test_the_31st_command_in_a_minute_is_refused_and_refusals_before_acceptance_do_not_count(
        machine, relay, kelo_app, app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    # Refused before acceptance: they do not count.
    bad_ids = [phone.send('panel', n='')[0], phone.send('panel', n='x' * 65)[0]]
    # Refused as not allowed after acceptance: it counts, and its id is taken.
    quit_n, quit_sealed = phone.send('quit')
    phone.post_sealed(quit_sealed)
    accepted = [phone.send('panel')[0] for _ in range(29)]
    last = phone.send('panel')[0]

    reply = phone.reply_to(last, timeout=60)
    assert reply is not None and reply['ok'] is False and reply['error'] == TOO_MANY
    replies = phone.replies()
    assert [r['error'] for r in replies if r.get('re') is None][:2] == ['bad id', 'bad id']
    assert [r for r in replies if r.get('re') == quit_n] == [
        {'ok': False, 'error': "quit isn't allowed from the phone", 're': quit_n,
         't': next(r['t'] for r in replies if r.get('re') == quit_n)}]
    assert all(next(r for r in replies if r.get('re') == n)['ok'] is True for n in accepted)
    assert len(bad_ids) == 2 and app.process.poll() is None


def test_messages_sealed_for_another_key_or_the_reply_topic_get_no_answer(machine, relay,
                                                                          kelo_app, app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    stranger = Phone(relay)
    body = json.dumps(phone.command('mode', {'mode': 'on'})).encode()
    relay.publish(phone.command_topic, seal(stranger.key, phone.command_topic, body))
    relay.publish(phone.command_topic, seal(phone.key, phone.reply_topic, body))
    relay.publish(phone.command_topic, 'not base64 at all!')
    assert phone.ask('panel')['ok'] is True
    assert len(relay.messages(phone.reply_topic)) == 1
    assert status(app)['mode'] != 'on'


# ptrace stops one thread of a process and leaves the others running: the engine thread stands
# still while the phone thread waits for its answer.
_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT, WALL = 17, 0x4206, 0x4207, 0x40000000


def thread_id(pid, name):
    for task in Path(f'/proc/{pid}/task').iterdir():
        if (task / 'comm').read_text().strip() == name:
            return int(task.name)
    raise LookupError(f'no thread {name} in {pid}')


@contextlib.contextmanager
def stopped_thread(tid):
    if _libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
        raise OSError(ctypes.get_errno(), 'ptrace seize')
    try:
        if _libc.ptrace(PTRACE_INTERRUPT, tid, None, None) != 0:
            raise OSError(ctypes.get_errno(), 'ptrace interrupt')
        os.waitpid(tid, WALL)
        yield
    finally:
        _libc.ptrace(PTRACE_DETACH, tid, None, None)


def test_an_engine_that_stands_still_past_the_wait_gives_kelo_is_busy(machine, relay, kelo_app,
                                                                       app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    engine = thread_id(app.process.pid, 'kelo-engine')
    with stopped_thread(engine):
        n, _ = phone.send('mode', {'mode': 'on'})
        reply = phone.reply_to(n, timeout=25)
    assert reply is not None and reply['ok'] is False and reply['error'] == 'Kelo is busy'
    # The late request is past its deadline when the engine gets to it: it is not run.
    assert phone.ask('panel')['panel']['mode'] != 'on'
    assert status(app)['mode'] != 'on'


def test_a_trailing_slash_on_the_server_forms_the_same_addresses(machine, relay, kelo_app,
                                                                 app_env):
    phone = Phone(relay)
    app, phone = start_paired(kelo_app, app_env, relay, phone, server=relay.url + '//')
    assert phone.ask('panel')['ok'] is True
    paths = {r['path'] for r in relay.requests() if not r['path'].startswith('/_relay')}
    assert paths == {f'/{phone.command_topic}/json', f'/{phone.reply_topic}'}
    posts = [r for r in relay.requests() if r['method'] == 'POST'
             and r['path'] == f'/{phone.reply_topic}']
    assert posts and all(r['headers'].get('cache') == 'yes' for r in posts)


SINCE_A_TIME = re.compile(r'since=\d+')


@pytest.mark.parametrize('cursor, query', [('abc-def', SINCE_A_TIME), ('  ', SINCE_A_TIME),
                                           ('x' * 33, SINCE_A_TIME),
                                           ('Abc123', re.compile('since=Abc123'))])
def test_a_cursor_is_used_only_when_it_is_letters_and_digits(machine, relay, kelo_app, app_env,
                                                             cursor, query):
    phone = Phone(relay)
    folder = write_remote(app_env, phone)
    (folder / 'remote-cursor').write_text(cursor)
    before = int(time.time())
    kelo_app().wait_until_serving()
    assert wait_until(lambda: subscriptions(relay, phone), timeout=20)
    first = subscriptions(relay, phone)[0]['query']
    assert query.fullmatch(first), first
    # Without a cursor the relay is asked for what came since just before the thread began.
    if query is SINCE_A_TIME:
        assert before - 5 <= int(first.removeprefix('since=')) <= int(time.time())


def test_a_command_sent_while_the_first_subscription_is_refused_is_answered(machine, relay,
                                                                           kelo_app, app_env):
    relay.fail_next('500')
    phone = Phone(relay)
    write_remote(app_env, phone)
    kelo_app().wait_until_serving()
    assert wait_until(lambda: subscriptions(relay, phone), timeout=20)
    # Published while the thread waits to try again, before any message gave it a cursor.
    n, _ = phone.send('panel')
    reply = phone.reply_to(n, timeout=30)
    assert reply is not None and reply['ok'] is True
    queries = [r['query'] for r in subscriptions(relay, phone)]
    assert len(queries) >= 2 and all(SINCE_A_TIME.fullmatch(q) for q in queries), queries


@pytest.mark.parametrize('failure', ['close', 'long'])
def test_subscriptions_that_end_without_a_message_are_a_second_apart(machine, relay, kelo_app,
                                                                     app_env, failure):
    # `open` then the end of the stream, or `open` then a line too long to keep.
    relay.fail_next(failure, count=4)
    app, phone = start_paired(kelo_app, app_env, relay)
    assert wait_until(lambda: len(subscriptions(relay, phone)) >= 5, timeout=30)
    arrivals = [r['at'] for r in subscriptions(relay, phone)][:5]
    gaps = [later - earlier for earlier, later in zip(arrivals, arrivals[1:])]
    assert min(gaps) >= 0.95, gaps
    assert phone.ask('panel')['ok'] is True


def test_an_accepted_command_never_runs_again_after_a_restart_when_the_relay_forgets_the_cursor(
        machine, relay, kelo_app, app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    n, _ = phone.send('wake', {'minutes': 30, 'reason': 'phone test'})
    assert phone.reply_to(n)['ok'] is True
    assert app.stop() == 0
    opened = relay.opened(phone.command_topic)
    # A relay that lost its index does not know the cursor and sends every cached message again.
    (app.folder / 'remote-cursor').write_text('Forgotten1')
    app = kelo_app().wait_until_serving()
    assert wait_until(lambda: relay.opened(phone.command_topic) > opened, timeout=20)
    assert phone.ask('panel')['ok'] is True
    assert unanswered_twice(phone, n)
    assert [h['reason'] for h in status(app)['holds']] == ['phone test']
    assert (app.folder / 'remote-seen.json').stat().st_mode & 0o777 == 0o600


def phone_status_line(item):
    menu = item.menu()
    entry = menu.find('phone:status')
    return entry.label if entry is not None else None


def test_relay_trouble_shows_in_the_menu_and_clears_when_the_relay_answers(
        machine, panel, relay, kelo_app, app_env):
    relay.fail_next('500')
    relay.fail_next('html')
    phone = Phone(relay)
    write_remote(app_env, phone)
    kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('phone:show').label == 'Phone control: on (show QR code)'
    seen = set()

    def watch():
        line = phone_status_line(item)
        if line is not None:
            seen.add(line)
        return line is None and len(subscriptions(relay, phone)) >= 3

    # 500 now, a sign-in page after 5 s, the relay itself after 10 s more.
    assert wait_until(watch, timeout=40, interval=0.2), seen
    assert any(line.startswith(f"Couldn't reach {relay.url}: ") for line in seen), seen
    assert (f"{relay.url} didn't answer like a relay (a Wi-Fi sign-in page or proxy in the way?)"
            in seen), seen
    assert phone.ask('panel')['ok'] is True


def test_plain_http_is_refused_for_a_relay_that_is_not_on_this_machine(machine, panel, relay,
                                                                       kelo_app, app_env):
    phone = Phone(relay)
    write_remote(app_env, phone, server='http://relay.example')
    kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    menu = settled(item, lambda m: m.find('phone:status') is not None, timeout=20)
    assert 'https' in menu.find('phone:status').label
    assert 'relay.example' in menu.find('phone:status').label


def test_the_key_shows_nowhere_but_in_its_two_files(machine, relay, kelo_app, app_env):
    app, phone = start_paired(kelo_app, app_env, relay)
    reply = phone.ask('panel')
    status_text = app.kelo('status', '--json').stdout + app.kelo('status').stdout
    app.stop()
    stderr = app.process.stderr.read()
    logged = json.dumps(relay.requests())
    for text in (json.dumps(reply), status_text, stderr, logged):
        assert phone.key_text not in text
