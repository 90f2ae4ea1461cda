'''power-profiles-daemon under both of its bus names

Newer daemons answer as org.freedesktop.UPower.PowerProfiles and, for older clients, as
net.hadess.PowerProfiles; both objects share one property dictionary, so a profile written
under one name reads back under the other. Parameter: "ActiveProfile" (default "balanced").
'''

import dbus
import dbus.service

from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.UPower.PowerProfiles'
MAIN_OBJ = '/org/freedesktop/UPower/PowerProfiles'
MAIN_IFACE = 'org.freedesktop.UPower.PowerProfiles'
SYSTEM_BUS = True

LEGACY_NAME = 'net.hadess.PowerProfiles'
LEGACY_OBJ = '/net/hadess/PowerProfiles'
LEGACY_IFACE = 'net.hadess.PowerProfiles'


def load(mock, parameters):
    props = {
        'ActiveProfile': parameters.get('ActiveProfile', 'balanced'),
        'PerformanceDegraded': '',
        'Profiles': dbus.Array([
            dbus.Dictionary({'Profile': 'power-saver', 'Driver': 'dbusmock'}, signature='sv'),
            dbus.Dictionary({'Profile': 'balanced', 'Driver': 'dbusmock'}, signature='sv'),
            dbus.Dictionary({'Profile': 'performance', 'Driver': 'dbusmock'}, signature='sv'),
        ], signature='a{sv}'),
        'Actions': dbus.Array([], signature='s'),
        'ActiveProfileHolds': dbus.Array([], signature='a{sv}'),
    }
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary(props, signature='sv'))

    # The second name lives on the same connection; keep a reference or it is released.
    mock.legacy_bus_name = dbus.service.BusName(LEGACY_NAME, mock.bus_name.get_bus(),
                                                allow_replacement=True, replace_existing=True,
                                                do_not_queue=True)
    mock.AddObject(LEGACY_OBJ, LEGACY_IFACE, {}, [])
    mockobject.objects[LEGACY_OBJ].props[LEGACY_IFACE] = mock.props[MAIN_IFACE]
