# SPDX-License-Identifier: GPL-3.0-or-later
"""Real-time keying for an ordinary user: the keyer runs as "nobody" and gets SCHED_RR for its
keying and mixing threads from the real RealtimeKit daemon, authorised by the real polkitd, on a
system bus of the test's own; without a bus it keys at normal priority and says so once.

Needs root: to own the daemons' names on the bus, to mount a polkit rule in a mount namespace of
polkitd's own (the machine's /etc is not touched) and to drop the keyer to "nobody"."""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import morse_audio  # noqa: E402
from controls import *  # noqa: E402,F403
from harness import TITLE, Desktop, Keyer, Processes, stop_all, wait_for  # noqa: E402
from test_transmission import settings  # noqa: E402

SCHED_OTHER, SCHED_FIFO, SCHED_RR = 0, 1, 2
REALTIME = (SCHED_FIFO, SCHED_RR)
CARRIER_MS = 3000
MESSAGE = "PARIS"  # 14 elements after the carrier
UNIT_MS = 50
POLKITD = "/usr/lib/polkit-1/polkitd"
RTKIT = "/usr/libexec/rtkit-daemon"
REFUSED = "keying at normal priority"

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <!-- As the distribution's system bus: method calls only where system.d opens them. -->
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
"""

# What a desktop session's polkit grants a logged-in user; here to anyone, there being no seat.
GRANT_RULE = """polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0) return polkit.Result.YES;
});
"""


class Log:
    """A daemon's output, read from a pipe as it comes (rtkit-daemon sets its own file-size
    limit to zero, so it cannot write to a file)."""

    def __init__(self, stream):
        self.lines = []
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in iter(stream.readline, ""):
            self.lines.append(line.rstrip("\n"))
        stream.close()

    def text(self):
        return "\n".join(self.lines)


class PrivateSystemBus(Processes):
    """dbus-daemon as a system bus on a socket of its own, with polkitd and rtkit-daemon on it."""

    def __init__(self, rtkit_args=()):
        self.rtkit_args = list(rtkit_args)
        self.procs = []
        self.logs = {}
        self.dir = None
        self.address = None

    def _start(self, name, argv, env):
        p = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.procs.append(p)
        self.logs[name] = Log(p.stdout)
        return p

    def _enter(self):
        self.dir = Path(tempfile.mkdtemp(prefix="tonvirke-bus-"))
        # polkitd reads its rules as user polkitd, and nobody connects to the socket.
        self.dir.chmod(0o755)
        socket = self.dir / "system_bus_socket"
        (self.dir / "bus.conf").write_text(BUS_CONF.format(socket=socket))
        rules = self.dir / "rules.d"
        rules.mkdir(mode=0o755)
        (rules / "50-realtime.rules").write_text(GRANT_RULE)
        (rules / "50-realtime.rules").chmod(0o644)
        self.address = f"unix:path={socket}"
        self._start_daemons()
        return self

    def stop(self):
        """The bus and its daemons gone, as when the system bus is restarted."""
        stop_all(self.procs)
        self.procs = []
        (self.dir / "system_bus_socket").unlink(missing_ok=True)

    def restart(self):
        self.stop()
        self._start_daemons()

    def _start_daemons(self):
        socket = self.dir / "system_bus_socket"
        rules = self.dir / "rules.d"
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        bus = self._start("dbus-daemon", ["dbus-daemon", f"--config-file={self.dir}/bus.conf",
                                          "--nofork", "--print-address"], env)
        if not wait_for(lambda: socket.exists() or bus.poll() is not None, 10) or bus.poll():
            raise RuntimeError(f"dbus-daemon did not start:\n{self.log()}")
        self._start("polkitd", ["unshare", "-m", "sh", "-c",
                                f'mount --bind {rules} /etc/polkit-1/rules.d && exec "$@"',
                                "polkitd", POLKITD], env)
        if not wait_for(lambda: self.has_owner("org.freedesktop.PolicyKit1"), 10, 0.1):
            raise RuntimeError(f"polkitd did not take its name:\n{self.log()}")
        self._start("rtkit-daemon", [RTKIT, "--stderr", *self.rtkit_args], env)
        if not wait_for(lambda: self.kit_property("MaxRealtimePriority") is not None, 10, 0.1):
            raise RuntimeError(f"rtkit-daemon does not answer:\n{self.log()}")

    def send(self, dest, path, method, *args):
        r = subprocess.run(["dbus-send", "--system", "--print-reply", f"--dest={dest}", path,
                            method, *args], env=dict(os.environ,
                                                     DBUS_SYSTEM_BUS_ADDRESS=self.address),
                           capture_output=True, text=True, timeout=10)
        return r.stdout if r.returncode == 0 else None

    def has_owner(self, name):
        out = self.send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.NameHasOwner", f"string:{name}")
        return out is not None and "boolean true" in out

    def kit_property(self, name):
        out = self.send("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                        "org.freedesktop.DBus.Properties.Get",
                        "string:org.freedesktop.RealtimeKit1", f"string:{name}")
        return int(out.split()[-1]) if out else None

    def log(self, name=None):
        names = [name] if name else list(self.logs)
        return "\n".join(f"[{n}]\n{self.logs[n].text()}" for n in names if n in self.logs)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)


class UnprivilegedKeyer(Keyer):
    """The keyer as user nobody, with no real-time allowance of its own (RLIMIT_RTPRIO 0): real
    time can only come from RealtimeKit. Its standard error goes to a file."""

    def __init__(self, desktop, workdir, bus_address, stderr_path):
        super().__init__(desktop, workdir)
        self.bus_address = bus_address
        self.stderr_path = stderr_path

    def start(self):
        nobody = pwd.getpwnam("nobody")
        runtime = self.workdir / "runtime"
        runtime.mkdir(mode=0o700)
        os.chown(runtime, nobody.pw_uid, nobody.pw_gid)
        env = dict(self.desktop.env, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address,
                   XDG_RUNTIME_DIR=str(runtime), HOME=str(self.workdir), USER="nobody")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        argv = ["prlimit", "--rtprio=0:0", "--", "setpriv", "--reuid=nobody", "--regid=nogroup",
                "--clear-groups", "--", str(Path(self.binary).resolve())]
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(argv, cwd=self.workdir, env=env,
                                         stdout=subprocess.DEVNULL, stderr=err,
                                         start_new_session=True)
        self.desktop.procs.append(self.proc)
        self.window = self.find_window(TITLE)
        if self.window is None:
            raise RuntimeError("the main window did not appear: "
                               + Path(self.stderr_path).read_text(errors="replace"))
        time.sleep(0.3)
        return self

    def stderr(self):
        return Path(self.stderr_path).read_text(errors="replace")


def threads_of(pid):
    """{tid: (comm, policy, rt_priority)} for every thread of the process now."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return out
    for tid in tids:
        try:
            comm = Path(f"/proc/{pid}/task/{tid}/comm").read_text().rstrip("\n")
            stat = Path(f"/proc/{pid}/task/{tid}/stat").read_text()
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended between the listing and the reading
        # The name in parentheses may hold spaces and ")": the fields start after the last ")",
        # at field 3; rt_priority is field 40 and policy field 41.
        fields = stat[stat.rindex(")") + 2:].split()
        out[int(tid)] = (comm, int(fields[38]), int(fields[37]))
    return out


