'''The tray menu of the real kelo-app as libdbusmenu-glib, the client library of real panels,
reads and drives it: the library runs in tests/integration/dbusmenu_client.py, one process per
test, on the test's private session bus.'''

import json
import subprocess
import sys
import time

import dbus
import pytest

from kelo_harness import PYTHON, SOURCE_DIR, spawn, stop_child, wait_until
from test_tray import config, machine, panel, shown_menu  # noqa: F401 (fixtures)

sys.path.insert(0, str(SOURCE_DIR / 'tools'))
import tray_host  # noqa: E402

CLIENT = SOURCE_DIR / 'tests' / 'integration' / 'dbusmenu_client.py'
# The properties the dbusmenu hosts know; anything else makes libdbusmenu-qt log a warning.
KNOWN_PROPERTIES = {'type', 'label', 'enabled', 'visible', 'icon-name', 'icon-data', 'shortcut',
                    'toggle-type', 'toggle-state', 'children-display', 'disposition',
                    'accessible-desc'}
# The menu is held for at most this long after it was opened.
HOLD_SECONDS = 20


class Entry:
    '''One entry of the tree as the library holds it.'''

    def __init__(self, node):
        self.number = node['number']
        self.properties = node['properties']
        self.children = [Entry(child) for child in node['children']]

    @property
    def label(self):
        return tray_host._without_mnemonic(self.properties.get('label', ''))

    def walk(self):
        for child in self.children:
            yield child
            yield from child.walk()

    def find(self, label):
        return next((entry for entry in self.walk() if entry.label == label), None)


class MenuClient:
    '''libdbusmenu-glib in its own process, reading the menu of the item `service`.'''

    def __init__(self, env, service, path, log_path):
        self.log = open(log_path, 'w')
        self.process = spawn([PYTHON, str(CLIENT), service, path], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log,
                             text=True)

    def ask(self, **command):
        self.process.stdin.write(json.dumps(command) + '\n')
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert 'error' not in answer, answer['error']
        return answer

    def menu(self):
        '''The tree once the library has read a layout with Kelo's real menu in it.'''
        def real_menu():
            tree = self.ask(do='menu')['tree']
            if tree is None:
                return None
            root = Entry(tree)
            head = root.children[0] if root.children else None
            return root if head is not None and head.label != 'Starting…' else None
        root = wait_until(real_menu, timeout=20)
        assert root is not None, 'the library never read the menu'
        return root

    def settled(self, condition, timeout=10):
        root = wait_until(lambda: (lambda m: m if condition(m) else None)(self.menu()), timeout)
        assert root is not None, self.lines()
        return root

    def layout_updates(self):
        return self.ask(do='menu')['layout_updates']

    def event(self, entry, name):
        number = entry.number if isinstance(entry, Entry) else entry
        self.ask(do='event', number=number, name=name)

    def open(self):
        '''What both panels do when the person opens the menu.'''
        self.ask(do='about_to_show', number=0)
        self.event(0, 'opened')

    def lines(self):
        return '\n'.join(f'{entry.number}: {entry.properties}' for entry in self.menu().walk())

    def close(self):
        stop_child(self.process)
        self.log.close()


@pytest.fixture
def library(machine, panel, kelo_app):
    '''kelo-app with its menu read by libdbusmenu-glib; yields (app, client).'''
    app = kelo_app().wait_until_serving()
    item, _ = shown_menu(panel)
    client = MenuClient(app.env, item.service, str(item.property('Menu')),
                        app.folder.parent / 'dbusmenu_client.log')
    try:
        yield app, client
    finally:
        client.close()


def hold_shown(root):
    '''The hold's lines are in the menu: they come with a new structure.'''
    return root.find('End this hold') is not None


def has(root, label, *properties):
    '''The entry `label` is in the tree with `properties`. The library fills in a new
    layout's entries a piece at a time: a test reads the entries it checks once complete.'''
    entry = root.find(label)
    return entry is not None and all(name in entry.properties for name in properties)


def test_the_library_reads_the_whole_menu_with_only_properties_hosts_know(library):
    app, client = library
    root = client.settled(lambda m: has(m, 'Always', 'toggle-type', 'toggle-state') and
                          has(m, 'Stop at 30%', 'toggle-type') and
                          has(m, 'Settings', 'children-display'))

    head, detail = root.children[0], root.children[1]
    status = app.kelo('status').stdout.splitlines()[0]
    assert status == f'{head.label} · {detail.label}'
    assert head.properties['enabled'] is False
    assert root.children[2].properties['type'] == 'separator'
    always = root.find('Always')
    assert always.properties['toggle-type'] == 'checkmark'
    assert always.properties['toggle-state'] == 0
    settings = root.find('Settings')
    assert settings.properties['children-display'] == 'submenu'
    limit = next(entry for entry in settings.children if entry.label.startswith('Battery Limit'))
    assert limit.find('Stop at 30%').properties['toggle-type'] == 'checkmark'
    assert root.children[-1].label == 'Quit Kelo'

    unknown = {name for entry in root.walk() for name in entry.properties} - KNOWN_PROPERTIES
    assert not unknown


