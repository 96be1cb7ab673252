#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A beacon left running, with faults injected while it keys: the real keyer under Xvfb sends a
repeated (or time-window) transmission through a PulseAudio null sink, its keying line an
adapter model on a pseudo-terminal whose log gives every DTR edge as the adapter makes it. Every
few minutes one fault, in turn:

  sound-stop    the sound server stopped for 3 s (SIGSTOP) and continued
  sound-kill    the sound server killed and started again 2 s later on the same socket
  bus-restart   the system bus, polkitd and RealtimeKit stopped and started again
  ctrl-z        the keyer stopped (Ctrl+Z) between two transmissions and continued (fg) 2 s
                later; a stop ends the run, so the beacon is started again, as an operator would
  unplug        the adapter pulled out for 3 s and put back

Run as root, the keyer runs as user nobody with no real-time allowance of its own, so real time
comes from RealtimeKit on a system bus of the bench's own (as in tests/desktop/test_realtime.py);
otherwise as the caller, without the bus fault.

Per slice it prints the transmissions seen on the line, how many of them were keyed completely
(every element reached the line) and how many exactly (each mark also within a quarter unit of
nominal), the DTR mark errors of the complete ones, and the keyer's resident memory,
descriptors and threads. With --check it exits 1 unless every transmission that started
outside a fault's window was complete, none is missing there, a complete one came soon after
each fault, each fault's stderr lines came at most once and the descriptors and threads ended
where they were after the first transmission. It asserts no timing: a virtual machine can stall
any program for a tenth of a second, and the figures show the timing.

Usage: bench/beacon_soak.py [--minutes M] [--slice MIN] [--fault-every S] [--load]
                            [--adapter NAME] [--mode repeated|window] [--unit MS] [--check]
                            [--faults sound-stop,sound-kill,...] [--keep] [BINARY]
"""

import argparse
import collections
import os
import pwd
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "desktop"))
from controls import BUTTON_REPEATED, BUTTON_WINDOW  # noqa: E402
from harness import TITLE, Desktop, Keyer, stop_all, wait_for  # noqa: E402
from test_realtime import (PrivateSystemBus, Sampler, UnprivilegedKeyer,  # noqa: E402
                           threads_of)

MORSE = {
    "A": ".-", "B": "-...", "C": "-.-.", "D": "-..", "E": ".", "F": "..-.", "G": "--.",
    "H": "....", "I": "..", "J": ".---", "K": "-.-", "L": ".-..", "M": "--", "N": "-.",
    "O": "---", "P": ".--.", "Q": "--.-", "R": ".-.", "S": "...", "T": "-", "U": "..-",
    "V": "...-", "W": ".--", "X": "-..-", "Y": "-.--", "Z": "--..", "0": "-----", "1": ".----",
    "2": "..---", "3": "...--", "4": "....-", "5": ".....", "6": "-....", "7": "--...",
    "8": "---..", "9": "----.",
}
MESSAGE = "VVV DE SM5"
REPEAT_PAUSE_MS = 1500
# The sound output is sought again at most every 5 s, at a transmission's start.
RETRY_S = 5.0
FAULTS = ["sound-stop", "sound-kill", "bus-restart", "ctrl-z", "unplug"]
STDERR_LINES = {
    "sound lost": "the sound output was lost",
    "sound back": "the sound output is back",
    "no sound": "no sound output",
    "real time lost": "keying at normal priority",
    "real time back": "real time again for keying",
}


def settings(message, unit, port, count, start, stop):
    values = {"TN001": "800", "TN002": str(unit), "TN003": message, "TN004": "0",
              "TN005": str(REPEAT_PAUSE_MS), "TN006": str(count), "TN007": "0", "TN008": port,
              "TN009": start, "TN010": stop}
    return "".join(f"{k}    {v}\r\n" for k, v in values.items()).encode()


def nominal_marks(message, unit):
    return [unit if e == "." else 3 * unit for ch in message if ch != " " for e in MORSE[ch]]


def nominal_length_ms(message, unit):
    """From the first element's start to the last element's end."""
    words = message.split()
    total = 0
    for w, word in enumerate(words):
        for c, ch in enumerate(word):
            code = MORSE[ch]
            total += sum(unit if e == "." else 3 * unit for e in code) + (len(code) - 1) * unit
            if c < len(word) - 1:
                total += 3 * unit
        if w < len(words) - 1:
            total += 7 * unit
    return total


def marks_from_log(path):
    """(up, down) in seconds of CLOCK_MONOTONIC, from the adapter model's log."""
    marks, up = [], None
    if not path.exists():
        return marks
    for line in path.read_text().splitlines():
        parts = line.split()
        if len(parts) != 2:
            continue
        t = int(parts[0]) / 1e9
        if parts[1] == "up":
            up = t
        elif parts[1] == "down" and up is not None:
            marks.append((up, t))
            up = None
    return marks


