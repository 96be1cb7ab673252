# SPDX-License-Identifier: GPL-3.0-or-later
"""What a blind operator hears: the real Orca screen reader, speaking through speech-dispatcher
and espeak-ng, reads the real keyer under Xvfb. What Orca said is read from its debug log
("SPEECH OUTPUT"), and the keying line is watched from outside the program (the adapter model
logs every DTR edge). Run inside a D-Bus session (dbus-run-session) with Debian's python3."""

import datetime
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import tty
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from controls import *  # noqa: E402,F403
from harness import Desktop, Keyer, wait_for  # noqa: E402
from test_process import ADAPTER_MODEL, PseudoTerminal  # noqa: E402
from test_transmission import settings  # noqa: E402

class TerminalLog:
    """A debug log that Orca writes line by line: Python buffers a file it opens for writing, but
    not a terminal. Read from the pseudo-terminal's other side as Orca writes."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)  # lines as written, without carriage returns
        self.name = os.ttyname(self.slave)
        self._chunks = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._chunks.append(data)

    def text(self):
        with self._lock:
            data = b"".join(self._chunks)
            self._chunks = [data]
        return data.decode("utf-8", errors="replace")

    def close(self):
        os.close(self.slave)
        os.close(self.master)


SAID = re.compile(r"^(\d\d:\d\d:\d\d\.\d+) - SPEECH OUTPUT: '(.*)'(?:\{.*)?$")


class Orca(unittest.TestCase):
    """One desktop, one accessibility bus and one Orca for all: Orca starts in seconds."""

    @classmethod
    def setUpClass(cls):
        if shutil.which("orca") is None or not ADAPTER_MODEL.exists():
            raise unittest.SkipTest("needs orca (scripts/install-deps --tests) and the adapter "
                                    "model")
        cls.tmp = Path(tempfile.mkdtemp(prefix="tonvirke-orca-"))
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        # Without a sound server espeak-ng blocks, and Orca with it.
        cls.desktop = Desktop(audio="pulse").__enter__()
        cls.addClassCleanup(cls.desktop.__exit__, None, None, None)
        home = cls.tmp / "home"
        home.mkdir()
        cls.desktop.env.update({"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
                                "XDG_DATA_HOME": str(home / ".local/share"),
                                "XDG_CACHE_HOME": str(home / ".cache"),
                                "GSETTINGS_BACKEND": "memory", "LANG": "C.UTF-8"})
        cls.desktop._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        time.sleep(1.0)
        cls.log = TerminalLog()
        cls.addClassCleanup(cls.log.close)
        cls.orca = cls.desktop._start(["orca", "--replace", "--debug-file", cls.log.name])
        if not wait_for(lambda: "Startup complete" in cls.read_log(), timeout=60, step=0.5):
            raise AssertionError("Orca did not start")

    @classmethod
    def read_log(cls):
        return cls.log.text()

    def said_since(self, mark):
        """What Orca said after the log's length was `mark`: (time of day, text) pairs."""
        out = []
        for line in self.read_log()[mark:].splitlines():
            m = SAID.match(line)
            if m:
                when = datetime.datetime.strptime(m.group(1), "%H:%M:%S.%f").time()
                out.append((when, m.group(2)))
        return out

    def heard(self, mark):
        """Each thing said, as separate texts: an announcement may carry several."""
        texts = []
        for _, text in self.said_since(mark):
            texts.extend(t.strip().rstrip(".") for t in text.split(", "))
        return texts

    def start_keyer(self, cnf):
        """The keyer keying an adapter model; returns it and the log of its DTR edges."""
        self.pty = PseudoTerminal()
        self.addCleanup(self.pty.close)
        work = Path(tempfile.mkdtemp(dir=self.tmp))
        (work / "tonvirke.cnf").write_bytes(cnf(self.pty.name))
        edges = work / "adapter.log"
        env = self.desktop.env
        env.update(LD_PRELOAD=str(ADAPTER_MODEL), ADAPTER_MODEL="board",
                   ADAPTER_MODEL_PORT=self.pty.name, ADAPTER_MODEL_LOG=str(edges))
        try:
            keyer = Keyer(self.desktop, work).start()
        finally:
            for name in ("LD_PRELOAD", "ADAPTER_MODEL", "ADAPTER_MODEL_PORT", "ADAPTER_MODEL_LOG"):
                env.pop(name, None)
        self.addCleanup(keyer.proc.kill)
        # Orca has found the new window when it says its title.
        wait_for(lambda: any("Tonvirke version 053" in t for t in self.heard(0)[-3:]), 15, 0.5)
        time.sleep(1.0)
        return keyer, edges

    @staticmethod
    def dtr_ups(edges):
        return sum(1 for line in edges.read_text().splitlines() if line.split()[1] == "up") \
            if edges.exists() else 0

    def press(self, *keys):
        self.desktop.xdotool("key", "--delay", "150", *keys)

    def where_am_i_is_answered_at_once(self, mark, button):
        """Orca's Where Am I (keypad Enter) names the focused button within moments."""
        pressed = datetime.datetime.now()
        self.press("KP_Enter")
        answered = wait_for(lambda: [w for w, t in self.said_since(mark)
                                     if t.startswith(f"{button} push button")], 10, 0.2)
        self.assertTrue(answered, "Where Am I was answered")
        late = (datetime.datetime.combine(pressed.date(), answered[0]) - pressed).total_seconds()
        self.assertLess(late, 3.0, "Where Am I was answered at once")

    def read_status_bar(self):
        """Orca+keypad Enter twice: Orca reads the window's status bar."""
        self.desktop.xdotool("keydown", "Insert")
        self.press("KP_Enter", "KP_Enter")
        self.desktop.xdotool("keyup", "Insert")

    def test_a_field_is_read_by_its_caption_and_its_whole_value(self):
        keyer, _ = self.start_keyer(lambda port: settings(tone="800", unit="60", port=port))
        mark = len(self.read_log())
        self.press("Tab")  # from "Comport" to "Ton i Hertz"
        self.assertTrue(wait_for(lambda: any(t.startswith("Ton i Hertz") for t in
                                             self.heard(mark)), 10, 0.2), self.heard(mark))
        self.assertTrue(wait_for(lambda: any(t.startswith("800") for t in self.heard(mark)), 10,
                                 0.2), self.heard(mark))
        mark_unit = len(self.read_log())
        self.press("Tab")
        self.assertTrue(wait_for(lambda: any(t.startswith("Teckenlängd i mS") for t in
                                             self.heard(mark_unit)), 10, 0.2))
        self.assertTrue(wait_for(lambda: any(t.startswith("60") for t in self.heard(mark_unit)),
                                 10, 0.2), self.heard(mark_unit))
        self.assertFalse([t for t in self.heard(mark) if t.split(" ")[0] in ("80", "6")],
                         "no value loses its last character")

    def test_a_test_run_is_heard(self):
        keyer, edges = self.start_keyer(lambda port: settings(message="EEE", port=port))
        mark = len(self.read_log())
        keyer.click_control(BUTTON_TEST)
        self.assertTrue(wait_for(lambda: "Klart" in self.heard(mark), 30, 0.2), self.heard(mark))
        said = [t for t in self.heard(mark) if t in ("Testkörning pågår", "Klart")]
        self.assertEqual(said, ["Testkörning pågår", "Klart"], self.heard(mark))
        self.assertEqual(self.dtr_ups(edges), 3)

    def test_a_repeated_run_is_heard_and_keypad_enter_keys_nothing(self):
        keyer, edges = self.start_keyer(
            lambda port: settings(message="E" * 12, count="3", port=port, unit="60"))
        mark = len(self.read_log())
        keyer.click_control(BUTTON_REPEATED)
        time.sleep(1.5)
        # Orca's own keys during the run: each taken by Orca, none presses the focused button.
        self.where_am_i_is_answered_at_once(mark, "Kör n antal TX")
        status_mark = len(self.read_log())
        self.read_status_bar()
        self.assertTrue(wait_for(lambda: any("Meddelande nr" in t and "statusbar" in t.replace(
            " ", "") for _, t in self.said_since(status_mark)), 10, 0.2),
            f"the status bar was read: {self.said_since(status_mark)}")
        self.press("KP_Enter", "KP_Enter")
        self.assertTrue(wait_for(lambda: "Klart" in self.heard(mark), 90, 0.5),
                        f"heard: {self.heard(mark)}")
        time.sleep(3.0)  # a key that leaked would start a run now
        heard = self.heard(mark)
        said = [t for t in heard if t in ("Nu körs n antal TX", "1", "2", "3", "Klart")]
        self.assertEqual(said, ["Nu körs n antal TX", "1", "2", "3", "Klart"], heard)
        self.assertFalse(any("E E E" in t or t == "EEE" for t in heard),
                         "the text sent is not read out character by character")
        self.assertEqual(self.dtr_ups(edges), 3 * 12, "three transmissions of twelve dots")

    def test_a_time_window_run_is_heard_from_its_wait_to_its_end(self):
        # The next minute that begins at least 20 s from now; the stop minute has passed, so it
        # sends once.
        start = time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() + 80))
        keyer, edges = self.start_keyer(
            lambda port: settings(message="E" * 6, count="1", port=port, unit="60")
            .replace(b"2025-11-27 15:21", start.encode()))
        mark = len(self.read_log())
        keyer.click_control(BUTTON_WINDOW)
        self.assertTrue(wait_for(lambda: "Inväntar starttid" in self.heard(mark), 15, 0.2),
                        self.heard(mark))
        self.where_am_i_is_answered_at_once(mark, "Tid start/stopp")
        status_mark = len(self.read_log())
        self.read_status_bar()
        self.assertTrue(wait_for(lambda: any("Inväntar starttid" in t for _, t in
                                             self.said_since(status_mark)), 10, 0.2),
                        f"the status bar was read: {self.said_since(status_mark)}")
        self.assertTrue(wait_for(lambda: "Klart" in self.heard(mark), 150, 0.5), self.heard(mark))
        time.sleep(3.0)
        said = [t for t in self.heard(mark) if t in ("Inväntar starttid", "1", "Klart")]
        self.assertEqual(said, ["Inväntar starttid", "1", "Klart"], self.heard(mark))
        self.assertEqual(self.dtr_ups(edges), 6, "one transmission of six dots")


if __name__ == "__main__":
    unittest.main(verbosity=2)
