#!/usr/bin/python3
"""Round trip of `kelo status` against a running request server: starts the server in a
private home, runs `kelo status` many times and prints the median and the spread.

    tools/cli_round_trip.py [--runs N] [--build DIR] [--server PROGRAM]
"""

import argparse
import os
import pathlib
import statistics
import subprocess
import tempfile
import time


def main():
    root = pathlib.Path(__file__).resolve().parents[1]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--build", default=str(root / "build"))
    parser.add_argument("--server", help="the request server (default: BUILD/bin/kelo_serve_requests)")
    options = parser.parse_args()
    kelo = pathlib.Path(options.build) / "bin" / "kelo"
    server = options.server or str(pathlib.Path(options.build) / "bin" / "kelo_serve_requests")

    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"))
        app = subprocess.Popen([server], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            alive = pathlib.Path(home, "config", "kelo", "alive")
            deadline = time.monotonic() + 20
            while not alive.exists():
                if time.monotonic() > deadline or app.poll() is not None:
                    raise SystemExit("the request server did not start")
                time.sleep(0.05)
            times = []
            for _ in range(options.runs):
                started = time.perf_counter()
                result = subprocess.run([str(kelo), "status"], env=env, capture_output=True)
                times.append((time.perf_counter() - started) * 1000)
                if result.returncode != 0:
                    raise SystemExit(result.stderr.decode())
        finally:
            app.terminate()
            app.wait(timeout=10)
    times.sort()
    print(f"kelo status round trip over {options.runs} runs: median {statistics.median(times):.1f} ms, "
          f"p10 {times[len(times) // 10]:.1f} ms, p90 {times[len(times) * 9 // 10]:.1f} ms, "
          f"min {times[0]:.1f} ms, max {times[-1]:.1f} ms")


if __name__ == "__main__":
    main()
