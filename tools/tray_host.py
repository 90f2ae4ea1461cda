#!/usr/bin/python3
'''A minimal system tray host for a desktop without one (a headless machine, a test).

It serves org.kde.StatusNotifierWatcher on the session bus, the name tray icons register
with, and reads and clicks a registered item's menu over com.canonical.dbusmenu the way a
panel does. Kelo tells the menu id of every entry through an interface of its own beside the
menu (kelo.MenuIds, method GetIds), so entries can be found by that id as well as by their
label; the menu itself carries only the properties every panel knows.

As a program (run with /usr/bin/python3, DBUS_SESSION_BUS_ADDRESS set):

  tray_host.py serve              be the watcher until ended (SIGTERM or SIGINT)
  tray_host.py items              list the registered items
  tray_host.py menu               print the first item's menu as an indented tree
  tray_host.py open               open the menu as a panel does on a click on the icon
  tray_host.py click TEXT         click the entry whose label or Kelo id is TEXT

As a module: `Watcher(bus).run()` serves; `TrayItem.first(bus)` finds a registered item;
`item.menu()` reads its menu as `MenuEntry` trees; `item.click(entry)` clicks one.
'''

import argparse
import signal
import sys
import time

import dbus
import dbus.service

WATCHER_NAME = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
WATCHER_IFACE = 'org.kde.StatusNotifierWatcher'
ITEM_IFACE = 'org.kde.StatusNotifierItem'
MENU_IFACE = 'com.canonical.dbusmenu'
MENU_IDS_IFACE = 'kelo.MenuIds'