def test_a_mode_clicked_through_the_library_reaches_the_engine_and_comes_back(library):
    app, client = library
    client.event(client.menu().find('Always'), 'clicked')

    assert wait_until(lambda: config(app).get('mode') == 'on', timeout=10)
    root = client.settled(lambda m: m.find('Always').properties.get('toggle-state') == 1)
    assert root.find('When Busy').properties.get('toggle-state') == 0


def test_hold_and_release_come_to_the_library_as_new_layouts(library):
    app, client = library
    client.menu()
    before = client.layout_updates()

    assert app.kelo('hold', '5', 'nightly build').returncode == 0
    root = client.settled(hold_shown)
    assert client.layout_updates() > before
    assert any(entry.label.startswith('nightly build · until ') for entry in root.walk())

    before = client.layout_updates()
    assert app.kelo('release').returncode == 0
    root = client.settled(lambda m: not hold_shown(m))
    assert client.layout_updates() > before
    assert root.find('No agents running') is not None


def click_a_mode_already_set(client, root):
    client.event(root.find('When Busy'), 'clicked')


@pytest.mark.parametrize('how', ['closed', 'clicked'])
def test_a_held_rebuild_comes_as_soon_as_the_menu_is_closed(library, how):
    '''The menu is held while the person has it open; closing it, or clicking an entry (which
    closes it), shows the new structure at once rather than when the hold runs out.'''
    app, client = library
    root = client.menu()
    client.open()
    opened = time.monotonic()

    assert app.kelo('hold', '5', 'x').returncode == 0
    # Held: the texts follow, the new line waits.
    client.settled(lambda m: m.find('Close the lid: it keeps working') is not None)
    assert not hold_shown(client.menu())

    if how == 'closed':
        client.event(0, 'closed')
    else:
        click_a_mode_already_set(client, root)
    left = HOLD_SECONDS - (time.monotonic() - opened) - 5
    assert left > 0, 'the hold was nearly over before the menu was closed'
    assert wait_until(lambda: hold_shown(client.menu()), timeout=left), client.lines()


def test_a_submenu_closing_leaves_the_menu_held(library):
    '''Panels send "closed" for every submenu that closes while the menu stays open.'''
    app, client = library
    root = client.menu()
    client.open()
    submenu = root.find('Settings')
    client.ask(do='about_to_show', number=submenu.number)
    client.event(submenu, 'opened')
    client.event(submenu, 'closed')

    assert app.kelo('hold', '5', 'x').returncode == 0
    client.settled(lambda m: m.find('Close the lid: it keeps working') is not None)
    # The held structure shows only once the menu itself closes.
    assert not hold_shown(client.menu())
    client.event(0, 'closed')
    assert wait_until(lambda: hold_shown(client.menu()), timeout=10), client.lines()


def test_updates_carry_only_the_properties_that_changed(library, buses):
    '''libdbusmenu-qt logs a line for every property an update carries that it does not
    handle there: an update names only what changed.'''
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    app, client = library
    root = client.settled(lambda m: has(m, 'Notify when an agent goes idle', 'toggle-state'))
    heard = []
    listener = dbus.bus.BusConnection(buses.session.address, mainloop=DBusGMainLoop())
    listener.add_signal_receiver(lambda *args: heard.append(args),
                                 signal_name='ItemsPropertiesUpdated',
                                 dbus_interface=tray_host.MENU_IFACE)

    # A check entry whose click changes nothing else in the menu.
    notify = root.find('Notify when an agent goes idle')
    assert notify.properties['toggle-state'] == 1
    client.event(notify, 'clicked')

    def heard_notify():
        while GLib.MainContext.default().iteration(False):
            pass
        return any(int(number) == notify.number for updated, _ in heard for number, _ in updated)
    assert wait_until(heard_notify, timeout=10)
    for updated, removed in heard:
        for number, properties in updated:
            if int(number) == notify.number:
                assert dict(properties) == {'toggle-state': 0}
            # No entry is sent a value it already had, nor a property hosts do not know.
            assert set(properties) <= KNOWN_PROPERTIES - {'toggle-type'}
