'''A notification service or a logind that does not answer must not hold up the engine: the
notices go out without waiting, and the status report takes other programs' locks from a list
read in the background.'''

import json
import time
from pathlib import Path

import pytest

from kelo_harness import LOGIND, TEMPLATES, wait_until

NOTIFICATIONS_IFACE = 'org.freedesktop.Notifications'
# Longer than any call of Kelo waits (3 s): a Notify that waited would run into its time-out.
NOTIFY_SECONDS = 8


@pytest.fixture
def stuck(services, sysfs):
    '''A laptop whose logind never answers ListInhibitors, and a notification service that
    takes NOTIFY_SECONDS over every Notify.'''
    sysfs.chassis(10)
    sysfs.battery()
    sysfs.charger(online=False)
    services.logind(template=str(TEMPLATES / 'kelo_stuck_logind.py'))
    notifications = services.notifications()
    notifications.control.AddMethod(NOTIFICATIONS_IFACE, 'Notify', 'susssasa{sv}i', 'u',
                                    f'time.sleep({NOTIFY_SECONDS}); ret = dbus.UInt32(1)')
    return notifications


def test_status_answers_at_once_while_logind_and_the_notification_service_are_stuck(
        stuck, kelo_app, app_env):
    folder = Path(app_env['XDG_CONFIG_HOME']) / 'kelo'
    # A broken settings file makes a notice at the first tick, which the service then sits on.
    folder.mkdir(parents=True)
    (folder / 'config.json').write_text('{ not json')
    app = kelo_app().wait_until_serving()

    # Waiting on either service, three reports would take at least 3 s each.
    started = time.monotonic()
    for _ in range(3):
        result = app.kelo('status', '--json')
        assert result.returncode == 0, result.stderr
        assert json.loads(result.stdout)['other_inhibitors'] == []
    assert time.monotonic() - started < 6

    # The notice did go out, and the service's late answer is taken in without harm.
    assert wait_until(lambda: [call[3] for call in stuck.calls('Notify')] ==
                      ["Settings file couldn't be read"], timeout=30)
    assert app.kelo('status').returncode == 0