def transmissions(marks, split_s):
    """Marks grouped into transmissions: a silence longer than split_s starts a new one."""
    out = []
    for m in marks:
        if out and m[0] - out[-1][-1][1] <= split_s:
            out[-1].append(m)
        else:
            out.append([m])
    return out


def complete(tx, nominal):
    """Every element reached the line, whatever its timing."""
    return len(tx) == len(nominal)


def exact(tx, nominal, unit):
    return complete(tx, nominal) and all(abs((b - a) * 1000 - n) < unit / 4
                                         for (a, b), n in zip(tx, nominal))


def resources(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    field = {}
    for line in status.splitlines():
        name, _, value = line.partition(":")
        field[name] = (value.split() or ["0"])[0]
    return {"rss_kb": int(field["VmRSS"]), "threads": int(field["Threads"]),
            "fds": len(os.listdir(f"/proc/{pid}/fd"))}


def steal_ticks():
    """The time the virtual machine's host took from all its processors so far (clock ticks)."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) if len(fields) > 8 else 0


def keying_thread(pid):
    return next((Path(f"/proc/{pid}/task/{tid}") for tid, (comm, _, _) in threads_of(pid).items()
                 if comm == "keying line"), None)


def read(path):
    try:
        return path.read_text()
    except OSError:
        return ""


class Stalls(Sampler):
    """Every 20 ms: the steal time, how long the keyer's keying thread and its main thread have
    waited, runnable, for a processor (their run delay), and where in the kernel the keying
    thread sleeps, so that a mark far off can be put down to the machine, to a thread kept
    waiting, or to what the keying thread waited on."""

    def __init__(self, pid):
        self.task = None
        super().__init__(pid)

    def _run(self):
        main = Path(f"/proc/{self.pid}/task/{self.pid}")
        while not self._stop.wait(self.step):
            if self.task is None or not self.task.exists():
                self.task = keying_thread(self.pid)
            if self.task is None:
                continue
            try:
                delay = int(read(self.task / "schedstat").split()[1]) / 1e6
                main_delay = int(read(main / "schedstat").split()[1]) / 1e6
            except (IndexError, ValueError):
                continue
            state = (read(self.task / "stat").rpartition(")")[2].split() or ["?"])[0]
            where = read(self.task / "wchan") or "-"
            if state == "D":
                stack = read(self.task / "stack").splitlines()[1:4]
                where += "".join(" <- " + line.split()[-1].split("+")[0] for line in stack)
            self.samples.append((time.monotonic(), steal_ticks(), delay, main_delay,
                                 f"{state} {where}"))

    def during(self, a, b):
        """From the last sample before a to the first after b: steal ticks, the run delays (ms)
        of the keying and the main thread, the span (s), and where the keying thread was seen
        waiting other than its timed sleep."""
        before = [i for i, s in enumerate(self.samples) if s[0] <= a]
        after = [i for i, s in enumerate(self.samples) if s[0] >= b]
        if not before or not after:
            return None
        x, y = self.samples[before[-1]], self.samples[after[0]]
        seen = sorted({s[4] for s in self.samples[before[-1]:after[0] + 1]}
                      - {"S hrtimer_nanosleep", "R 0", "R -"})
        return y[1] - x[1], y[2] - x[2], y[3] - x[3], y[0] - x[0], seen


class Soak:
    def __init__(self, args, work, desktop, bus, log):
        self.args, self.work, self.desktop, self.bus, self.log = args, work, desktop, bus, log
        self.keyer = None
        self.faults = []  # (name, start, end) in monotonic seconds
        self.samples = []  # (monotonic seconds, resources)
        self.pulse = next(p for p in desktop.procs if p.args[0] == "pulseaudio")

    def start_keyer(self):
        if self.bus is not None:
            self.keyer = UnprivilegedKeyer(self.desktop, self.work, self.bus.address,
                                           self.work / "stderr.txt").start()
        else:
            self.keyer = Keyer(self.desktop, self.work)
            stderr = open(self.work / "stderr.txt", "wb")  # noqa: SIM115 (kept for the run)
            self.keyer.proc = subprocess.Popen([str(Path(self.keyer.binary).resolve())],
                                               cwd=self.work, env=self.desktop.env,
                                               stdout=subprocess.DEVNULL, stderr=stderr,
                                               start_new_session=True)
            self.desktop.procs.append(self.keyer.proc)
            self.keyer.window = self.keyer.find_window(TITLE)
            time.sleep(0.3)
        self.begin_beacon()

    def begin_beacon(self):
        self.keyer.window = self.keyer.find_window(TITLE)
        self.keyer.click_control(BUTTON_WINDOW if self.args.mode == "window" else BUTTON_REPEATED)

    def between_transmissions(self, timeout=30):
        """Waits until the line has been down for longer than any gap inside a transmission."""
        quiet = 10 * self.args.unit / 1000

        def quiet_now():
            marks = marks_from_log(self.log)
            return marks and time.monotonic() - marks[-1][1] > quiet
        return wait_for(quiet_now, timeout, 0.02)

    def restart_pulse(self):
        argv = list(self.pulse.args)
        self.pulse = subprocess.Popen(argv, env=self.desktop.env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        self.desktop.procs.append(self.pulse)
        wait_for(lambda: subprocess.run(["pactl", "info"], env=self.desktop.env,
                                        capture_output=True).returncode == 0, 10)
        subprocess.run(["pactl", "set-default-sink", "keyer"], env=self.desktop.env)
        if self.bus is not None:
            Path(self.desktop.pulse_dir).chmod(0o755)  # pulseaudio closed it again

    def fault(self, name):
        start = time.monotonic()
        if name == "sound-stop":
            os.kill(self.pulse.pid, signal.SIGSTOP)
            time.sleep(3)
            os.kill(self.pulse.pid, signal.SIGCONT)
        elif name == "sound-kill":
            os.kill(self.pulse.pid, signal.SIGKILL)
            self.pulse.wait()
            time.sleep(2)
            self.restart_pulse()
        elif name == "bus-restart":
            self.bus.restart()
        elif name == "ctrl-z":
            self.between_transmissions()
            start = time.monotonic()
            self.keyer.proc.send_signal(signal.SIGTSTP)
            time.sleep(2)
            self.keyer.proc.send_signal(signal.SIGCONT)
            old = self.keyer.window
            wait_for(lambda: self.keyer.find_window(TITLE, 1) not in (None, old), 10)
            time.sleep(0.5)
            self.begin_beacon()
        elif name == "unplug":
            flag = Path(f"{self.log}.unplugged")
            flag.touch()
            time.sleep(3)
            flag.unlink()
        self.faults.append((name, start, time.monotonic()))
        print(f"  {time.monotonic() - self.t0:7.1f} s  fault {name} "
              f"({self.faults[-1][2] - start:.1f} s)", flush=True)

    def run(self):
        args = self.args
        self.t0 = time.monotonic()
        self.start_keyer()
        pid = self.keyer.proc.pid
        self.stalls = Stalls(pid)
        names = [n for n in args.faults.split(",") if self.bus is not None or n != "bus-restart"]
        end = self.t0 + args.minutes * 60
        next_fault = self.t0 + args.fault_every
        i = 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_fault and now + 15 < end:
                self.fault(names[i % len(names)])
                i += 1
                next_fault = time.monotonic() + args.fault_every
            self.samples.append((time.monotonic(), resources(pid)))
            time.sleep(1.0)
        self.samples.append((time.monotonic(), resources(pid)))
        self.stopped = time.monotonic()
        self.stalls.stop()
        self.keyer.tap("Escape")
        time.sleep(0.5)
        self.keyer.proc.send_signal(signal.SIGTERM)
        self.keyer.wait_exit(10)
        return (self.work / "stderr.txt").read_text(errors="replace")


def print_off_marks(soak, txs, nominal, unit, in_fault):
    """Every mark of a complete transmission off by more than a millisecond (the keying
    benchmark's are within a few tenths), with what the machine did meanwhile."""
    off = [(m, (m[1] - m[0]) * 1000 - n) for tx in txs if complete(tx, nominal)
           for m, n in zip(tx, nominal) if abs((m[1] - m[0]) * 1000 - n) > 1]
    stolen = delayed = 0
    places = collections.Counter(s[4] for s in soak.stalls.samples)
    print(f"the keying thread, sampled {len(soak.stalls.samples)} times, was seen in: "
          + ", ".join(f"{where} {n}" for where, n in places.most_common(6)))
    print(f"{len(off)} marks off by more than 1 ms:")
    for (up, down), error in off:
        seen = soak.stalls.during(up, down)
        fault = " in a fault's window" if in_fault(up) else ""
        if seen is None:
            print(f"  {up - soak.t0:8.2f} s  {error:+8.3f} ms  (not sampled){fault}")
            continue
        ticks, delay, main_delay, span, where = seen
        stolen += ticks > 0
        delayed += delay >= 1
        print(f"  {up - soak.t0:8.2f} s  {error:+8.3f} ms  steal {ticks} ticks; run delay: keying "
              f"thread {delay:.1f} ms, main thread {main_delay:.1f} ms (in {span * 1000:.0f} ms)"
              f"{fault}" + (f"; keying thread seen in: {', '.join(where)}" if where else ""))
    if off:
        print(f"  of these, {stolen} with steal time, {delayed} with the keying thread kept "
              f"from a processor for 1 ms or more")


def report(soak, stderr, args):
    unit = args.unit
    nominal = nominal_marks(MESSAGE, unit)
    period = (nominal_length_ms(MESSAGE, unit) + 3 * unit + REPEAT_PAUSE_MS) / 1000
    # The one the bench's Escape cut short at the end is not counted.
    txs = [tx for tx in transmissions(marks_from_log(soak.log),
                                      split_s=(REPEAT_PAUSE_MS / 1000) * 0.6)
           if tx[0][0] + period < soak.stopped]
    slice_s = args.slice * 60
    # A fault's window: from its start to the time the keyer needs to find its way back (a
    # sound output sought again, a transmission that began in the fault ended).
    windows = [(s - period, e + RETRY_S + 2 * period) for _, s, e in soak.faults]

    def in_fault(t):
        return any(a <= t <= b for a, b in windows)
    print(f"message {MESSAGE!r}, unit {unit} ms, {len(nominal)} marks, a transmission every "
          f"{period:.2f} s; {len(soak.faults)} faults")
    first = soak.t0
    n_slices = max(1, int((soak.samples[-1][0] - first + slice_s - 1) // slice_s))
    for k in range(n_slices):
        a, b = first + k * slice_s, first + (k + 1) * slice_s
        mine = [tx for tx in txs if a <= tx[0][0] < b]
        full = [tx for tx in mine if complete(tx, nominal)]
        exactly = [tx for tx in full if exact(tx, nominal, unit)]
        errors = [(m[1] - m[0]) * 1000 - n for tx in full for m, n in zip(tx, nominal)]
        res = [r for t, r in soak.samples if a <= t < b]
        faults = [name for name, s, _ in soak.faults if a <= s < b]
        figures = (f"marks {len(errors)}: mean {statistics.mean(errors):+.3f} sd "
                   f"{statistics.pstdev(errors):.3f} max |{max(map(abs, errors)):.3f}| ms"
                   if errors else "no marks")
        print(f"slice {k * args.slice:g}-{(k + 1) * args.slice:g} min: sent {len(mine)}, "
              f"complete {len(full)}, exact {len(exactly)}; {figures}")
        if res:
            print(f"  RSS {res[0]['rss_kb']}-{max(r['rss_kb'] for r in res)}-{res[-1]['rss_kb']} kB"
                  f" (first-max-last), descriptors {res[0]['fds']}-{max(r['fds'] for r in res)}"
                  f"-{res[-1]['fds']}, threads {res[0]['threads']}-"
                  f"{max(r['threads'] for r in res)}-{res[-1]['threads']}; faults: "
                  f"{', '.join(faults) or 'none'}")
    print_off_marks(soak, txs, nominal, unit, in_fault)
    told = {k: sum(text in line for line in stderr.splitlines())
            for k, text in STDERR_LINES.items()}
    print("stderr lines:", ", ".join(f"{k} {v}" for k, v in told.items()))
    for line in stderr.splitlines():
        if not line.startswith("CRITICAL"):
            print("  keyer:", line)
    problems = []
    for tx in txs:
        if not in_fault(tx[0][0]) and not complete(tx, nominal):
            problems.append(f"a transmission at {tx[0][0] - first:.1f} s outside any fault was "
                            f"not complete ({len(tx)} marks)")
    # Silence where a transmission should have been, outside the faults' windows.
    starts = [tx[0][0] for tx in txs]
    for x, y in zip(starts, starts[1:]):
        if y - x > 1.5 * period and not (in_fault(x) or in_fault(y)):
            problems.append(f"no transmission from {x - first:.1f} s to {y - first:.1f} s")
    for name, s, e in soak.faults:
        after = [tx for tx in txs if tx[0][0] > e and complete(tx, nominal)]
        if not after or after[0][0][0] > e + RETRY_S + 3 * period:
            problems.append(f"no complete transmission soon after {name}")
    kills = sum(1 for name, _, _ in soak.faults if name == "sound-kill")
    buses = sum(1 for name, _, _ in soak.faults if name == "bus-restart")
    if told["sound lost"] > kills or told["sound back"] > kills + 1:
        problems.append("the sound output's loss or return was told more than once a fault")
    if told["real time lost"] > buses + 1 or told["real time back"] > buses:
        problems.append("real time's loss or return was told more than once a fault")
    settled = [r for t, r in soak.samples if txs and t > txs[0][-1][1] + 1]
    if settled:
        base, last = settled[0], soak.samples[-1][1]
        print(f"after the first transmission: descriptors {base['fds']}, threads "
              f"{base['threads']}; at the end {last['fds']}, {last['threads']}")
        if last["fds"] > base["fds"] + 2 or last["threads"] > base["threads"] + 2:
            problems.append("descriptors or threads grew")
    for p in problems:
        print("PROBLEM:", p)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--slice", type=float, default=10, help="minutes a line of figures")
    parser.add_argument("--fault-every", type=float, default=180, help="seconds")
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--adapter", default="board",
                        choices=["board", "ftdi", "pl2303", "ch341", "cp210x"])
    parser.add_argument("--mode", choices=["repeated", "window"], default="repeated")
    parser.add_argument("--unit", type=int, default=40)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--faults", default=",".join(FAULTS),
                        help="the faults to inject, in turn (comma-separated)")
    parser.add_argument("--keep", action="store_true", help="print the adapter's whole log")
    parser.add_argument("binary", nargs="?", default=os.environ.get(
        "TONVIRKE_BINARY", str(ROOT / "build" / "tonvirke")))
    args = parser.parse_args()
    # Stopped early (kill, the CI's time-out): everything started is stopped on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    binary = Path(args.binary).resolve()
    model = binary.parent / "tests" / "libtonvirke_adapter_model.so"
    if not model.exists():
        print(f"no adapter model at {model}")
        return 1
    os.environ["TONVIRKE_BINARY"] = str(binary)
    root = os.geteuid() == 0
    background = []
    with tempfile.TemporaryDirectory(prefix="tonvirke-soak-") as tmp:
        work = Path(tmp)
        master, slave = os.openpty()
        port = os.ttyname(slave)
        os.close(slave)
        log = work / "adapter.log"
        now = time.localtime()
        start = time.strftime("%Y-%m-%d %H:%M", now)
        stop = time.strftime("%Y-%m-%d %H:%M", time.localtime(time.time() + 86400))
        (work / "tonvirke.cnf").write_bytes(
            settings(MESSAGE, args.unit, port, 1000000, start, stop))
        # Made here: the model is preloaded into the launchers too, which run as root.
        log.touch()
        if root:
            nobody = pwd.getpwnam("nobody")
            for path in (work, work / "tonvirke.cnf", Path(port), log):
                os.chown(path, nobody.pw_uid, nobody.pw_gid)
        bus = None
        try:
            bus = PrivateSystemBus().__enter__() if root else None
            with Desktop(audio="pulse") as desktop:
                if root:
                    # The keyer runs as nobody; pulseaudio keeps its folder to itself.
                    Path(desktop.pulse_dir).chmod(0o755)
                desktop.env.update(LD_PRELOAD=str(model), ADAPTER_MODEL=args.adapter,
                                   ADAPTER_MODEL_PORT=port, ADAPTER_MODEL_LOG=str(log))
                if args.load:
                    cores = os.cpu_count() or 2
                    background.append(subprocess.Popen(
                        ["stress-ng", "--cpu", str(cores), "--io", "1", "--vm", "1",
                         "--vm-bytes", "256M", "--timeout", f"{int(args.minutes * 60) + 60}s",
                         "--quiet"], start_new_session=True))
                    print(f"load: stress-ng --cpu {cores} --io 1 --vm 1 --vm-bytes 256M")
                print(f"adapter model {args.adapter}, {args.mode} beacon for {args.minutes:g} "
                      f"min, a fault every {args.fault_every:g} s"
                      + ("" if root else " (not root: no RealtimeKit, no bus fault)"),
                      flush=True)
                soak = Soak(args, work, desktop, bus, log)
                stderr = soak.run()
        finally:
            stop_all(background)
            if bus is not None:
                bus.__exit__(None, None, None)
            os.close(master)
        if args.keep:
            print("the adapter's log:\n" + log.read_text())
        problems = report(soak, stderr, args)
    return 1 if args.check and problems else 0


if __name__ == "__main__":
    sys.exit(main())
