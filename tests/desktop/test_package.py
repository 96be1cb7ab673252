# SPDX-License-Identifier: GPL-3.0-or-later
"""The Debian package: built with CPack, its contents, fields and metadata checked with dpkg-deb,
lintian, appstreamcli and readelf, unpacked into a throwaway root and started from its desktop
entry's launcher; and a plain `cmake --install` to a prefix of its own."""

import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from controls import BUTTON_QUIT  # noqa: E402
from harness import Desktop, Keyer  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TONVIRKE_BUILD_DIR", "build")).resolve()
NO_DISPLAY = "tonvirke: no display could be opened"


def project_version():
    text = (SOURCE / "CMakeLists.txt").read_text()
    return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", text).group(1)


def without_display(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(extra)
    return env


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["cpack", "-G", "DEB"], cwd=BUILD, check=True, capture_output=True)
        cls.deb = next(BUILD.glob("tonvirke_*_*.deb"))
        cls.unpacked = tempfile.TemporaryDirectory(prefix="tonvirke-deb-")
        cls.root = Path(cls.unpacked.name)
        subprocess.run(["dpkg-deb", "-x", str(cls.deb), str(cls.root)], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.unpacked.cleanup()

    def dpkg_deb(self, *args):
        return subprocess.run(["dpkg-deb", *args, str(self.deb)], check=True,
                              capture_output=True, text=True).stdout

    def fields(self):
        text = self.dpkg_deb("--field")
        return dict(line.split(": ", 1) for line in text.splitlines() if ": " in line)

    def metainfo(self):
        found = list((self.root / "usr/share/metainfo").glob("*.metainfo.xml"))
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_contents(self):
        files = {line.split()[-1] for line in self.dpkg_deb("-c").splitlines()}
        for path in ("./usr/bin/tonvirke", "./usr/libexec/tonvirke/start-in-home",
                     "./usr/share/applications/tonvirke.desktop",
                     "./usr/share/icons/hicolor/scalable/apps/tonvirke.svg",
                     "./usr/share/man/man1/tonvirke.1.gz",
                     "./usr/share/doc/tonvirke/copyright",
                     "./usr/share/doc/tonvirke/changelog.gz"):
            self.assertIn(path, files)
        self.assertTrue(any(f.startswith("./usr/share/metainfo/") and f.endswith(".metainfo.xml")
                            for f in files), sorted(files))

    def test_dependencies(self):
        fields = self.fields()
        names = {d.split()[0] for d in fields["Depends"].split(", ")}
        for needed in ("libqt6widgets6", "libqt6dbus6", "libsdl2-2.0-0", "libxcb1",
                       "fonts-liberation2", "fonts-dejavu-core"):
            self.assertIn(needed, names)
        self.assertEqual(fields["Package"], "tonvirke")
        self.assertEqual(fields["Version"], project_version())

    def test_lintian_finds_nothing_unexplained(self):
        # Overridden tags are not reported; an override must say why it is there.
        overrides = self.root / "usr/share/lintian/overrides/tonvirke"
        if overrides.exists():
            lines = overrides.read_text().splitlines()
            for i, line in enumerate(lines):
                if line.strip() and not line.startswith("#"):
                    with self.subTest(override=line):
                        self.assertTrue(i > 0 and lines[i - 1].startswith("#"),
                                        "an override without a comment above it")
        result = subprocess.run(["lintian", "--fail-on", "error,warning", str(self.deb)],
                                capture_output=True, text=True)
        reported = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(reported, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_metainfo_validates_and_names_what_the_package_holds(self):
        path = self.metainfo()
        result = subprocess.run(["appstreamcli", "validate", "--no-net", str(path)],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        component = ET.parse(path).getroot()
        self.assertEqual(component.findtext("id") + ".metainfo.xml", path.name)
        launchable = component.find("launchable[@type='desktop-id']").text
        self.assertTrue((self.root / "usr/share/applications" / launchable).is_file(), launchable)
        for binary in component.iterfind("provides/binary"):
            self.assertTrue((self.root / "usr/bin" / binary.text).is_file(), binary.text)

    def test_the_projects_version_is_everywhere(self):
        version = project_version()
        changelog = subprocess.run(
            ["dpkg-parsechangelog", "-l", "-", "-S", "Version"],
            input=gzip.decompress((self.root / "usr/share/doc/tonvirke/changelog.gz")
                                  .read_bytes()),
            check=True, capture_output=True).stdout.decode().strip()
        release = ET.parse(self.metainfo()).getroot().find("releases/release").get("version")
        manual = gzip.decompress((self.root / "usr/share/man/man1/tonvirke.1.gz").read_bytes())
        title = re.search(rb'^\.TH TONVIRKE 1 "[^"]*" "Tonvirke ([^"]+)"', manual, re.M)
        for where, found in (("package", self.fields()["Version"]), ("changelog", changelog),
                             ("metainfo release", release),
                             ("manual page", title and title.group(1).decode())):
            with self.subTest(where=where):
                self.assertEqual(found, version)

    def test_manual_page_quotes_the_programs_own_message(self):
        # What the binary says without a display is what the manual page explains.
        with tempfile.TemporaryDirectory(prefix="tonvirke-nodisplay-") as tmp:
            result = subprocess.run([str(self.root / "usr/bin/tonvirke")], cwd=tmp,
                                    env=without_display(), capture_output=True, text=True,
                                    timeout=20)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(os.listdir(tmp), [])
        message = result.stderr.strip()
        self.assertTrue(message.startswith(NO_DISPLAY), message)
        page = subprocess.run(
            ["man", "-l", "-E", "UTF-8", str(self.root / "usr/share/man/man1/tonvirke.1.gz")],
            env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"),
            check=True, capture_output=True, text=True).stdout
        page = " ".join(re.sub(r".\x08", "", page).split())
        self.assertTrue(message in page, f"{message!r} is not in the manual page")
        for name in ("tonvirke.cnf", "SIGINT", "SIGTERM", "SIGHUP", "COM1", "/dev/ttyS0",
                     "TTYUSB0", "Escape"):
            with self.subTest(name=name):
                self.assertIn(name, page)

    def test_copyright_is_machine_readable(self):
        paragraphs = []
        text = (self.root / "usr/share/doc/tonvirke/copyright").read_text()
        for block in re.split(r"\n[ \t]*\n", text.strip()):
            fields, name = {}, None
            for line in block.splitlines():
                if line[:1] in (" ", "\t"):
                    fields[name].append(line.strip())
                else:
                    name, _, value = line.partition(":")
                    fields[name] = [value.strip()]
            paragraphs.append(fields)
        header, rest = paragraphs[0], paragraphs[1:]
        self.assertEqual(header.get("Format"),
                         ["https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"])
        files = [p for p in rest if "Files" in p]
        self.assertEqual(files[0]["Files"], ["*"], "the first files paragraph must cover all")
        texts = {p["License"][0]: p["License"][1:] for p in rest if "Files" not in p}
        for p in files:
            with self.subTest(files=p["Files"][0]):
                self.assertTrue(p.get("Copyright", [""])[0])
                name, own_text = p["License"][0], p["License"][1:]
                # A license given by its short name alone needs a paragraph with its text.
                self.assertTrue(own_text or texts.get(name), f"no text for {name}")

    def test_binary_is_stripped_and_hardened(self):
        binary = self.root / "usr/bin/tonvirke"
        elf = subprocess.run(["readelf", "-W", "--file-header", "--program-headers",
                              "--section-headers", "--dynamic", "--dyn-syms", str(binary)],
                             check=True, capture_output=True, text=True).stdout
        sections = set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", elf, re.M))
        symbols = set(re.findall(r"\s(\w+)@", elf))
        for what, holds in (
                ("stripped of symbols", ".symtab" not in sections),
                ("stripped of the compiler's notes", ".comment" not in sections),
                ("position independent", re.search(r"Type:\s+DYN", elf) is not None
                 and re.search(r"FLAGS_1.*\bPIE\b", elf) is not None),
                ("read-only relocations", "GNU_RELRO" in elf),
                ("bound at start", re.search(r"\(FLAGS\).*\bBIND_NOW\b|FLAGS_1.*\bNOW\b", elf)
                 is not None),
                ("stack protector", "__stack_chk_fail" in symbols),
                ("fortified functions", any(re.fullmatch(r"__\w+_chk", s) for s in symbols
                                            if s != "__stack_chk_fail"))):
            with self.subTest(what=what):
                self.assertTrue(holds)

    def test_desktop_entry_starts_it_in_the_home_folder(self):
        with tempfile.TemporaryDirectory(prefix="tonvirke-pkg-") as tmp:
            tmp = Path(tmp)
            root, home, elsewhere = tmp / "root", tmp / "home", tmp / "elsewhere"
            for d in (root, home, elsewhere):
                d.mkdir()
            subprocess.run(["dpkg-deb", "-x", str(self.deb), str(root)], check=True)
            entry = (root / "usr/share/applications/tonvirke.desktop").read_text()
            self.assertIn("Exec=/usr/libexec/tonvirke/start-in-home\n", entry)
            with Desktop() as desktop:
                desktop.env["HOME"] = str(home)
                keyer = Keyer(desktop, elsewhere,
                              binary=str(root / "usr/libexec/tonvirke/start-in-home")).start()
                self.assertTrue((home / "tonvirke.cnf").exists())
                self.assertFalse((elsewhere / "tonvirke.cnf").exists())
                keyer.click_control(BUTTON_QUIT)
                self.assertEqual(keyer.wait_exit(10), 0)


class InstallPrefix(unittest.TestCase):
    """`cmake --install --prefix` elsewhere than the configured prefix: the menu entry must name
    the launcher there, and the launcher must start the program installed beside it."""

    def test_menu_entry_starts_the_installed_program(self):
        with tempfile.TemporaryDirectory(prefix="tonvirke-prefix-") as tmp:
            tmp = Path(tmp)
            prefix, home, elsewhere = tmp / "opt", tmp / "home", tmp / "elsewhere"
            for d in (home, elsewhere):
                d.mkdir()
            subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)],
                           check=True, capture_output=True)
            entry = (prefix / "share/applications/tonvirke.desktop").read_text()
            command = re.search(r"^Exec=(.*)$", entry, re.M).group(1)
            self.assertEqual(command, str(prefix / "libexec/tonvirke/start-in-home"))
            result = subprocess.run([command], cwd=elsewhere, capture_output=True, text=True,
                                    env=without_display(HOME=str(home)), timeout=20)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(NO_DISPLAY, result.stderr)
            self.assertEqual(os.listdir(home) + os.listdir(elsewhere), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
