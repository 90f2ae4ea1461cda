'''The tray of the real kelo-app under a private X display, seen and clicked only over D-Bus,
the way a desktop panel does it, with tools/tray_host.py as the panel.'''

import json
import subprocess
import sys
from pathlib import Path

import dbus
import pytest

from kelo_harness import PYTHON, SOURCE_DIR, spawn, stop_child, wait_until

sys.path.insert(0, str(SOURCE_DIR / 'tools'))
import tray_host  # noqa: E402

TRAY_HOST = SOURCE_DIR / 'tools' / 'tray_host.py'


@pytest.fixture
def machine(services, sysfs):
    '''A laptop on battery with logind.'''
    sysfs.chassis(10)
    sysfs.battery()
    sysfs.charger(online=False)
    return services.logind()


def start_tray_host(buses, log_path):
    '''The host, saying in `log_path` which items came and went.'''
    with open(log_path, 'a') as log:
        host = spawn([PYTHON, str(TRAY_HOST), 'serve', '--verbose'],
                     env={**buses.env(), 'PATH': '/usr/bin:/bin'}, stderr=log)
    connection = buses.session.connection()
    if not wait_until(lambda: connection.name_has_owner(tray_host.WATCHER_NAME), timeout=15):
        stop_child(host)
        raise TimeoutError('the tray host did not start')
    return host


@pytest.fixture
def panel(buses, tmp_path):
    '''A tray host on the session bus.'''
    host = start_tray_host(buses, tmp_path / 'tray_host.log')
    try:
        yield buses.session.connection()
    finally:
        stop_child(host)


def shown_menu(connection, timeout=20):
    '''The item and its menu once the engine's first view replaced the start-up menu.'''
    item = tray_host.TrayItem.first(connection, timeout)

    def real_menu():
        menu = item.menu()
        head = menu.find('head')
        return menu if head is not None and head.label != 'Starting…' else None

    menu = wait_until(real_menu, timeout)
    assert menu is not None, 'the menu still shows the start-up line'
    return item, menu


def settled(item, condition, timeout=10):
    '''The menu once `condition(menu)` holds.'''
    menu = wait_until(lambda: (lambda m: m if condition(m) else None)(item.menu()), timeout)
    assert menu is not None, '\n'.join(item.menu().lines())
    return menu


def click(item, kelo_id, until, timeout=10, attempts=3):
    '''Clicks the entry `kelo_id` of the menu as it is now and waits for `until(menu)`; returns
    that menu. kelo-app scans the real machine, so a program starting to use CPU can rebuild the
    menu between reading it and clicking, and a click on an entry number that no longer exists
    is lost or refused: then it is clicked again. A click that landed is never repeated.'''
    for _ in range(attempts):
        entry = item.menu().find(kelo_id)
        assert entry is not None, '\n'.join(item.menu().lines())
        try:
            item.click(entry)
        except dbus.exceptions.DBusException as error:
            if 'does not refer to a menu item' not in str(error):
                raise
            continue
        menu = wait_until(lambda: (lambda m: m if until(m) else None)(item.menu()), timeout)
        if menu is not None:
            return menu
    raise AssertionError(f'clicking {kelo_id} had no effect:\n' + '\n'.join(item.menu().lines()))


def hold_lines(menu):
    return [entry.label for entry in menu.walk() if (entry.kelo_id or '').startswith('hold:')]


def config(app):
    return json.loads((app.folder / 'config.json').read_text())


def test_the_menu_starts_with_the_headline_and_the_detail(machine, panel, kelo_app):
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)

    head, detail = menu.children[0], menu.children[1]
    assert (head.kelo_id, detail.kelo_id) == ('head', 'detail')
    assert not head.enabled and not detail.enabled
    status = app.kelo('status')
    assert status.returncode == 0
    assert status.stdout.splitlines()[0] == f'{head.label} · {detail.label}'
    assert item.property('Id') == 'Kelo'
    assert item.property('Title') == f'Kelo · {head.label} · {detail.label}'
    # Hovering shows the status: the headline as the tooltip's title (all LXQt shows), the
    # detail below it.
    _, _, tooltip_title, tooltip_text = item.property('ToolTip')
    assert (tooltip_title, tooltip_text) == (head.label, detail.label)
    assert item.property('Status') == 'Active'
    assert [entry.kelo_id for entry in menu.children[2:6]] == [None, 'mode:auto', 'mode:on',
                                                              'mode:off']
    assert menu.find('quit').label == 'Quit Kelo'

    # The panel reads the icon from a folder of Kelo's own.
    folder = item.property('IconThemePath')
    assert (int(subprocess.check_output(['stat', '-c', '%a', folder], text=True)) == 700)
    with open(f'{folder}/{item.property("IconName")}.png', 'rb') as icon:
        png = icon.read()
    assert png.startswith(b'\x89PNG\r\n\x1a\n')
    assert (int.from_bytes(png[16:20], 'big'), int.from_bytes(png[20:24], 'big')) == (32, 32)

    # The program form of the host prints the same menu as a tree.
    printed = subprocess.run([PYTHON, str(TRAY_HOST), 'menu'], env=app.env, capture_output=True,
                             text=True, timeout=30)
    assert printed.returncode == 0, printed.stderr
    assert printed.stdout.splitlines()[:2] == [f'({head.label})  <head>',
                                               f'({detail.label})  <detail>']