class Watcher(dbus.service.Object):
    '''org.kde.StatusNotifierWatcher: records each registered item as "<sender><path>" or
    "<bus name>/StatusNotifierItem" and drops it when its owner leaves the bus. This process also counts as the tray host.'''

    def __init__(self, bus, log=None):
        self.bus = bus
        self.items = []
        self.log = log or (lambda text: None)
        super().__init__(bus, WATCHER_PATH)
        bus.add_signal_receiver(self._owner_changed, signal_name='NameOwnerChanged',
                                dbus_interface='org.freedesktop.DBus',
                                bus_name='org.freedesktop.DBus',
                                path='/org/freedesktop/DBus')
        # Claimed last: an item that sees the name may register at once.
        self._host_name = dbus.service.BusName(f'org.kde.StatusNotifierHost-{id(self)}', bus)
        self._name = dbus.service.BusName(WATCHER_NAME, bus, do_not_queue=True)

    @dbus.service.method(WATCHER_IFACE, in_signature='s', out_signature='',
                         sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        # Items name either their object path (then the sender is the service) or a bus name
        # (then the item lives at the usual path under that name).
        if service.startswith('/'):
            key = f'{sender}{service}'
        else:
            key = f'{service}/StatusNotifierItem'
        self.log(f'register {service} from {sender}')
        if key not in self.items:
            self.items.append(key)
            self.StatusNotifierItemRegistered(key)

    @dbus.service.method(WATCHER_IFACE, in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        self.StatusNotifierHostRegistered()

    @dbus.service.signal(WATCHER_IFACE, signature='s')
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature='s')
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature='')
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature='')
    def StatusNotifierHostUnregistered(self):
        pass

    def _properties(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        properties = self._properties()
        if interface != WATCHER_IFACE or name not in properties:
            raise dbus.exceptions.DBusException(
                f'No property {name} on {interface}',
                name='org.freedesktop.DBus.Error.UnknownProperty')
        return properties[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self._properties() if interface == WATCHER_IFACE else {}

    def _owner_changed(self, name, old_owner, new_owner):
        # An item is keyed by the unique name that registered a path, or by the bus name it
        # registered: either one losing its owner takes the item away.
        if new_owner:
            return
        for key in [key for key in self.items if key.startswith(name + '/')]:
            self.log(f'gone {key}')
            self.items.remove(key)
            self.StatusNotifierItemUnregistered(key)

    def run(self):
        '''Serves until SIGTERM or SIGINT.'''
        from gi.repository import GLib
        loop = GLib.MainLoop()
        for number in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_HIGH, number, loop.quit)
        loop.run()


class MenuEntry:
    '''One entry of a dbusmenu layout, with its children.'''

    def __init__(self, number, properties, children, kelo_id=None):
        self.number = int(number)
        self.properties = {str(key): _plain(value) for key, value in properties.items()}
        self.children = children
        self.kelo_id = kelo_id

    @classmethod
    def from_layout(cls, layout, ids=None):
        '''The tree of a GetLayout reply; `ids` maps entry numbers to Kelo's menu ids.'''
        ids = ids or {}
        number, properties, children = layout
        return cls(number, properties, [cls.from_layout(child, ids) for child in children],
                   ids.get(int(number)))

    @property
    def label(self):
        '''The label as a panel shows it: "__" is an underscore, a lone "_" marks the access
        key and is not shown.'''
        return _without_mnemonic(self.properties.get('label', ''))

    @property
    def kind(self):
        if self.properties.get('type') == 'separator':
            return 'separator'
        if self.properties.get('children-display') == 'submenu' or self.children:
            return 'submenu'
        if self.properties.get('toggle-type') in ('checkmark', 'radio'):
            return 'check'
        return 'item'

    @property
    def enabled(self):
        return bool(self.properties.get('enabled', True))

    @property
    def visible(self):
        return bool(self.properties.get('visible', True))

    @property
    def checked(self):
        return self.properties.get('toggle-state') == 1

    def walk(self):
        '''Every entry below this one, depth first, a submenu before its children.'''
        for child in self.children:
            yield child
            yield from child.walk()

    def find(self, text):
        '''The first visible entry whose label or Kelo id is `text`; None if there is none.'''
        for entry in self.walk():
            if entry.visible and text in (entry.label, entry.kelo_id):
                return entry
        return None

    def lines(self, depth=0):
        '''The tree as indented text lines, one per visible entry.'''
        result = []
        for child in self.children:
            if not child.visible:
                continue
            if child.kind == 'separator':
                text = '-' * 8
            else:
                mark = {'check': '[x] ' if child.checked else '[ ] '}.get(child.kind, '')
                text = mark + child.label
                if child.kind == 'submenu':
                    text += ' >'
                if not child.enabled:
                    text = f'({text})'
                if child.kelo_id:
                    text += f'  <{child.kelo_id}>'
            result.append('  ' * depth + text)
            result.extend(child.lines(depth + 1))
        return result


def _without_mnemonic(label):
    shown = []
    escaped = False
    for character in label:
        if character == '_' and not escaped:
            escaped = True
            continue
        shown.append(character)
        escaped = False
    if escaped:
        shown.append('_')
    return ''.join(shown)


def _plain(value):
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.String):
        return str(value)
    return value


