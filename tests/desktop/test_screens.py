# SPDX-License-Identifier: GPL-3.0-or-later
"""The main window on the screens operators have: where it does not fit the area that panels
leave free, the whole window is scaled down until it does, also after a rebuild; where it fits,
nothing changes. Debian's python3, which has python-xlib, draws the panel."""

import struct
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from controls import BUTTON_SAVE  # noqa: E402
from harness import TITLE, Desktop, Keyer, wait_for  # noqa: E402
from test_transmission import settings  # noqa: E402

from Xlib import X, Xatom, display  # noqa: E402


class Panel:
    """A dock window along the bottom edge that reserves its height, as a desktop's panel does."""

    def __init__(self, name, width, height, thickness):
        self.d = display.Display(name)
        screen = self.d.screen()
        self.window = screen.root.create_window(0, height - thickness, width, thickness, 0,
                                                screen.root_depth)
        atom = self.d.intern_atom
        self.window.change_property(atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM, 32,
                                    [atom("_NET_WM_WINDOW_TYPE_DOCK")])
        self.window.change_property(atom("_NET_WM_STRUT"), Xatom.CARDINAL, 32,
                                    [0, 0, 0, thickness])
        self.window.change_property(atom("_NET_WM_STRUT_PARTIAL"), Xatom.CARDINAL, 32,
                                    [0, 0, 0, thickness, 0, 0, 0, 0, 0, 0, 0, width - 1])
        self.window.map()
        self.d.sync()

    def close(self):
        self.d.close()