def test_clicking_always_sets_the_mode(machine, panel, kelo_app):
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('mode:auto').checked and not menu.find('mode:on').checked

    # Clicked by its label, through the host's command line, as a user of the simulated laptop
    # does.
    clicked = subprocess.run([PYTHON, str(TRAY_HOST), 'click', 'Always'], env=app.env,
                             capture_output=True, text=True, timeout=30)
    assert clicked.returncode == 0, clicked.stderr

    assert wait_until(lambda: config(app).get('mode') == 'on', timeout=10)
    assert 'always' in app.kelo('status').stdout.lower()
    # The marks follow the engine's new view, in the menu already on screen.
    menu = settled(item, lambda m: m.find('mode:on').checked)
    assert not menu.find('mode:auto').checked


def test_a_battery_limit_click_sets_the_floor(machine, panel, kelo_app):
    # The menu offers only its listed limits, so an id such as "floor:95" never comes from it;
    # its clamping to 80 is a matter of reading the id (unit tests). This proves the way from a
    # click on a limit entry to the engine and back into the menu.
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    limit = menu.find('floor:30')
    assert (limit.label, limit.checked) == ('Stop at 30%', False)

    menu = click(item, 'floor:30', lambda m: m.find('floor').label == 'Battery Limit: 30%')
    assert config(app).get('batteryFloor') == 30
    assert menu.find('floor:30').checked and not menu.find('floor:15').checked


def test_an_open_menu_keeps_its_structure_while_its_texts_follow(machine, panel, kelo_app):
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    icon = item.property('IconName')

    # Closed menu: a new hold shows as its own line at once, its underscore shown as written
    # (not taken for an access-key mark).
    assert app.request('hold', {'reason': 'nightly_build'})['ok'] is True
    menu = settled(item, lambda m: hold_lines(m) == ['nightly_build'])
    assert menu.find('release').label == 'End this hold'
    # Keeping awake now: a new picture under a new name, the old file gone.
    assert wait_until(lambda: item.property('IconName') != icon)
    folder = item.property('IconThemePath')
    assert sorted(path.name for path in Path(folder).iterdir()) == [
        f'{item.property("IconName")}.png']

    # The panel opens the menu; a second hold changes the structure, which waits while the
    # texts of the entries already there are updated.
    item.open()
    assert app.request('hold', {'reason': 'Backup'})['ok'] is True
    menu = settled(item, lambda m: m.find('release').label == 'End all holds')
    assert hold_lines(menu) == ['nightly_build'], '\n'.join(menu.lines())


def tray_icon(app):
    result = app.kelo('status', '--json')
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)['tray_icon']


def doctor_line(app, start):
    result = app.kelo('doctor')
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith(start)]
    assert len(lines) == 1, result.stdout
    return lines[0]


