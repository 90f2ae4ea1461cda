#!/usr/bin/python3
'''Phone control measured against the real kelo-app: the round trip of a phone command through
the loopback test relay (sealed, posted, screened, run by the engine, answered, sealed and
posted back), and kelo-app's CPU time, memory and phone thread's wake-ups while phone control
is on and idle.

    tools/phone_round_trip.py [--runs N] [--idle SECONDS] [--build DIR]

kelo-app runs on private buses with a mock logind, a fake laptop in sysfs and a private X
display, with remote.json enabled and pointing at tests/integration/ntfy_relay.py in this
process (which sends a keep-alive every 5 seconds and ends each stream after 30), and with a
phone page address, without which the phone thread does not start. Each run sends `panel` and
waits for its reply on the reply topic.
'''

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / 'tests' / 'integration'))

import kelo_harness  # noqa: E402
from kelo_harness import KeloApp, simulated_laptop  # noqa: E402
from ntfy_relay import Relay  # noqa: E402
from phone import Phone, open_sealed, seal  # noqa: E402

TICKS = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    fields = Path(f'/proc/{pid}/stat').read_text().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def phone_thread_switches(pid):
    '''Context switches of the phone thread so far, voluntary and not: each one is a wake-up.
    None when there is no phone thread.'''
    for task in Path(f'/proc/{pid}/task').iterdir():
        if (task / 'comm').read_text().strip() == 'kelo-remote':
            return sum(int(line.split()[1]) for line in (task / 'status').read_text().splitlines()
                       if line.startswith(('voluntary_ctxt_switches:',
                                           'nonvoluntary_ctxt_switches:')))
    return None


def memory_kib(pid):
    values = {}
    for line in Path(f'/proc/{pid}/status').read_text().splitlines():
        key, _, rest = line.partition(':')
        if key in ('VmRSS', 'VmHWM', 'Threads'):
            values[key] = int(rest.split()[0])
    return values


def round_trips(relay, phone, runs):
    '''Milliseconds from posting each command to its reply arriving at the relay, sorted.'''
    times = []
    for _ in range(runs):
        answered = len(relay.messages(phone.reply_topic))
        body = phone.command('panel')
        sealed = seal(phone.key, phone.command_topic, json.dumps(body).encode())
        started = time.perf_counter()
        phone.post_sealed(sealed)
        replies = relay.wait_for_messages(phone.reply_topic, answered + 1, timeout=20)
        elapsed = (time.perf_counter() - started) * 1000
        if len(replies) <= answered:
            raise SystemExit('a phone command got no reply')
        reply = json.loads(open_sealed(phone.key, phone.reply_topic, replies[-1]['message']))
        if reply.get('re') != body['n'] or reply.get('ok') is not True:
            raise SystemExit(f'unexpected reply: {reply}')
        times.append(elapsed)
    return sorted(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--runs', type=int, default=25, help='at most 30 a minute are accepted')
    parser.add_argument('--idle', type=float, default=60.0, help='seconds of idle measurement')
    parser.add_argument('--build', default=str(SOURCE_DIR / 'build'))
    options = parser.parse_args()
    kelo_harness.BUILD_DIR = Path(options.build).resolve()

    with tempfile.TemporaryDirectory(prefix='kelo-phone-') as temporary, Relay() as relay:
        root = Path(temporary)
        with simulated_laptop(root) as env:
            folder = Path(env['XDG_CONFIG_HOME']) / 'kelo'
            folder.mkdir(mode=0o700)
            phone = Phone(relay)
            (folder / 'remote.json').write_text(json.dumps(
                {'enabled': True, 'key': phone.key_text, 'server': relay.url,
                 'panelUrl': 'https://kelo.example/panel.html'}))
            app = KeloApp(env).wait_until_serving()
            pid = app.process.pid
            # Start-up, the first ticks and the subscription behind us.
            time.sleep(10)
            before = cpu_seconds(pid)
            switches_before = phone_thread_switches(pid)
            if switches_before is None:
                raise SystemExit('kelo-app started no phone thread')
            started = time.monotonic()
            time.sleep(options.idle)
            idle_cpu = cpu_seconds(pid) - before
            switches = phone_thread_switches(pid) - switches_before
            idle_elapsed = time.monotonic() - started
            memory = memory_kib(pid)
            times = round_trips(relay, phone, options.runs)
            app.stop()
            app.close()

    print(f'kelo-app with phone control on, idle for {idle_elapsed:.0f} s: CPU '
          f'{idle_cpu * 1000:.0f} ms ({idle_cpu / idle_elapsed * 100:.2f}% of one core); '
          f'VmRSS {memory["VmRSS"] / 1024:.1f} MiB, VmHWM {memory["VmHWM"] / 1024:.1f} MiB, '
          f'{memory["Threads"]} threads; the phone thread woke {switches} times')
    print(f'phone command round trip through the loopback relay ({options.runs} runs), ms: '
          f'median {statistics.median(times):.1f}, min {times[0]:.1f}, max {times[-1]:.1f}')


if __name__ == '__main__':
    main()
