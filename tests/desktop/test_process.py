# SPDX-License-Identifier: GPL-3.0-or-later
"""The real program against the real system: signals, a missing or vanishing display, a stalled
sound server, and a keying line reached through a typed path to a pseudo-terminal."""

import fcntl
import os
import random
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from controls import *  # noqa: E402,F403
from harness import TITLE, Desktop, Keyer, wait_for  # noqa: E402
from test_transmission import settings  # noqa: E402

BINARY = os.environ.get("TONVIRKE_BINARY", "build/tonvirke")
# A USB serial adapter at the system-call boundary (tests/adapter/adapter_model.cpp).
ADAPTER_MODEL = Path(BINARY).resolve().parent / "tests" / "libtonvirke_adapter_model.so"


class PseudoTerminal:
    """A pseudo-terminal whose master side sees every open and close of the keying line."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.name = os.ttyname(slave)
        os.close(slave)
        self.opens = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._count, daemon=True)
        self._thread.start()

    def is_open(self):
        """Whether some process holds the line open now."""
        poll = select.poll()  # one each: the counting thread asks too, and a poll is not shared
        poll.register(self.master, select.POLLHUP)
        return not any(ev & select.POLLHUP for _, ev in poll.poll(0))

    def lock_files(self):
        name = "LCK.." + self.name.replace("/dev/", "").replace("/", "_")
        return [p for p in (Path("/var/lock") / name, Path("/run/lock") / name) if p.exists()]

    def _count(self):
        was_open = False
        while not self._stop.is_set():
            now_open = self.is_open()
            if now_open and not was_open:
                self.opens += 1
            was_open = now_open
            time.sleep(0.002)

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self.master)


def keyer_settings(port="", message="E", carrier="0", start="2025-11-27 15:21"):
    cnf = settings(message=message, port=port)
    cnf = cnf.replace(b"TN004    0\r\n", f"TN004    {carrier}\r\n".encode())
    return cnf.replace(b"2025-11-27 15:21", start.encode())


def exit_after_signal(keyer, timeout=5.0):
    """The exit code and how many milliseconds the process took to end, watched closely."""
    sent = time.monotonic()
    while time.monotonic() - sent < timeout:
        code = keyer.proc.poll()
        if code is not None:
            return code, 1000 * (time.monotonic() - sent)
        time.sleep(0.001)
    return None, None


class Process(unittest.TestCase):
    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="tonvirke-proc-"))
        self.pty = PseudoTerminal()
        self.addCleanup(self.pty.close)
        self.addCleanup(subprocess.run, ["rm", "-rf", str(self.tmp)])
        # A link with mixed case in a folder of its own, standing for /dev/serial/by-id/...
        self.link = self.tmp / "by-id" / "usb-FTDI_Keyer-if00"
        self.link.parent.mkdir()
        self.link.symlink_to(self.pty.name)

    def test_a_typed_path_is_saved_and_keyed(self):
        (self.tmp / "tonvirke.cnf").write_bytes(keyer_settings(message="EE"))
        with Desktop() as desktop:
            keyer = Keyer(desktop, self.tmp).start()
            first = keyer.window
            keyer.click_control(FIELD_PORT)
            keyer.key("ctrl+a", "BackSpace")
            keyer.type(str(self.link).lower())
            keyer.click_control(BUTTON_SAVE)
            self.assertTrue(wait_for(lambda: keyer.find_window(TITLE, 1) not in (None, first), 10))
            keyer.window = keyer.find_window(TITLE)
            saved = (self.tmp / "tonvirke.cnf").read_bytes().decode()
            self.assertIn(f"TN008    {str(self.link).upper()}\r\n", saved)
            keyer.click_control(BUTTON_TEST)
            self.assertTrue(wait_for(lambda: self.pty.opens >= 2, 10), "two dots, two opens")
            time.sleep(0.5)
            self.assertEqual(self.pty.opens, 2)
            self.assertFalse(self.pty.is_open())
            keyer.tap("Escape")
            self.assertEqual(keyer.wait_exit(10), 0)

    def test_signals_end_it_cleanly_at_any_moment(self):
        cases = [
            ("SIGTERM during the carrier", signal.SIGTERM, BUTTON_TEST),
            ("SIGINT while idle", signal.SIGINT, None),
            ("SIGHUP in the wait for the start minute", signal.SIGHUP, BUTTON_WINDOW),
            ("SIGTERM while a message box shows", signal.SIGTERM, "held"),
        ]
        for name, sig, button in cases:
            with self.subTest(name), Desktop() as desktop:
                cnf = keyer_settings(port=str(self.link), carrier="8000", start="2099-01-01 00:00")
                (self.tmp / "tonvirke.cnf").write_bytes(cnf)
                held = None
                if button == "held":
                    # Another program holds the file: "Couldn't open the file" at the start.
                    held = open(self.tmp / "tonvirke.cnf", "rb")
                    fcntl.flock(held, fcntl.LOCK_EX)
                keyer = Keyer(desktop, self.tmp).start(wait_window=button != "held")
                if button == "held":
                    self.assertTrue(keyer.find_window("Information", 10), "the message box")
                    button = None
                if button is not None:
                    keyer.click_control(button)
                if button == BUTTON_TEST:
                    self.assertTrue(wait_for(self.pty.is_open, 5), "the carrier keys the line")
                time.sleep(1.5)
                keyer.proc.send_signal(sig)
                code, took = exit_after_signal(keyer)
                self.assertEqual(code, 0)
                print(f"{name}: ended {took:.0f} ms after the signal")
                # At once, not at the end of a wait (the carrier here lasts 8 s): a generous bound
                # for a loaded machine; the tenth of a second is measured, not asserted.
                self.assertLess(took, 2000)
                self.assertEqual((self.tmp / "tonvirke.cnf").read_bytes(), cnf)
                self.assertFalse(self.pty.is_open(), "the port is closed")
                self.assertEqual(self.pty.lock_files(), [], "its lock file is removed")
                if held:
                    held.close()

    def test_without_a_display_it_says_so_and_ends_with_zero(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        for display in (None, ":4242"):
            with self.subTest(display=display):
                if display:
                    env["DISPLAY"] = display
                self.assert_refused_before_anything(env, "no display")

    def test_an_8_bit_display_is_refused_before_anything_opens(self):
        with Desktop(depth=8) as desktop:
            self.assert_refused_before_anything(desktop.env, "too few colours")

    def assert_refused_before_anything(self, env, says):
        """The keyer started in `env` ends with zero and one line saying `says`, having touched
        no file."""
        r = subprocess.run([str(Path(BINARY).resolve())], cwd=self.tmp, env=env,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn(says, r.stderr)
        self.assertFalse((self.tmp / "tonvirke.cnf").exists(), "no file touched")

    def test_the_main_window_destroyed_by_another_client_ends_it(self):
        for name, button in (("while waiting for the start minute", BUTTON_WINDOW),
                             ("during the carrier", BUTTON_TEST)):
            (self.tmp / "tonvirke.cnf").write_bytes(
                keyer_settings(port=str(self.link), carrier="8000",
                               start="2099-01-01 00:00" if button == BUTTON_WINDOW
                               else "2025-11-27 15:21"))
            with self.subTest(name), Desktop() as desktop:
                keyer = Keyer(desktop, self.tmp).start()
                keyer.click_control(button)
                if button == BUTTON_TEST:
                    self.assertTrue(wait_for(self.pty.is_open, 5), "the carrier keys the line")
                time.sleep(1.0)
                desktop.xdotool("windowclose", keyer.window)
                code, took = exit_after_signal(keyer)
                self.assertEqual(code, 0)
                print(f"{name}: ended {took:.0f} ms after the window was destroyed")
                self.assertFalse(self.pty.is_open(), "the port is closed")
                self.assertEqual(self.pty.lock_files(), [], "its lock file is removed")

    def test_ctrl_z_stops_it_with_the_line_down_and_fg_abandons_the_run(self):
        (self.tmp / "tonvirke.cnf").write_bytes(keyer_settings(port=str(self.link), carrier="3000",
                                                               message="TTT"))
        for sig in (signal.SIGTSTP, signal.SIGTTOU):
            with self.subTest(signal=sig.name), Desktop() as desktop:
                keyer = Keyer(desktop, self.tmp).start(job=True)
                first = keyer.window
                keyer.click_control(BUTTON_TEST)
                self.assertTrue(wait_for(self.pty.is_open, 5), "the carrier keys the line")
                opens = self.pty.opens
                time.sleep(0.5)
                keyer.proc.send_signal(sig)
                state = Path(f"/proc/{keyer.proc.pid}/stat")
                stopped = wait_for(lambda: state.read_text().rsplit(")", 1)[1].split()[0] == "T", 5)
                self.assertTrue(stopped, "the process stops, as a shell's job would")
                time.sleep(4)  # longer than the carrier had left
                keyer.proc.send_signal(signal.SIGCONT)
                # The run is abandoned as Escape abandons it: the window built anew, the
                # message's dashes never keyed, the program still there.
                self.assertTrue(wait_for(lambda: keyer.find_window(TITLE, 1) not in (None, first),
                                         10), "the main window is built anew")
                self.assertTrue(wait_for(lambda: not self.pty.is_open(), 5), "the port is closed")
                time.sleep(1.0)
                self.assertEqual(self.pty.opens, opens, "no element keyed after the stop")
                self.assertTrue(keyer.running(), "it does not end")
                keyer.window = keyer.find_window(TITLE)
                keyer.tap("Escape")
                self.assertEqual(keyer.wait_exit(10), 0)

    def test_stopped_at_random_moments_hundreds_of_times_dtr_is_never_up_while_stopped(self):
        """Ctrl+Z and fg in a loop while it keys an adapter's line: every stop is taken (the
        process stops), DTR and RTS are down whenever it is stopped, and the line ends down."""
        if not ADAPTER_MODEL.exists():
            self.skipTest(f"no adapter model at {ADAPTER_MODEL}")
        log = self.tmp / "adapter.log"
        (self.tmp / "tonvirke.cnf").write_bytes(
            settings(message="EEEEEEEEEEEEEEEEEEEEEEEEEEEEEE", port=self.pty.name, unit="20",
                     count="1000"))

        def last_edge(kinds=("up", "down")):
            edges = [line.split()[1] for line in log.read_text().splitlines()
                     if line.split()[1] in kinds] if log.exists() else []
            return edges[-1].replace("rts-", "") if edges else "down"
        rng = random.Random(23)
        stops = 0
        while_up = 0
        with Desktop() as desktop:
            desktop.env.update(LD_PRELOAD=str(ADAPTER_MODEL), ADAPTER_MODEL="ftdi",
                               ADAPTER_MODEL_PORT=self.pty.name, ADAPTER_MODEL_LOG=str(log))
            keyer = Keyer(desktop, self.tmp).start(job=True)
            state = Path(f"/proc/{keyer.proc.pid}/stat")
            for _ in range(200):
                # A stop in a run abandons it and builds the window anew.
                old = keyer.window
                wait_for(lambda: keyer.find_window(TITLE, 1) not in (None, old), 1.5)
                keyer.window = keyer.find_window(TITLE)
                keyer.click_control(BUTTON_REPEATED)
                time.sleep(rng.uniform(0.05, 0.6))
                before = last_edge()
                keyer.proc.send_signal(signal.SIGTSTP)
                self.assertTrue(wait_for(lambda: state.read_text().rsplit(")", 1)[1].split()[0]
                                         == "T", 5, step=0.002), f"stop {stops + 1} was taken")
                stops += 1
                while_up += before == "up"
                self.assertEqual(last_edge(), "down", f"DTR down while stopped ({stops})")
                self.assertEqual(last_edge(("rts-up", "rts-down")), "down",
                                 f"RTS down while stopped ({stops})")
                keyer.proc.send_signal(signal.SIGCONT)
            self.assertTrue(keyer.running())
            time.sleep(1.0)
            self.assertEqual(last_edge(), "down", "the line ends down")
            print(f"{stops} stops, {while_up} of them with DTR up just before")
            self.assertGreater(while_up, 10, "many stops came while the line was up")
            keyer.window = keyer.find_window(TITLE)
            keyer.tap("Escape")
            self.assertEqual(keyer.wait_exit(10), 0)

    def test_the_x_server_going_away_ends_it_cleanly(self):
        (self.tmp / "tonvirke.cnf").write_bytes(keyer_settings(port=str(self.link),
                                                               carrier="8000"))
        with Desktop() as desktop:
            keyer = Keyer(desktop, self.tmp).start()
            keyer.click_control(BUTTON_TEST)
            self.assertTrue(wait_for(self.pty.is_open, 5), "the carrier keys the line")
            xvfb = next(p for p in desktop.procs if p.args[0] == "Xvfb")
            xvfb.terminate()
            self.assertEqual(keyer.wait_exit(5), 0)
            self.assertFalse(self.pty.is_open())
            self.assertEqual(self.pty.lock_files(), [])

    def test_the_sound_settings_name_the_stream_tonvirke(self):
        (self.tmp / "tonvirke.cnf").write_bytes(keyer_settings(carrier="4000"))
        with Desktop(audio="pulse") as desktop:
            keyer = Keyer(desktop, self.tmp).start()
            keyer.click_control(BUTTON_TEST)

            def streams():
                r = subprocess.run(["pactl", "list", "sink-inputs"], env=desktop.env,
                                   capture_output=True, text=True)
                return r.stdout if "application.name" in r.stdout else None
            listed = wait_for(streams, 10, 0.2)
            self.assertIsNotNone(listed, "the keyer plays a stream")
            self.assertIn('application.name = "Tonvirke"', listed)
            self.assertIn('media.name = "Tonvirke"', listed)
            keyer.proc.send_signal(signal.SIGTERM)
            self.assertEqual(exit_after_signal(keyer)[0], 0)

    def test_a_stalled_sound_server_does_not_freeze_it(self):
        (self.tmp / "tonvirke.cnf").write_bytes(keyer_settings(message="EE"))
        with Desktop(audio="pulse") as desktop:
            pulse = next(p for p in desktop.procs if p.args[0] == "pulseaudio")
            os.kill(pulse.pid, signal.SIGSTOP)
            try:
                # A signal still ends it while the sound server keeps it waiting.
                keyer = Keyer(desktop, self.tmp).start()
                keyer.click_control(BUTTON_TEST)
                time.sleep(1.0)
                keyer.proc.send_signal(signal.SIGTERM)
                code, took = exit_after_signal(keyer)
                self.assertEqual(code, 0)
                print(f"ended {took:.0f} ms after SIGTERM in the wait for the sound output")
                # And the wait is bounded: the run goes on without a tone and says "Klart".
                keyer = Keyer(desktop, self.tmp).start()
                g = keyer.geometry()
                keyer.click_control(BUTTON_TEST)
                clicked = time.monotonic()
                done = (g["X"] + LABEL_DONE[0], g["Y"] + LABEL_DONE[1], LABEL_DONE[2],
                        LABEL_DONE[3])
                self.assertTrue(wait_for(lambda: desktop.dark_pixels(done) > 20, timeout=15,
                                         step=0.3), "the run ends and says Klart")
                print(f"Klart {1000 * (time.monotonic() - clicked):.0f} ms after the click")
                keyer.tap("Escape")
                self.assertEqual(keyer.wait_exit(5), 0)
            finally:
                os.kill(pulse.pid, signal.SIGCONT)


if __name__ == "__main__":
    unittest.main(verbosity=2)