def test_without_a_tray_host_the_engine_runs_and_says_so_once(machine, buses, kelo_app,
                                                             tmp_path):
    app = kelo_app().wait_until_serving()
    # The status and the health check say that no icon is shown, and what to do about it.
    missing = wait_until(lambda: (lambda icon: icon if 'problem' in icon else None)(
        tray_icon(app)), timeout=10)
    assert missing and missing['shown'] is False, missing
    assert 'AppIndicator' in missing['problem']
    status = app.kelo('status')
    assert status.returncode == 0, status.stderr
    assert f'No tray icon: {missing["problem"]}' in status.stdout.splitlines()
    line = doctor_line(app, 'Tray: ')
    assert line.startswith('Tray: not shown: ') and 'AppIndicator' in line, line
    assert '`kelo login on|off`' in line

    # A panel that starts later gets the icon and the current menu, and the status names it.
    host = start_tray_host(buses, tmp_path / 'tray_host.log')
    try:
        shown_menu(buses.session.connection())
        host_name = Path(f'/proc/{host.pid}/comm').read_text().strip()
        assert wait_until(lambda: tray_icon(app) == {'shown': True, 'host': host_name},
                          timeout=10), tray_icon(app)
        assert doctor_line(app, 'Tray: ') == f'Tray: shown by {host_name}'
        assert not any(line.startswith('No tray icon')
                       for line in app.kelo('status').stdout.splitlines())
    finally:
        stop_child(host)
    # The host went away: the icon is gone with it.
    assert wait_until(lambda: tray_icon(app)['shown'] is False, timeout=10)

    assert app.stop() == 0
    lines = app.process.stderr.read().splitlines()
    tray_lines = [line for line in lines if 'tray' in line]
    assert len(tray_lines) == 1, lines
    assert tray_lines[0].startswith('kelo-app: no system tray is running')


def test_hosts_hear_of_every_change_through_the_item_s_signals(machine, panel, buses, kelo_app):
    '''A panel redraws only when told: a new layout, changed entries, a new icon and a new title
    each come with their signal.'''
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    heard = []
    listener = dbus.bus.BusConnection(buses.session.address, mainloop=DBusGMainLoop())
    for interface, members in ((tray_host.MENU_IFACE, ('LayoutUpdated', 'ItemsPropertiesUpdated')),
                               (tray_host.ITEM_IFACE, ('NewIcon', 'NewTitle', 'NewToolTip'))):
        for member in members:
            listener.add_signal_receiver(
                lambda *args, member=member: heard.append((member, args)),
                signal_name=member, dbus_interface=interface)

    def heard_of(member, condition=lambda args: True):
        def check():
            while GLib.MainContext.default().iteration(False):
                pass
            return any(name == member and condition(args) for name, args in heard)
        return wait_until(check, timeout=10)

    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    revision, _ = item._menu_object().GetLayout(0, 0, dbus.Array([], signature='s'))
    # The pixels, for hosts that do not read the image by name: one 32 by 32 ARGB picture.
    [(width, height, pixels)] = item.property('IconPixmap')
    assert (width, height, len(pixels)) == (32, 32, 32 * 32 * 4)
    assert any(pixels[at] for at in range(0, len(pixels), 4))

    # A hold changes the structure of a closed menu, the icon and the title.
    assert app.request('hold', {'reason': 'Backup'})['ok'] is True
    assert heard_of('LayoutUpdated', lambda args: int(args[0]) > int(revision))
    assert heard_of('NewIcon') and heard_of('NewTitle') and heard_of('NewToolTip')
    assert str(item.property('ToolTip')[2]) == 'Close the lid: it keeps working'
    assert str(item.property('ToolTip')[3]) == 'Backup'

    # A mode click changes only marks: the entries say so themselves, the layout stays.
    menu = settled(item, lambda m: m.find('mode:on') is not None)
    always = menu.find('mode:on')
    heard.clear()
    click(item, 'mode:on', lambda m: m.find('mode:on').checked)
    assert heard_of('ItemsPropertiesUpdated', lambda args: any(
        int(number) == always.number and int(properties.get('toggle-state', -1)) == 1
        for number, properties in args[0]))


def test_the_item_needs_attention_while_a_safety_limit_stops_the_work(machine, panel, buses,
                                                                     kelo_app):
    '''A panel shows an item that needs attention; Kelo asks for it while the person must act,
    here on a battery below the limit while a hold wants the laptop awake, and stops asking
    once the limit is lowered.'''
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    heard = []
    listener = dbus.bus.BusConnection(buses.session.address, mainloop=DBusGMainLoop())
    listener.add_signal_receiver(lambda status: heard.append(str(status)),
                                 signal_name='NewStatus', dbus_interface=tray_host.ITEM_IFACE)

    def heard_status(status):
        def check():
            while GLib.MainContext.default().iteration(False):
                pass
            return heard and heard[-1] == status
        return wait_until(check, timeout=10)

    app = kelo_app().wait_until_serving()
    item, _ = shown_menu(panel)
    assert item.property('Status') == 'Active'
    assert app.request('hold', {'reason': 'Backup'})['ok'] is True
    # The battery is at 50%.
    click(item, 'floor:50', lambda m: m.find('floor').label == 'Battery Limit: 50%')
    assert heard_status('NeedsAttention'), heard
    assert item.property('Status') == 'NeedsAttention'
    # The attention icon is Kelo's icon, for hosts that show it in place of the other.
    assert item.property('AttentionIconName') == item.property('IconName')

    click(item, 'floor:0', lambda m: m.find('floor').label == 'Battery Limit: none')
    assert heard_status('Active'), heard
    assert item.property('Status') == 'Active'


