#!/usr/bin/python3
'''Round trip of `kelo status` against the real kelo-app: starts kelo-app on private buses with a
mock logind, a fake laptop in sysfs and a private X display, runs `kelo status` many times and
prints the median and the spread: back to back, as a script or an agent sends its commands, and
each after a random pause, as a person types them; beside `kelo version` (the same process
start, no request).

    tools/cli_round_trip.py [--runs N] [--build DIR]
'''

import argparse
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / 'tests' / 'integration'))

import kelo_harness  # noqa: E402
from kelo_harness import KeloApp, simulated_laptop  # noqa: E402


def timings(command, env, runs, pause=0.0):
    '''Wall-clock milliseconds of each run of `command`, sorted; before each run a random pause
    of up to `pause` seconds.'''
    times = []
    for _ in range(runs):
        time.sleep(random.uniform(0, pause))
        started = time.perf_counter()
        result = subprocess.run(command, env=env, capture_output=True)
        times.append((time.perf_counter() - started) * 1000)
        if result.returncode != 0:
            raise SystemExit(f'{" ".join(command)} failed: {result.stderr.decode()}')
    return sorted(times)


def row(name, times):
    def at(fraction):
        return times[min(len(times) - 1, int(len(times) * fraction))]
    return (f'{name:<16}{statistics.median(times):>8.1f}{at(0.1):>8.1f}{at(0.9):>8.1f}'
            f'{times[0]:>8.1f}{times[-1]:>8.1f}')


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--runs', type=int, default=100)
    parser.add_argument('--build', default=str(SOURCE_DIR / 'build'))
    options = parser.parse_args()
    kelo_harness.BUILD_DIR = Path(options.build).resolve()
    kelo = str(kelo_harness.binary('kelo'))

    with tempfile.TemporaryDirectory(prefix='kelo-round-trip-') as temporary:
        root = Path(temporary)
        with simulated_laptop(root) as env:
            app = KeloApp(env).wait_until_serving()
            # A few runs first, so that the page cache and the app's first ticks are behind us.
            timings([kelo, 'status'], env, 3)
            status = timings([kelo, 'status'], env, options.runs)
            spaced = timings([kelo, 'status'], env, options.runs, pause=0.5)
            version = timings([kelo, 'version'], env, options.runs)
            app.stop()
            app.close()

    print(f'kelo against kelo-app ({kelo_harness.BUILD_DIR}, {options.runs} runs each), '
          'milliseconds:')
    print(f'{"":<16}{"median":>8}{"p10":>8}{"p90":>8}{"min":>8}{"max":>8}')
    print(row('status', status) + '  (back to back)')
    print(row('status, spaced', spaced) + '  (after a random pause of up to 0.5 s)')
    print(row('version', version) + '  (process start only, no request)')


if __name__ == '__main__':
    main()
