# SPDX-License-Identifier: GPL-3.0-or-later
"""A screen reader's view of the real keyer: every field is announced by the label beside it and
every button by its text, read over AT-SPI. Run inside a D-Bus session (dbus-run-session) with
Debian's python3, which has pyatspi."""

import os
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from controls import *  # noqa: E402,F403
from harness import Desktop, Keyer, wait_for  # noqa: E402
from test_transmission import settings  # noqa: E402

import pyatspi  # noqa: E402

# Each field of the main window, and the caption it must carry.
FIELDS = {
    FIELD_PORT[:2]: "Comport",
    FIELD_TONE[:2]: "Ton i Hertz",
    FIELD_UNIT[:2]: "Teckenlängd i mS",
    FIELD_MESSAGE[:2]: "Text du vill sända",
    FIELD_CARRIER[:2]: "Ev. bärvåg i mS före texten",
    FIELD_CARRIER_PAUSE[:2]: "Pause i mS mellan bärvåg och text",
    FIELD_REPEAT_PAUSE[:2]: "Pause i mS mellan sändningarna",
    FIELD_REPEAT_COUNT[:2]: "Antal utsändningar du vill köra",
    FIELD_START[:2]: "Start     åååå-mm-dd tt:mm",
    FIELD_STOP[:2]: "Stopp   åååå-mm-dd tt:mm",
}
BUTTONS = {"Aktuell dag/tid", "Spara", "Testa slingan", "Kör n antal TX", "Tid start/stopp",
           "Information", "Avsluta"}


def walk(node, depth=0):
    if node is None or depth > 20:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


def start_on_the_bus(desktop, workdir):
    """Starts the keyer; returns its application node on the accessibility bus."""
    keyer = Keyer(desktop, workdir).start()

    def app():
        for a in pyatspi.Registry.getDesktop(0):
            # This keyer's, not one that a test before it ended.
            if (a is not None and a.name.lower() == "tonvirke"
                    and a.get_process_id() == keyer.proc.pid):
                return a
        return None
    application = wait_for(app, timeout=15, step=0.5)
    if application is None:
        raise AssertionError("the keyer is not on the accessibility bus")
    return application, keyer


class Accessibility(unittest.TestCase):
    # One desktop and one accessibility bus for all: the bus client connects once per process.
    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop().__enter__()
        cls.addClassCleanup(cls.desktop.__exit__, None, None, None)
        cls.desktop.env.update({"QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1"})
        cls.desktop._start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        time.sleep(1.0)

    def test_fields_and_buttons_are_named_for_a_screen_reader(self):
        desktop = self.desktop
        with tempfile.TemporaryDirectory(prefix="tonvirke-a11y-") as tmp:
            application, keyer = start_on_the_bus(desktop, tmp)

            g = keyer.geometry()
            fields, buttons = {}, set()
            for node in walk(application):
                role = node.getRole()
                if role in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY):
                    # Qt reports screen positions here; make them client-area positions.
                    x, y, _, _ = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    x, y = x - g["X"], y - g["Y"]
                    labelled_by = [r.getTarget(0).name for r in node.getRelationSet()
                                   if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
                    fields[(x, y)] = (node.name, labelled_by)
                elif role == pyatspi.ROLE_PUSH_BUTTON:
                    buttons.add(node.name)
            for place, caption in FIELDS.items():
                self.assertIn(place, fields, f"a field at {place}")
                name, labelled_by = fields[place]
                self.assertEqual(name, caption)
                self.assertIn(caption, labelled_by)
            self.assertEqual(buttons, BUTTONS)
            keyer.proc.kill()
            keyer.proc.wait()

    def test_a_screen_reader_hears_the_live_values_and_the_focus(self):
        desktop = self.desktop
        with tempfile.TemporaryDirectory(prefix="tonvirke-a11y-") as tmp:
            (Path(tmp) / "tonvirke.cnf").write_bytes(settings(message="E" * 30, count="3"))
            application, keyer = start_on_the_bus(desktop, tmp)

            def focused():
                for node in walk(application):
                    if node.getState().contains(pyatspi.STATE_FOCUSED):
                        return node
                return None
            self.assertEqual(wait_for(lambda: getattr(focused(), "name", None), 5), "Comport",
                             "the focus starts in the first field")

            def display(caption):
                """The name of the display labelled by `caption`, as a screen reader says it."""
                for node in walk(application):
                    if node.getRole() not in (pyatspi.ROLE_LABEL, pyatspi.ROLE_STATUS_BAR):
                        continue
                    for r in node.getRelationSet():
                        if (r.getRelationType() == pyatspi.RELATION_LABELLED_BY
                                and r.getTarget(0).name.strip() == caption):
                            return node.name
                return None
            keyer.click_control(BUTTON_REPEATED)
            sent = wait_for(lambda: (display("Aktuell text som sänds just nu") or "")
                            .startswith(" EE"), timeout=10, step=0.2)
            self.assertTrue(sent, "the text sent so far is the display's name")
            counted = wait_for(lambda: display("Antal körda utsändningar") == " 1", timeout=20,
                               step=0.2)
            self.assertTrue(counted, "the counter's value is its name")
            keyer.proc.kill()
            keyer.proc.wait()

    def test_a_screen_reader_is_told_what_a_run_is_doing(self):
        """The status line, the run labels and the counter are status lines: their new texts
        arrive as events, without the operator moving there."""
        from gi.repository import GLib
        heard = []

        def on_name(event):
            try:
                if event.source.getRole() == pyatspi.ROLE_STATUS_BAR:
                    # The text the event carries: the label may say something else by now.
                    heard.append(event.any_data if isinstance(event.any_data, str)
                                 else event.source.name)
            except Exception:  # a label gone with a rebuild
                pass
        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, on_name,
                        "object:property-change:accessible-name")

        def listen_until(predicate, timeout):
            end = time.monotonic() + timeout
            context = GLib.MainContext.default()
            while time.monotonic() < end and not predicate():
                while context.iteration(False):
                    pass
                time.sleep(0.02)
            return predicate()

        desktop = self.desktop
        # The next minute that begins at least 15 s from now: the keyer is up and waiting by then.
        next_minute = time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() + 75))
        for button, start, expected in (
                (BUTTON_WINDOW, next_minute, ["Inväntar starttid", " 1", "Klart"]),
                (BUTTON_REPEATED, "2025-11-27 15:21", ["Nu körs n antal TX", " 1", " 2", "Klart"])):
            with self.subTest(button=button), \
                    tempfile.TemporaryDirectory(prefix="tonvirke-a11y-") as tmp:
                # The time window waits for the next minute and sends once (its stop minute has
                # passed); the repeated run sends twice.
                cnf = settings(message="EEEEE", count="2").replace(b"2025-11-27 15:21",
                                                                    start.encode())
                (Path(tmp) / "tonvirke.cnf").write_bytes(cnf)
                application, keyer = start_on_the_bus(desktop, tmp)
                heard.clear()
                keyer.click_control(button)
                # A screen reader reads the new text when the event reaches it; so does this.
                listen_until(lambda: "Klart" in heard, 150)
                keyer.proc.kill()
                keyer.proc.wait()
                for text in expected:
                    self.assertIn(text, heard)

if __name__ == "__main__":
    unittest.main(verbosity=2)