class TrayItem:
    '''A registered status notifier item, reached the way a panel reaches it.'''

    def __init__(self, bus, key):
        self.bus = bus
        self.key = key
        slash = key.index('/')
        self.service = key[:slash]
        self.path = key[slash:]

    @staticmethod
    def registered(bus):
        '''The keys of every registered item; empty when no watcher runs.'''
        try:
            watcher = bus.get_object(WATCHER_NAME, WATCHER_PATH)
            items = watcher.Get(WATCHER_IFACE, 'RegisteredStatusNotifierItems',
                                dbus_interface=dbus.PROPERTIES_IFACE)
        except dbus.exceptions.DBusException:
            return []
        return [str(item) for item in items]

    @classmethod
    def first(cls, bus, timeout=10.0):
        '''The first registered item, waiting up to `timeout` seconds for one.'''
        deadline = time.monotonic() + timeout
        while True:
            items = cls.registered(bus)
            if items:
                return cls(bus, items[0])
            if time.monotonic() >= deadline:
                raise TimeoutError('no tray item registered')
            time.sleep(0.05)

    def property(self, name):
        item = self.bus.get_object(self.service, self.path)
        return _plain(item.Get(ITEM_IFACE, name, dbus_interface=dbus.PROPERTIES_IFACE))

    def _menu_object(self):
        return dbus.Interface(self.bus.get_object(self.service, str(self.property('Menu'))),
                              dbus_interface=MENU_IFACE)

    def menu_ids(self):
        '''Kelo's menu id of each entry, by entry number; empty for an item that is not Kelo.'''
        menu = self.bus.get_object(self.service, str(self.property('Menu')))
        try:
            pairs = menu.GetIds(dbus_interface=MENU_IDS_IFACE)
        except dbus.exceptions.DBusException:
            return {}
        return {int(number): str(kelo_id) for number, kelo_id in pairs}

    def menu(self):
        '''The whole menu as a tree; the root entry stands for the menu itself. The ids are
        read after the layout: an entry keeps its number while its id is shown, so a layout
        that changes in between loses no id of the entries both have.'''
        _, layout = self._menu_object().GetLayout(0, -1, dbus.Array([], signature='s'))
        return MenuEntry.from_layout(layout, self.menu_ids())

    def open(self):
        '''What a panel does when the user clicks the icon: prepare and open the menu.'''
        menu = self._menu_object()
        menu.AboutToShow(0)
        menu.Event(0, 'opened', dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def close(self):
        self._menu_object().Event(0, 'closed', dbus.Int32(0, variant_level=1), dbus.UInt32(0))

    def click(self, entry):
        '''Clicks `entry` (a MenuEntry or its dbusmenu number).'''
        number = entry.number if isinstance(entry, MenuEntry) else int(entry)
        self._menu_object().Event(number, 'clicked', dbus.Int32(0, variant_level=1),
                                  dbus.UInt32(0))


def _session_bus():
    return dbus.SessionBus()


def main(arguments=None):
    parser = argparse.ArgumentParser(description='A minimal system tray host.')
    commands = parser.add_subparsers(dest='command', required=True)
    serve = commands.add_parser('serve', help='serve org.kde.StatusNotifierWatcher until ended')
    serve.add_argument('--verbose', action='store_true',
                       help='say on standard error when items come and go')
    commands.add_parser('items', help='list the registered items')
    commands.add_parser('menu', help="print the first item's menu")
    commands.add_parser('open', help="open the first item's menu as a panel does")
    click = commands.add_parser('click', help='click an entry by its label or Kelo id')
    click.add_argument('text')
    for command in ('menu', 'open', 'click'):
        commands.choices[command].add_argument('--wait', type=float, default=10.0,
                                               help='seconds to wait for an item')
    options = parser.parse_args(arguments)

    if options.command == 'serve':
        from dbus.mainloop.glib import DBusGMainLoop
        DBusGMainLoop(set_as_default=True)
        bus = _session_bus()
        if bus.name_has_owner(WATCHER_NAME):
            print(f'tray_host: {WATCHER_NAME} is already served on this bus', file=sys.stderr)
            return 1
        log = (lambda text: print(f'tray_host: {text}', file=sys.stderr, flush=True)
               if options.verbose else None)
        Watcher(bus, log).run()
        return 0

    bus = _session_bus()
    if options.command == 'items':
        for key in TrayItem.registered(bus):
            print(key)
        return 0
    try:
        item = TrayItem.first(bus, options.wait)
    except TimeoutError as error:
        print(f'tray_host: {error}', file=sys.stderr)
        return 1
    if options.command == 'menu':
        print('\n'.join(item.menu().lines()))
    elif options.command == 'open':
        item.open()
    elif options.command == 'click':
        entry = item.menu().find(options.text)
        if entry is None:
            print(f'tray_host: no menu entry "{options.text}"', file=sys.stderr)
            return 1
        item.click(entry)
    return 0


if __name__ == '__main__':
    sys.exit(main())
