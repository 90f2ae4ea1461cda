'''A small sample of tools/torture: kelo-app killed with SIGKILL at random points of a
lid-closed session, and the watchdog putting everything back.'''

import os
import subprocess

from kelo_harness import BUILD_DIR, PYTHON, SOURCE_DIR


def test_every_sampled_kill_is_restored():
    result = subprocess.run(
        [PYTHON, str(SOURCE_DIR / 'tools' / 'torture'), '--points', '3', '--build',
         str(BUILD_DIR)], capture_output=True, text=True, timeout=400,
        env={**os.environ, 'PYTHONDONTWRITEBYTECODE': '1'})
    assert result.stdout.strip().splitlines()[-1].startswith('3 of 3 restored'), (
        result.stdout + result.stderr)
    assert result.returncode == 0
