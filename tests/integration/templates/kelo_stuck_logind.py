'''systemd-logind as the logind template serves it, except that ListInhibitors never answers:
a logind stuck listing the locks, which still answers every other call. The unanswered calls
are kept in `mock.unanswered`, so the caller's time-out is what ends them.'''

import dbus
import dbus.service

from dbusmock.templates import logind

BUS_NAME = logind.BUS_NAME
MAIN_OBJ = logind.MAIN_OBJ
MAIN_IFACE = logind.MAIN_IFACE
SYSTEM_BUS = True


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ssssuu)',
                     async_callbacks=('reply', 'error'))
def ListInhibitorsNeverAnswered(self, reply, error):
    self.unanswered.append((reply, error))


def load(mock, parameters):
    logind.load(mock, parameters)
    mock.unanswered = []
    # The template's own ListInhibitors answers at once; this one takes its place.
    method = ListInhibitorsNeverAnswered
    mock.methods[MAIN_IFACE]['ListInhibitors'] = ('', 'a(ssssuu)', '', method)
