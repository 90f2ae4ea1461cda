'''Menu items of the real kelo-app whose effects reach beyond config.json: the approvals switch
editing the agents' files, files opened with xdg-open, and phone alerts. Clicked over D-Bus
with tools/tray_host.py as the panel, as in test_tray.py.'''

import json
import re

from kelo_harness import wait_until
from test_tray import click, config, machine, panel, shown_menu  # noqa: F401 (fixtures)

# As a JSON tool writes it: Kelo keeps a file's indentation, so this comes back byte for byte.
CLAUDE_SETTINGS = '{\n    "model": "opus",\n    "permissions": {\n        "defaultMode": "plan"\n    }\n}\n'
CODEX_CONFIG = 'model = "gpt-5"\napproval_policy = "on-request"\n\n[tui]\nnotifications = true\n'


def test_approvals_switch_on_after_a_confirmation_and_off_restores_both_files(
        machine, panel, services, kelo_app, home, app_env):
    notifications = services.notifications()
    (home / '.claude').mkdir()
    (home / '.claude' / 'settings.json').write_text(CLAUDE_SETTINGS)
    (home / '.codex').mkdir()
    (home / '.codex' / 'config.toml').write_text(CODEX_CONFIG)
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)

    menu = click(item, 'approve:toggle', lambda m: m.find('approve:confirm') is not None)
    assert menu.find('approve:warn').label == (
        'Agents will run any command and edit or delete any file without asking.')
    click(item, 'approve:confirm',
          lambda m: m.find('approvals').label == 'Approvals: everything approved')
    claude = json.loads((home / '.claude' / 'settings.json').read_text())
    assert claude['permissions']['defaultMode'] == 'bypassPermissions'
    assert (home / '.codex' / 'config.toml').read_text() != CODEX_CONFIG

    # Switching off takes one click and puts back both files exactly as they were.
    click(item, 'approve:toggle', lambda m: m.find('approvals').label == 'Approvals')
    assert (home / '.claude' / 'settings.json').read_text() == CLAUDE_SETTINGS
    assert (home / '.codex' / 'config.toml').read_text() == CODEX_CONFIG
    assert not (app.folder / 'auto-approve.json').exists()

    assert wait_until(lambda: len(notifications.calls('Notify')) == 2, timeout=30)
    assert [call[3:5] for call in notifications.calls('Notify')] == [
        ['Approve everything', "On. New Claude Code and Codex sessions won't ask before acting; "
                               'running ones keep their mode.'],
        ['Approve everything', 'Off. Your previous Claude Code and Codex settings are back.'],
    ]


def test_three_notices_in_a_row_arrive_as_three_notifications_in_order(machine, panel, services,
                                                                      kelo_app, home):
    notifications = services.notifications()
    (home / '.claude').mkdir()
    kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    # Five clicks, each sent as soon as the menu offers its item: on, off, on. They usually share
    # one tick; the engine loop's unit tests show that a tick hands on its notices as one batch.
    def approvals(label, confirm_offered):
        return lambda m: (m.find('approvals').label == label and
                          (m.find('approve:confirm') is not None) == confirm_offered)
    click(item, 'approve:toggle', approvals('Approvals', True))
    click(item, 'approve:confirm', approvals('Approvals: everything approved', False))
    click(item, 'approve:toggle', approvals('Approvals', False))
    click(item, 'approve:toggle', approvals('Approvals', True))
    click(item, 'approve:confirm', approvals('Approvals: everything approved', False))

    assert wait_until(lambda: len(notifications.calls('Notify')) == 3, timeout=30)
    assert [call[4].split('.')[0] for call in notifications.calls('Notify')] == ['On', 'Off', 'On']


def test_settings_items_open_the_file_and_the_folder_with_xdg_open(machine, panel, programs,
                                                                  kelo_app):
    programs.add('xdg-open')
    app = kelo_app().wait_until_serving()
    item, menu = shown_menu(panel)
    # The stand-in is a Python program, slow to start on a busy machine: wait long before a click
    # counts as lost.
    click(item, 'openfolder', lambda m: len(programs.calls('xdg-open')) == 1, timeout=30)
    click(item, 'editconfig', lambda m: len(programs.calls('xdg-open')) == 2, timeout=30)
    assert sorted(programs.calls('xdg-open')) == sorted(
        [[str(app.folder)], [str(app.folder / 'config.json')]])


def test_phone_alerts_get_a_fresh_topic_its_page_opens_and_off_clears_it(machine, panel,
                                                                        programs, kelo_app,
                                                                        app_env):
    programs.add('xdg-open')
    app = kelo_app(env={**app_env, 'KELO_NTFY_SERVER': 'https://relay.example'})
    app.wait_until_serving()
    item, menu = shown_menu(panel)
    assert menu.find('ntfy:on').label == 'Phone alerts (ntfy)…'
    # Phone control is off until a phone is paired.
    assert menu.find('phone:on').label == 'Phone control…'
    assert menu.find('phone:show') is None

    menu = click(item, 'ntfy:on', lambda m: m.find('ntfy:open') is not None)
    topic = config(app)['ntfyTopic']
    assert re.fullmatch(r'kelo-[a-km-np-z2-9]{12}', topic)
    assert menu.find('ntfy:open').label == f'Phone alerts: {topic}'
    assert wait_until(lambda: programs.calls('xdg-open') == [[f'https://relay.example/{topic}']],
                      timeout=30)

    click(item, 'ntfy:off', lambda m: m.find('ntfy:on') is not None)
    assert config(app).get('ntfyTopic') == ''
