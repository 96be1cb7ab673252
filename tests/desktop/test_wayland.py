# SPDX-License-Identifier: GPL-3.0-or-later
"""The keyer in a Wayland session: a headless Weston with XWayland. With an X display at hand the
keyer is an X11 client there (XWayland), so that keyboard polling works; without one it would be
a native Wayland client with no key state to read."""

import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import TITLE, wait_for  # noqa: E402

BINARY = Path(os.environ.get("TONVIRKE_BINARY", "build/tonvirke")).resolve()


class WaylandSession(unittest.TestCase):
    def setUp(self):
        self.runtime = Path(tempfile.mkdtemp(prefix="tonvirke-wl-"))
        os.chmod(self.runtime, 0o700)
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.runtime)])
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
        env.update({"XDG_RUNTIME_DIR": str(self.runtime), "WAYLAND_DISPLAY": "wayland-tonvirke",
                    "XDG_SESSION_TYPE": "wayland", "SDL_AUDIODRIVER": "dummy"})
        log = self.runtime / "weston.log"
        self.weston = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--xwayland", "--width=1600",
             "--height=1000", "--socket=wayland-tonvirke", f"--log={log}"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.addCleanup(self.stop, self.weston)
        found = wait_for(lambda: re.search(r"xserver listening on display (:\d+)",
                                           log.read_text() if log.exists() else ""), 15)
        self.assertTrue(found, "Weston started XWayland")
        env["DISPLAY"] = found.group(1)
        self.env = env

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def test_with_xwayland_at_hand_the_window_is_an_x11_client(self):
        with tempfile.TemporaryDirectory(prefix="tonvirke-wl-run-") as work:
            keyer = subprocess.Popen([str(BINARY)], cwd=work, env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
            self.addCleanup(self.stop, keyer)

            def window():
                r = subprocess.run(["xdotool", "search", "--name", TITLE], env=self.env,
                                   capture_output=True, text=True)
                return r.stdout.split()[-1] if r.returncode == 0 and r.stdout.strip() else None
            found = wait_for(window, 20, 0.2)
            self.assertIsNotNone(found, "the main window is on the X display")
            info = subprocess.run(["xwininfo", "-id", found], env=self.env, capture_output=True,
                                  text=True, check=True).stdout
            self.assertIn("Width: 1280", info)
            self.assertIn("Height: 800", info)
            maps = Path(f"/proc/{keyer.pid}/maps").read_text()
            self.assertIn("libqxcb", maps)
            self.assertNotIn("libqwayland", maps)
            self.assertIsNone(keyer.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