def test_a_client_asking_for_too_much_is_refused_and_the_tray_keeps_serving(machine, panel,
                                                                            kelo_app):
    '''A host asks for a few dozen entries and about a dozen property names. Far more than any
    menu has is refused with InvalidArgs, quickly, and kelo-app goes on serving everyone.'''
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    menu_object = item._menu_object()
    numbers = [entry.number for entry in menu.walk()]
    many_names = dbus.Array([f'x-name-{n}' for n in range(200_000)], signature='s')
    no_names = dbus.Array([], signature='s')
    hostile = [
        ('2,000 different entries', 'GetGroupProperties',
         (dbus.Array(range(2000), signature='i'), no_names)),
        ('200,000 property names', 'GetGroupProperties',
         (dbus.Array(numbers, signature='i'), many_names)),
        ('a layout with 200,000 property names', 'GetLayout', (0, -1, many_names)),
        ('2,000 events', 'EventGroup',
         (dbus.Array([(0, 'opened', dbus.Int32(0, variant_level=1), dbus.UInt32(0))] * 2000,
                     signature='(isvu)'),)),
    ]
    for name, method, arguments in hostile:
        with pytest.raises(dbus.exceptions.DBusException) as refused:
            getattr(menu_object, method)(*arguments, timeout=60)
        assert refused.value.get_dbus_name() == 'org.freedesktop.DBus.Error.InvalidArgs', name
        assert app.process.poll() is None, name

    # Entries named again and again are answered once each, with the names asked for.
    answer = menu_object.GetGroupProperties(dbus.Array(numbers * 5000, signature='i'),
                                            dbus.Array(['label', 'label'], signature='s'),
                                            timeout=60)
    assert sorted(int(number) for number, _ in answer) == sorted(numbers)
    assert all(set(properties) <= {'label'} for _, properties in answer)
    assert app.process.poll() is None
    assert shown_menu(panel)[1].find('head') is not None


def test_a_wake_without_the_power_helper_is_said_in_the_menu_and_the_status(machine, panel,
                                                                           kelo_app):
    '''Waking from sleep needs the power helper; this machine has none. A scheduled wake and
    check-ins then say so where they are set, instead of promising a wake.'''
    app = kelo_app().wait_until_serving()
    helper = doctor_line(app, 'Power helper: ')
    if not helper.startswith('Power helper: not installed'):
        pytest.skip(f'this machine has the power helper: {helper}')
    item, menu = shown_menu(panel)
    assert menu.find('waking:helper') is None

    scheduled = app.kelo('wake-at', '7:30')
    assert scheduled.returncode == 0, scheduled.stderr
    menu = settled(item, lambda m: m.find('wakeat:info') is not None)
    assert menu.find('wakeat:info').label == "Set for 07:30, but it won't wake by itself"
    assert menu.find('waking:helper').label == (
        'Waking needs the power helper: install the kelo-power package')
    report = json.loads(app.kelo('status', '--json').stdout)
    assert report['wake_warning'] == (
        "It won't wake by itself for the wake at 07:30: the power helper isn't installed. "
        'Install the kelo-power package, or run `sudo make install-helper` in Kelo\'s source.')
    assert report['wake_warning'] in app.kelo('status').stdout.splitlines()

    # Check-ins alone need it as much.
    assert app.kelo('wake-at', 'off').returncode == 0
    assert app.kelo('check-in', '15').returncode == 0
    menu = settled(item, lambda m: m.find('wakeat:info') is None
                   and m.find('checkin:15').checked)
    assert menu.find('waking:helper') is not None
    report = json.loads(app.kelo('status', '--json').stdout)
    assert report['wake_warning'].startswith("It won't wake by itself for the check-ins: ")

    # Nothing to wake for: nothing to say.
    assert app.kelo('check-in', '0').returncode == 0
    menu = settled(item, lambda m: m.find('waking:helper') is None)
    assert 'wake_warning' not in json.loads(app.kelo('status', '--json').stdout)
