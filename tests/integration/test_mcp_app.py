'''`kelo mcp` over real pipes against the real kelo-app: an agent's session, its holds in the
engine and the logind lock, and their end when the agent goes away.'''

import json
import subprocess
from pathlib import Path

import pytest

from kelo_harness import binary, spawn, stop_child, wait_until

LOGIND_MANAGER = 'org.freedesktop.login1.Manager'


@pytest.fixture
def logind(services, sysfs):
    sysfs.chassis(10)
    sysfs.battery()
    return services.logind()


@pytest.fixture
def app(logind, kelo_app, app_env):
    '''With the mode off only holds keep the machine awake, whatever agents this machine runs.'''
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    folder.mkdir(parents=True, exist_ok=True)
    (folder / 'config.json').write_text('{"mode": "off"}')
    return kelo_app().wait_until_serving()


class Session:
    '''One `kelo mcp` process, as an agent starts it.'''

    def __init__(self, env):
        self.process = spawn([str(binary('kelo')), 'mcp'], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.process.pid

    def send(self, line):
        self.process.stdin.write((line if isinstance(line, str) else json.dumps(line)).encode()
                                 + b'\n')
        self.process.stdin.flush()

    def call(self, message):
        self.send(message)
        return json.loads(self.process.stdout.readline())

    def tool(self, id, name, arguments=None):
        params = {'name': name}
        if arguments is not None:
            params['arguments'] = arguments
        answer = self.call({'jsonrpc': '2.0', 'id': id, 'method': 'tools/call', 'params': params})
        assert answer['id'] == id
        result = answer['result']
        text = result['content'][0]['text']
        return result['isError'], json.loads(text)

    def end(self):
        '''The agent goes away: its end of standard input closes.'''
        self.process.stdin.close()
        rest = self.process.stdout.read()
        status = self.process.wait(timeout=15)
        stop_child(self.process)
        return status, rest, self.process.stderr.read()


@pytest.fixture
def session(app):
    started = Session(app.env)
    yield started
    stop_child(started.process)


def holds(app):
    result = app.kelo('status', '--json')
    assert result.returncode == 0, result.stderr
    return [(hold['reason'], hold['pid']) for hold in json.loads(result.stdout)['holds']]


def inhibitor_reasons(logind):
    return [str(why) for _, who, why, *_ in logind.interface(LOGIND_MANAGER).ListInhibitors()
            if str(who) == 'Kelo']


def initialize(session, id, params):
    message = {'jsonrpc': '2.0', 'id': id, 'method': 'initialize'}
    if params is not None:
        message['params'] = params
    return session.call(message)['result']['protocolVersion']


def test_an_agent_session_holds_the_machine_awake_until_it_ends(app, logind, session):
    assert initialize(session, 1, {'protocolVersion': '2024-11-05', 'capabilities': {},
                                   'clientInfo': {'name': 'agent', 'version': '1'}}) == \
        '2024-11-05'
    assert initialize(session, 2, None) == '2025-06-18'
    session.send({'jsonrpc': '2.0', 'method': 'notifications/initialized'})

    failed, reply = session.tool(3, 'stay_awake', {'reason': '   '})
    assert failed is False and reply['ok'] is True
    assert reply['status'] == 'Close the lid: it keeps working · Asked by an agent'
    assert (reply['hold']['reason'], reply['hold']['pid']) == ('Asked by an agent', session.pid)
    assert holds(app) == [('Asked by an agent', session.pid)]
    assert wait_until(lambda: inhibitor_reasons(logind) == ['Asked by an agent'])

    failed, reply = session.tool(4, 'stay_awake', {'reason': 'Running the test suite',
                                                   'minutes': 30})
    assert failed is False and reply['hold']['until'] == reply['hold']['created'] + 1800
    assert app.kelo('hold', 'From', 'the', 'shell').returncode == 0
    shell_hold = json.loads(app.kelo('status', '--json').stdout)['holds'][-1]['id']

    # A session may end only its own holds.
    failed, reply = session.tool(5, 'release', {'id': shell_hold})
    assert failed is True and reply == {'ok': False,
                                        'error': f'no hold {shell_hold} made by this session'}
    # An id that is not a string means all of the session's holds.
    failed, reply = session.tool(6, 'release', {'id': 7})
    assert failed is False and reply['released'] == 2
    assert holds(app) == [('From the shell', None)]

    # The line framing holds up against the real engine too.
    pings = [{'jsonrpc': '2.0', 'id': n, 'method': 'ping'} for n in (7, 8)]
    session.send(json.dumps(pings))
    assert json.loads(session.process.stdout.readline()) == [
        {'jsonrpc': '2.0', 'id': 7, 'result': {}}, {'jsonrpc': '2.0', 'id': 8, 'result': {}}]
    assert session.call('not json') == {'jsonrpc': '2.0', 'id': None,
                                        'error': {'code': -32700, 'message': 'Parse error'}}

    failed, reply = session.tool(9, 'stay_awake', {'reason': 'Long refactor'})
    assert failed is False
    own = reply['hold']['id']
    failed, reply = session.tool(10, 'stay_awake')
    assert failed is False
    failed, reply = session.tool(11, 'release', {'id': own})
    assert failed is False and reply['released'] == 1
    assert holds(app) == [('From the shell', None), ('Asked by an agent', session.pid)]

    # The agent never releases the last one: its end does.
    assert session.end() == (0, b'', b'')
    assert holds(app) == [('From the shell', None)]
    assert app.kelo('release').returncode == 0
    assert wait_until(lambda: inhibitor_reasons(logind) == [])


def test_tools_reach_the_engine_and_its_refusals_come_back_as_errors(app, session):
    failed, reply = session.tool(1, 'status')
    assert failed is False and reply['mode'] == 'off' and reply['battery']['percent'] == 50

    failed, reply = session.tool(2, 'set_setting', {'key': 'battery_floor', 'value': 5})
    assert failed is True and reply['error'].startswith(
        'battery_floor needs to be lowered from the Kelo menu')
    failed, reply = session.tool(3, 'set_setting', {'key': 'battery_floor', 'value': 25})
    assert failed is False
    failed, reply = session.tool(4, 'settings')
    floor = next(row for row in reply['settings'] if row['key'] == 'battery_floor')
    assert failed is False and floor['value'] == 25

    failed, reply = session.tool(5, 'set_app_rule', {'app': 'systemd', 'rule': 'pause'})
    assert failed is True and reply['error'] == \
        'systemd is part of the system and is never slowed or paused'
    failed, reply = session.tool(6, 'set_mode', {'mode': 'always', 'minutes': 90})
    assert failed is False and reply['ok'] is True
    config = json.loads((app.folder / 'config.json').read_text())
    assert config['mode'] == 'on' and config['modeBeforeAlways'] == 'off'
    assert session.end()[0] == 0