class XSettings:
    """A settings daemon that gives only Xft/DPI (in 1024ths), as xsettingsd does."""

    def __init__(self, name, dpi):
        self.d = display.Display(name)
        self.window = self.d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        atom = self.d.intern_atom
        key = b"Xft/DPI"
        # Byte order, serial, one setting: an integer named key, its serial, its value.
        body = (struct.pack("<B3xII", 0, 0, 1) + struct.pack("<BxH", 0, len(key))
                + key.ljust((len(key) + 3) // 4 * 4, b"\0") + struct.pack("<Ii", 0, dpi * 1024))
        self.window.change_property(atom("_XSETTINGS_SETTINGS"), atom("_XSETTINGS_SETTINGS"), 8,
                                    body)
        self.window.set_selection_owner(atom("_XSETTINGS_S0"), X.CurrentTime)
        self.d.sync()

    def close(self):
        self.d.close()


def cardinals(env, *args):
    r = subprocess.run(["xprop", *args], env=env, capture_output=True, text=True, check=True)
    return [int(v) for v in r.stdout.partition("=")[2].replace(",", " ").split()]


class Screens(unittest.TestCase):
    CASES = [
        # name, screen, panel height, Xft.dpi, whether the window fits as it is
        ("1280x720", (1280, 720), 0, None, False),
        ("1366x768 with a 30-pixel panel", (1366, 768), 30, None, False),
        ("1920x1080 at 150 % text", (1920, 1080), 0, 144, False),
        ("1920x1080", (1920, 1080), 0, None, True),
    ]

    def window_on(self, desktop, keyer, area):
        """The client area, checked to lie with its frame in `area`; returns its size."""
        g = keyer.geometry()
        left, right, top, bottom = cardinals(desktop.env, "-id", keyer.window,
                                             "_NET_FRAME_EXTENTS")
        ax, ay, aw, ah = area
        self.assertGreaterEqual(g["X"] - left, ax, g)
        self.assertGreaterEqual(g["Y"] - top, ay, g)
        self.assertLessEqual(g["X"] + g["WIDTH"] + right, ax + aw, g)
        self.assertLessEqual(g["Y"] + g["HEIGHT"] + bottom, ay + ah, g)
        return g["WIDTH"], g["HEIGHT"]

    def test_the_window_fits_the_screen_it_opens_on(self):
        for name, (width, height), panel, dpi, fits in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tonvirke-scr-") as tmp, \
                    Desktop(width=width, height=height) as desktop:
                (Path(tmp) / "tonvirke.cnf").write_bytes(settings())
                dock = Panel(desktop.display, width, height, panel) if panel else None
                try:
                    if dock:
                        self.assertTrue(wait_for(lambda: cardinals(
                            desktop.env, "-root", "_NET_WORKAREA")[3] == height - panel, 5),
                            "the window manager leaves the panel's height free")
                    if dpi:
                        subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n",
                                       env=desktop.env, text=True, check=True)
                    area = cardinals(desktop.env, "-root", "_NET_WORKAREA")[:4]
                    keyer = Keyer(desktop, tmp).start()
                    w, h = self.window_on(desktop, keyer, area)
                    scale = w / 1280
                    print(f"{name}: client area {w}x{h}, scale {scale:.3f}")
                    if fits:
                        self.assertEqual((w, h), (1280, 800), "where it fits nothing changes")
                    else:
                        self.assertAlmostEqual(h / 800, scale, delta=0.01, msg="uniformly")
                    # Built again after "Spara": it fits again, at the same scale.
                    first = keyer.window
                    x, y, bw, bh = BUTTON_SAVE
                    keyer.click(int((x + bw / 2) * scale), int((y + bh / 2) * scale))
                    self.assertTrue(wait_for(
                        lambda: keyer.find_window(TITLE, 1) not in (None, first), 10))
                    keyer.window = keyer.find_window(TITLE)
                    time.sleep(0.3)
                    self.assertEqual(self.window_on(desktop, keyer, area), (w, h))
                    keyer.tap("Escape")
                    self.assertEqual(keyer.wait_exit(10), 0)
                finally:
                    if dock:
                        dock.close()

    # name, toolkit environment, Xft.dpi, what the window is on a 1920x1080 screen: "as laid
    # out" (1280x800) or "scaled to fit" (larger, uniformly, and within the screen); a settings
    # daemon's Xft/DPI is given in the environment's place as {"xsettings": dpi}
    INPUTS = [
        ("QT_SCREEN_SCALE_FACTORS for another monitor",
         {"QT_SCREEN_SCALE_FACTORS": "other=2;1.5"}, None, "as laid out"),
        ("QT_SCREEN_SCALE_FACTORS=1 at Xft.dpi 192", {"QT_SCREEN_SCALE_FACTORS": "1"}, 192,
         "scaled to fit"),
        ("a settings daemon's Xft/DPI 192", {"xsettings": 192}, None, "scaled to fit"),
        ("QT_SCALE_FACTOR=2", {"QT_SCALE_FACTOR": "2"}, None, "scaled to fit"),
        ("QT_SCREEN_SCALE_FACTORS=2", {"QT_SCREEN_SCALE_FACTORS": "2"}, None, "scaled to fit"),
        ("QT_SCREEN_SCALE_FACTORS by name", {"QT_SCREEN_SCALE_FACTORS": "screen=2"}, None,
         "scaled to fit"),
        ("QT_FONT_DPI=192 (KDE Plasma on X11)", {"QT_FONT_DPI": "192"}, None, "scaled to fit"),
        ("Xft.dpi 961", {}, 961, "as laid out"),
        ("Xft.dpi 10000", {}, 10000, "as laid out"),
        ("QT_SCALE_FACTOR=0", {"QT_SCALE_FACTOR": "0"}, None, "as laid out"),
        ("QT_SCALE_FACTOR=-1", {"QT_SCALE_FACTOR": "-1"}, None, "as laid out"),
        ("QT_SCALE_FACTOR=inf", {"QT_SCALE_FACTOR": "inf"}, None, "as laid out"),
        ("QT_SCREEN_SCALE_FACTORS=1e9", {"QT_SCREEN_SCALE_FACTORS": "1e9"}, None,
         "as laid out"),
        ("QT_FONT_DPI=100000", {"QT_FONT_DPI": "100000"}, None, "as laid out"),
        ("no high-DPI scaling at Xft.dpi 144", {"QT_ENABLE_HIGHDPI_SCALING": "0"}, 144,
         "as laid out"),
    ]

    def test_every_scale_input_gives_a_window_that_fits(self):
        for name, env, dpi, expected in self.INPUTS:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="tonvirke-scr-") as tmp, \
                    Desktop(width=1920, height=1080) as desktop:
                (Path(tmp) / "tonvirke.cnf").write_bytes(settings())
                if dpi:
                    subprocess.run(["xrdb", "-merge"], input=f"Xft.dpi: {dpi}\n",
                                   env=desktop.env, text=True, check=True)
                env = dict(env)
                daemon = XSettings(desktop.display, env.pop("xsettings")) \
                    if "xsettings" in env else None
                desktop.env.update(env)
                area = cardinals(desktop.env, "-root", "_NET_WORKAREA")[:4]
                keyer = Keyer(desktop, tmp).start()
                w, h = self.window_on(desktop, keyer, area)
                print(f"{name}: client area {w}x{h}")
                if expected == "as laid out":
                    self.assertEqual((w, h), (1280, 800))
                else:
                    self.assertGreater(w, 1280)
                    self.assertAlmostEqual(h / 800, w / 1280, delta=0.01, msg="uniformly")
                keyer.tap("Escape")
                self.assertEqual(keyer.wait_exit(10), 0, "it answers its keys")
                if daemon:
                    daemon.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