class Sampler:
    """Reads the scheduling of every thread of a process every few milliseconds."""

    def __init__(self, pid, step=0.02):
        self.pid, self.step = pid, step
        self.samples = []  # (monotonic time, threads_of)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.samples.append((time.monotonic(), threads_of(self.pid)))
            time.sleep(self.step)

    def stop(self):
        self._stop.set()
        self._thread.join()


def can_run():
    """Why this machine cannot run these tests, or None."""
    if os.geteuid() != 0:
        return "needs root: RealtimeKit and polkit on a bus of their own, the keyer as nobody"
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        return "no mount namespace may be made here (unshare -m), for polkitd's rule"
    if subprocess.run(["chrt", "-r", "1", "true"], capture_output=True).returncode != 0:
        return "the kernel refuses real-time scheduling even to root here"
    return None


class RealtimeForAnOrdinaryUser(unittest.TestCase):
    def setUp(self):
        why = can_run()
        if why:
            raise unittest.SkipTest(why)
        nobody = pwd.getpwnam("nobody")
        self.work = Path(tempfile.mkdtemp(prefix="tonvirke-rt-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        os.chown(self.work, nobody.pw_uid, nobody.pw_gid)
        cnf = self.work / "tonvirke.cnf"
        cnf.write_bytes(settings(message=MESSAGE, unit=str(UNIT_MS)))
        os.chown(cnf, nobody.pw_uid, nobody.pw_gid)
        self.audio = self.work / "audio.f32"
        # Opened here and handed over: the keyer's standard error, whatever nobody may create.
        fd, name = tempfile.mkstemp(prefix="tonvirke-rt-stderr-")
        os.close(fd)
        self.errors = Path(name)
        self.addCleanup(self.errors.unlink)

    def run_once(self, bus_address):
        """One "Testa slingan" with a long carrier, as nobody; returns the keyer's pid, the
        scheduling samples from before the click to "Klart", the threads just after "Klart",
        and the keyer's standard error."""
        with Desktop(audio=self.audio) as desktop:
            keyer = UnprivilegedKeyer(desktop, self.work, bus_address, self.errors).start()
            pid = keyer.proc.pid
            g = keyer.geometry()
            # Typed into the fields as an operator would: a carrier that keeps the run going.
            keyer.click_control(FIELD_CARRIER)
            keyer.key("ctrl+a", "BackSpace")
            keyer.type(str(CARRIER_MS))
            keyer.click_control(FIELD_CARRIER_PAUSE)
            keyer.key("ctrl+a", "BackSpace")
            keyer.type("400")
            idle = threads_of(pid)
            sampler = Sampler(pid)
            try:
                keyer.click_control(BUTTON_TEST)
                done = (g["X"] + LABEL_DONE[0], g["Y"] + LABEL_DONE[1], LABEL_DONE[2],
                        LABEL_DONE[3])
                klart = wait_for(lambda: desktop.dark_pixels(done) > 20, timeout=30, step=0.3)
            finally:
                sampler.stop()
            after = threads_of(pid)
            self.assertTrue(klart, "the run ends and says Klart")
            print("threads:", sorted({comm for comm, _, _ in after.values()}))
            keyer.tap("Escape")
            self.assertEqual(keyer.wait_exit(10), 0)
            return pid, idle, sampler.samples, after, keyer.stderr()

    def assert_keyed(self):
        """The recording holds the carrier and then the message's 14 elements."""
        tones = morse_audio.segments(morse_audio.load_f32(self.audio))
        lengths = [round((b - a) / 48) for a, b in tones]
        self.assertEqual(len(tones), 15, lengths)
        # SDL's disk driver plays a few per cent slower than real time.
        self.assertAlmostEqual(lengths[0], CARRIER_MS, delta=CARRIER_MS * 0.1)

    def granted(self, rtkit_args, keying_priority, mixing_priority):
        with PrivateSystemBus(rtkit_args) as bus:
            most = bus.kit_property("MaxRealtimePriority")
            pid, idle, samples, after, stderr = self.run_once(bus.address)
            rtkit_log = bus.log("rtkit-daemon")
        print(f"MaxRealtimePriority {most}; rtkit-daemon said:\n{rtkit_log}")
        self.assertEqual(idle[pid][1], SCHED_OTHER, "normal priority before the run")
        self.assertNotIn(REFUSED, stderr)

        def named(threads, prefix):
            found = [t for t, (comm, _, _) in threads.items() if comm.startswith(prefix)]
            return found[0] if found else None

        def mixer(threads):
            return named(threads, "SDLAudioP")

        def line(threads):
            return named(threads, "keying line")
        both = [(t, s) for t, s in samples
                if line(s) is not None and s[line(s)][1] in REALTIME and mixer(s) is not None
                and s[mixer(s)][1] in REALTIME]
        self.assertTrue(both, "the keying line and mixing threads are real-time during the run")
        first, threads = both[0]
        mixing = mixer(threads)
        keying = line(threads)
        self.assertEqual(threads[keying][1:], (SCHED_RR, keying_priority))
        self.assertEqual(threads[mixing][1:], (SCHED_RR, mixing_priority))
        # Through the carrier, not a moment: nothing hands real time back while it keys.
        held = [s for t, s in samples if first <= t <= first + 2.0]
        self.assertGreater(len(held), 20)
        for s in held:
            self.assertIn(s.get(keying, ("", -1, 0))[1], REALTIME, "the keying line stays")
            self.assertIn(s.get(mixing, ("", -1, 0))[1], REALTIME, "the mixing thread stays")
        # Only those two: the window thread, and the threads Qt and the bus start, stay at
        # normal priority throughout.
        others = {(tid, comm) for _, s in samples for tid, (comm, policy, _) in s.items()
                  if policy in REALTIME and tid not in (keying, mixing)}
        self.assertEqual(others, set())
        self.assertTrue(all(s[pid][1] == SCHED_OTHER for _, s in samples if pid in s),
                        "the window thread is never real-time")
        # The grants are RealtimeKit's, for this process of user nobody.
        for tid, priority in ((keying, keying_priority), (mixing, mixing_priority)):
            self.assertIn(f"Successfully made thread {tid} of process {pid} owned by '65534' RT "
                          f"at priority {priority}.", rtkit_log)
        self.assert_keyed()
        # Given back when the run ends, before "Klart" shows.
        self.assertIn(mixing, after, "the mixing thread is still there to be checked")
        self.assertEqual({tid: (comm, p) for tid, (comm, p, _) in after.items()
                          if p != SCHED_OTHER}, {}, "real time is given back after the run")

    def test_realtimekit_grants_real_time_while_the_run_keys(self):
        self.granted([], keying_priority=10, mixing_priority=11)

    def test_the_priorities_are_clamped_to_what_realtimekit_allows(self):
        # Asked above this, the daemon refuses and the keyer would key at normal priority.
        # Under the ceiling, the mixing thread stays above the keying thread.
        self.granted(["--max-realtime-priority=5"], keying_priority=4, mixing_priority=5)

    def test_without_realtimekit_it_keys_at_normal_priority_and_says_so_once(self):
        missing = f"unix:path={self.work}/no-such-bus-socket"
        pid, idle, samples, after, stderr = self.run_once(missing)
        print("stderr:", stderr.strip())
        self.assertGreater(len(samples), 50)
        raised = {(tid, comm, policy) for _, s in samples for tid, (comm, policy, _) in s.items()
                  if policy != SCHED_OTHER}
        self.assertEqual(raised, set(), "every thread stays at normal priority")
        self.assertTrue(all(pid in s for _, s in samples), "the keyer ran throughout")
        told = [line for line in stderr.splitlines() if REFUSED in line]
        self.assertEqual(len(told), 1, stderr)
        self.assertTrue(told[0].startswith("tonvirke: keying at normal priority (no real time: "),
                        told[0])
        self.assert_keyed()

    def test_a_hung_system_bus_holds_up_neither_the_sound_output_nor_the_keying(self):
        """The bus stopped (SIGSTOP) through the first run: the run asks for real time only so
        long, and the sound output opens without the bus, so the whole message is keyed."""
        with PrivateSystemBus() as bus:
            daemon = next(p for p in bus.procs if p.args[0] == "dbus-daemon")
            os.kill(daemon.pid, signal.SIGSTOP)
            try:
                _, _, samples, _, stderr = self.run_once(bus.address)
            finally:
                os.kill(daemon.pid, signal.SIGCONT)
        print("stderr:", stderr.strip())
        self.assertIn(REFUSED, stderr)
        self.assertNotIn("no sound output", stderr)
        self.assert_keyed()

    def test_real_time_lost_with_the_bus_comes_back_with_it_and_each_is_told_once(self):
        """One keyer through three runs: with RealtimeKit, with the system bus gone, and with
        the bus and its daemons started anew (a bus restarted under a running keyer)."""
        back = "tonvirke: real time again for keying"
        policies = []
        with PrivateSystemBus() as bus, Desktop(audio=self.audio) as desktop:
            keyer = UnprivilegedKeyer(desktop, self.work, bus.address, self.errors).start()
            pid = keyer.proc.pid
            keyer.click_control(FIELD_CARRIER)
            keyer.key("ctrl+a", "BackSpace")
            keyer.type("1500")
            for step in ("granted", "bus gone", "bus back"):
                if step == "bus gone":
                    bus.stop()
                elif step == "bus back":
                    bus.restart()
                sampler = Sampler(pid)
                keyer.click_control(BUTTON_TEST)
                time.sleep(1.2)  # within the carrier
                sampler.stop()
                policies.append({comm: policy for _, s in sampler.samples[-5:]
                                 for comm, policy, _ in s.values() if comm == "keying line"})
                time.sleep(3.5)  # the rest of the run
                keyer.window = keyer.find_window(TITLE)
            keyer.tap("Escape")
            self.assertEqual(keyer.wait_exit(10), 0)
            stderr = keyer.stderr()
        print("stderr:", stderr.strip())
        self.assertEqual([p.get("keying line") for p in policies],
                         [SCHED_RR, SCHED_OTHER, SCHED_RR], policies)
        told = [line for line in stderr.splitlines() if REFUSED in line or back in line]
        self.assertEqual(len(told), 2, stderr)
        self.assertIn(REFUSED, told[0])
        self.assertEqual(told[1], back)


if __name__ == "__main__":
    unittest.main(verbosity=2)
