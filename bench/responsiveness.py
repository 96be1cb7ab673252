#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Whether other programs stay responsive while the keyer keys real-time at U = 1 ms: the
wake-up lateness of an ordinary process (1 ms sleeps, bench_wakeup_latency) alone, and beside
a transmission keyed on the real facilities (Qt windows on Xvfb, SDL's dummy sound output, a
pseudo-terminal port) with real time and without.

Usage: bench/responsiveness.py [BUILD_BENCH_FOLDER]
"""

import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "desktop"))
from harness import Desktop  # noqa: E402

MESSAGE = "PARIS " * 100  # 5000 dot lengths: 5 s of keying at U = 1 ms


def main():
    bench = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/bench")
    probe = [str(bench / "bench_wakeup_latency"), "4"]
    print("alone:            ", subprocess.run(probe, capture_output=True, text=True).stdout,
          end="")
    with tempfile.TemporaryDirectory() as tmp, Desktop() as desktop:
        master, slave = os.openpty()
        port = os.ttyname(slave)
        os.close(slave)
        for label, extra in (("beside, real-time", []), ("beside, normal   ", ["--no-realtime"])):
            keyer = subprocess.Popen(
                [str(bench / "bench_keying_timeline"), port, f"{tmp}/dtr.txt", f"{tmp}/nominal.txt",
                 "--unit", "1", "--message", MESSAGE, *extra],
                env=desktop.env, cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                text=True)
            time.sleep(6.5)  # the window built, the sound output open, the 4 s carrier begun...
            beside = subprocess.run(probe, capture_output=True, text=True).stdout
            out, _ = keyer.communicate(timeout=120)
            print(f"{label}: ", beside, end="")
            for line in out.splitlines():
                if "whole transmission" in line or "real time" in line:
                    print("   keyer:", line.strip())
        os.close(master)
    return 0


if __name__ == "__main__":
    sys.exit(main())
