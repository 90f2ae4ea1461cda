#!/usr/bin/python3
'''A tray menu read and driven through libdbusmenu-glib, the client library real panels use, in
a process of its own: GLib's session bus is one per process, taken from
DBUS_SESSION_BUS_ADDRESS, and a test starts a new private bus for every case.

It takes one JSON command per line on standard input and answers each with one JSON line on
standard output, running GLib's main loop in between so that the library hears the menu's
signals:

  {"do": "menu"}                          the tree as the library holds it now: {"tree": node,
                                          "layout_updates": n}, a node being {"number",
                                          "properties", "children"}; the tree is null before the
                                          first layout came
  {"do": "event", "number": n, "name": e} the library sends event e ("clicked", "opened",
                                          "closed") for entry n, as a panel does
  {"do": "about_to_show", "number": n}    the library asks before showing entry n's submenu

Usage: dbusmenu_client.py BUS_NAME OBJECT_PATH
'''

import json
import sys

import gi

gi.require_version('Dbusmenu', '0.4')
from gi.repository import Dbusmenu, Gio, GLib  # noqa: E402


def node(item):
    properties = {name: item.property_get_variant(name).unpack()
                  for name in item.properties_list() or []}
    return {'number': item.get_id(), 'properties': properties,
            'children': [node(child) for child in item.get_children()]}


def find(item, number):
    if item.get_id() == number:
        return item
    for child in item.get_children():
        found = find(child, number)
        if found is not None:
            return found
    return None


class Driver:
    def __init__(self, name, path):
        self.client = Dbusmenu.Client.new(name, path)
        self.layout_updates = 0
        self.client.connect(Dbusmenu.CLIENT_SIGNAL_LAYOUT_UPDATED, self._layout_updated)
        self.loop = GLib.MainLoop()
        GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, self._command)

    def _layout_updated(self, client):
        self.layout_updates += 1

    def _command(self, stream, condition):
        line = stream.readline()
        if not line:
            self.loop.quit()
            return False
        command = json.loads(line)
        try:
            answer = self._run(command)
        except Exception as error:  # the test reads the failure rather than a dead pipe
            answer = {'error': f'{type(error).__name__}: {error}'}
        print(json.dumps(answer), flush=True)
        return True

    def _run(self, command):
        root = self.client.get_root()
        if command['do'] == 'menu':
            return {'tree': node(root) if root is not None else None,
                    'layout_updates': self.layout_updates}
        item = find(root, command['number']) if root is not None else None
        if item is None:
            return {'error': f'no entry {command["number"]}'}
        if command['do'] == 'event':
            item.handle_event(command['name'], GLib.Variant('i', 0), 0)
            return self._sent()
        if command['do'] == 'about_to_show':
            item.send_about_to_show(None, None)
            return self._sent()
        return {'error': f'unknown command {command["do"]}'}

    def _sent(self):
        '''Answers once what the library queued has left this process, so that the test's next
        step comes after it.'''
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)
        Gio.bus_get_sync(Gio.BusType.SESSION, None).flush_sync(None)
        return {'ok': True}


def main():
    Driver(sys.argv[1], sys.argv[2]).loop.run()


if __name__ == '__main__':
    main()
