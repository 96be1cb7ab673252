#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Keys one default transmission on the real facilities (the Qt windows on Xvfb, as the program
does) through a PulseAudio null sink, records it, and watches the keying line from outside: the
port is a pseudo-terminal made here, and a probe of its own (bench_dtr_probe, real-time) time
stamps every open (DTR up) and close (DTR down) of its slave device. Prints the DTR marks and
every gap kind against the nominal timeline, beside the recorded tones, and how the tones line
up with the DTR elements the keyer keyed.

Usage: bench/keying_timeline.py [--load] [--no-realtime] [--adapter NAME] [--unit MS]
                                [--shared-images] [BINARY]
  --load         stress-ng on every core, with I/O and memory, through the run
  --no-realtime  the keyer keys at normal priority
  --adapter NAME the port is a USB serial adapter as modelled at the system-call boundary
                 (board, ftdi, pl2303, ch341, cp210x: tests/adapter/adapter_model.cpp, 1 ms a
                 control transfer); DTR is read from the model's log, where each edge is noted
                 when the transfer that makes it completes
  --unit MS      the dot length (default 50)
  --no-port      no port at all: the tone alone, measured in the recording
  --shared-images  the windows repaint through shared memory (the toolkit's default)
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "desktop"))
import morse_audio  # noqa: E402
from harness import Desktop  # noqa: E402

UNIT = 50.0
GAP_KINDS = {1: "after an element (1U)", 4: "between characters (4U)", 11: "at a word (11U)"}


def on_tmpfs(path):
    mounts = [line.split() for line in Path("/proc/mounts").read_text().splitlines()]
    best = max((m for m in mounts if path.startswith(m[1])), key=lambda m: len(m[1]))
    return best[2] == "tmpfs"


def tones(samples):
    """Exact tone stretches: silence between elements is digital zero, and every tone starts
    with the zero sample of its phase."""
    out = []
    start = None
    last = None
    for i, v in enumerate(samples):
        if v != 0:
            if start is None:
                start = i - 1
            elif i - last > 4:  # a zero crossing is at most a sample or two of zeros
                out.append((start, last + 1))
                start = i - 1
            last = i
    if start is not None:
        out.append((start, last + 1))
    return out


def summary(name, errors):
    if not errors:
        return f"  {name:<34}   0"
    return (f"  {name:<34} {len(errors):3d}: mean {statistics.mean(errors):+7.3f} ms  "
            f"sd {statistics.pstdev(errors):6.3f} ms  max |{max(map(abs, errors)):.3f}| ms")


def print_dtr_against_nominal(edges, nominal):
    """The probe's marks (up to down) and gaps (down to the next up) against nominal; then the
    same without the marks and gaps during which the virtual machine took time from its
    processors (steal time), which no program in it can key through."""
    marks = []
    stolen = []  # the steal time (ticks) at each mark's up and down edge
    up = None
    for kind, t, steal in edges:
        if kind == "up":
            up = (t, steal)
        elif up is not None:
            marks.append((up[0] / 1e6, (t - up[0]) / 1e6))
            stolen.append((up[1], steal))
            up = None
    print(f"DTR seen from outside (the adapter model's log, or inotify on the port by a "
          f"real-time probe): {len(marks)} marks")
    if len(marks) != len(nominal):
        print(f"  nominal marks: {len(nominal)}; the probe's do not pair up")
        return False
    print_elements_and_gaps(marks, nominal, "marks", "gaps")
    if all(s[0] >= 0 for s in stolen):
        mark_clean = [down == up for up, down in stolen]
        gap_clean = [stolen[i + 1][0] == stolen[i][1] for i in range(len(stolen) - 1)]
        spoiled = mark_clean.count(False) + gap_clean.count(False)
        print(f"  without the {spoiled} marks and gaps during which the machine took time "
              f"(steal, {stolen[-1][1] - stolen[0][0]} ticks in all):")
        print_elements_and_gaps(marks, nominal, "marks", "gaps", mark_clean, gap_clean)
    span = marks[-1][0] + marks[-1][1] - marks[0][0]
    nominal_span = nominal[-1][0] + nominal[-1][1] - nominal[0][0]
    print(f"  first edge to last: {span:.1f} ms against {nominal_span:.0f} ms nominal "
          f"({100.0 * (span - nominal_span) / nominal_span:+.3f} %)")
    return True


def print_probe_behind_keyer(edges, dtr):
    """How long after the keyer made each edge the probe saw it. The keyer notes an edge when
    its system call returns (a close: before the port is closed); far more than that is the
    probe woken late, the whole machine stalled, not the keyer."""
    ours = [t for d in dtr for t in (d[2], d[3])]
    if len(ours) != len(edges):
        return
    behind = [(t - k) / 1e6 for (_, t, _), k in zip(edges, ours)]
    late = [b for b in behind if b > 1.0]
    print(f"  probe behind the keyer: median {statistics.median(behind):.3f} ms, max "
          f"{max(behind):.3f} ms; {len(late)} edges over 1 ms (the machine stalled the probe)")


def steal(vmstat_lines):
    """The steal-time column of `vmstat 1`, as the run went."""
    rows = [line.split() for line in vmstat_lines if line.split() and line.split()[0].isdigit()]
    return [int(r[-1]) for r in rows[1:]] if rows else []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--no-realtime", action="store_true")
    parser.add_argument("--adapter", choices=["board", "ftdi", "pl2303", "ch341", "cp210x"])
    parser.add_argument("--unit", type=float, default=50.0)
    parser.add_argument("--no-port", action="store_true")
    parser.add_argument("--shared-images", action="store_true")
    parser.add_argument("binary", nargs="?", default=str(ROOT / "build/bench/bench_keying_timeline"))
    args = parser.parse_args()
    global UNIT
    UNIT = args.unit
    binary = Path(args.binary)
    model = binary.parent.parent / "tests" / "libtonvirke_adapter_model.so"
    probe_binary = binary.parent / "bench_dtr_probe"
    background = []
    with tempfile.TemporaryDirectory() as tmp, Desktop(audio="pulse") as desktop:
        tmp = Path(tmp)
        master, slave = os.openpty()
        port = os.ttyname(slave)
        os.close(slave)
        try:
            env = dict(desktop.env)
            if args.no_port:
                probe = subprocess.Popen(["sleep", "infinity"], stdout=subprocess.PIPE, text=True)
                print("no port: the tone alone")
            elif args.adapter:
                # The model's log holds the edges: there is no open or close to watch per edge.
                env.update(LD_PRELOAD=str(model), ADAPTER_MODEL=args.adapter,
                           ADAPTER_MODEL_PORT=port, ADAPTER_MODEL_LOG=str(tmp / "model.log"))
                probe = subprocess.Popen(["sleep", "infinity"], stdout=subprocess.PIPE, text=True)
                print(f"adapter modelled: {args.adapter} (1 ms a control transfer)")
            else:
                probe = subprocess.Popen([str(probe_binary), port], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True)
                print(probe.stderr.readline().strip())
            background.append(probe)
            vmstat = subprocess.Popen(["vmstat", "1"], stdout=subprocess.PIPE, text=True)
            background.append(vmstat)
            if args.load:
                cores = os.cpu_count() or 2
                stress = subprocess.Popen(
                    ["stress-ng", "--cpu", str(cores), "--io", "1", "--vm", "1",
                     "--vm-bytes", "256M", "--timeout", "120s", "--quiet"])
                background.append(stress)
                print(f"load: stress-ng --cpu {cores} --io 1 --vm 1 --vm-bytes 256M")
                time.sleep(2)
            rec = desktop.record(tmp / "rec.raw")
            time.sleep(0.5)
            argv = [str(binary), "" if args.no_port else port, str(tmp / "dtr.txt"),
                    str(tmp / "nominal.txt")]
            if args.no_realtime:
                argv.append("--no-realtime")
            if args.unit != 50.0:
                argv += ["--unit", str(int(args.unit))]
            if args.shared_images:
                argv.append("--shared-images")
            if os.geteuid() == 0 and not on_tmpfs("/run/lock"):
                # The keyer writes a port's lock file there: on a memory file system, as on a
                # standard Debian, not on this machine's disk. In a mount namespace of its own.
                argv = ["unshare", "-m", "sh", "-c",
                        'mount -t tmpfs tmpfs /run/lock && exec "$@"', "keyer", *argv]
            r = subprocess.run(argv, env=env, cwd=tmp, capture_output=True, text=True,
                               timeout=180)
            time.sleep(0.5)
            rec.terminate()
            rec.wait()
        finally:
            for p in reversed(background):
                p.send_signal(signal.SIGTERM)
            os.close(master)
        edges = [line.split() for line in probe.communicate(timeout=10)[0].splitlines()]
        edges = [(kind, int(t), int(steal)) for kind, t, steal in edges]
        if args.adapter:
            logged = [line.split() for line in (tmp / "model.log").read_text().splitlines()]
            edges = [(kind, int(t), -1) for t, kind in logged if kind in ("up", "down")]
        stolen = steal(vmstat.communicate(timeout=10)[0].splitlines())
        print(r.stdout, end="")
        if r.returncode != 0:
            print(r.stderr)
            return 1
        samples = morse_audio.load_s16(tmp / "rec.raw")
        dtr = [tuple(map(float, line.split())) for line in (tmp / "dtr.txt").read_text().splitlines()]
        nominal = [tuple(map(float, line.split()))
                   for line in (tmp / "nominal.txt").read_text().splitlines()]
    if stolen:
        print(f"vmstat steal time during the run: max {max(stolen)} %, mean "
              f"{statistics.mean(stolen):.1f} %")
    if args.no_port:
        heard = tones(samples)
        print(f"Recorded tones: {len(heard)}, nominal {len(nominal)}")
        if len(heard) != len(nominal):
            return 1
        print_against_nominal(heard, nominal)
        return 0
    ok = print_dtr_against_nominal(edges, nominal)
    print_probe_behind_keyer(edges, dtr)
    heard = tones(samples)
    print(f"Recorded tones: {len(heard)}; DTR elements: {len(dtr)}")
    if len(heard) != len(dtr):
        print("  the recording does not pair up with the DTR elements (dropouts?)")
        print("  tones (ms):", [round((b - a) / 48.0, 2) for a, b in heard])
        return 1
    lengths = [(b - a) / 48.0 for a, b in heard]
    diffs = [t - d[1] for t, d in zip(lengths, dtr)]
    dots = [t for t, d in zip(lengths, dtr) if abs(d[1] - UNIT) < UNIT / 5]
    dashes = [t for t, d in zip(lengths, dtr) if abs(d[1] - 3 * UNIT) < UNIT / 5]
    starts = [a / 48.0 for a, _ in heard]
    gaps_tone = [starts[i + 1] - (starts[i] + lengths[i]) for i in range(len(heard) - 1)]
    gaps_dtr = [dtr[i + 1][0] - (dtr[i][0] + dtr[i][1]) for i in range(len(dtr) - 1)]
    gap_diffs = [t - d for t, d in zip(gaps_tone, gaps_dtr)]
    print(f"  dots   {len(dots):3d}: mean {statistics.mean(dots):8.3f} ms  "
          f"sd {statistics.pstdev(dots):.3f} ms")
    print(f"  dashes {len(dashes):3d}: mean {statistics.mean(dashes):8.3f} ms  "
          f"sd {statistics.pstdev(dashes):.3f} ms")
    print(f"  tone length - DTR element length: max |{max(map(abs, diffs)):.3f}| ms, "
          f"sd {statistics.pstdev(diffs):.3f} ms")
    print(f"  gap after tone - gap after DTR:    max |{max(map(abs, gap_diffs)):.3f}| ms, "
          f"sd {statistics.pstdev(gap_diffs):.3f} ms")
    if len(nominal) != len(heard):
        print(f"  nominal tones: {len(nominal)}, recorded {len(heard)}")
        return 1
    print_against_nominal(heard, nominal)
    return 0 if ok else 1


def print_elements_and_gaps(elements, nominal, element_name, gap_name, element_ok=None,
                            gap_ok=None):
    """Each element (start, length in ms) and each gap after it against nominal, gaps by kind;
    only those marked ok, where that is given."""
    element_ok = element_ok or [True] * len(elements)
    gap_ok = gap_ok or [True] * len(elements)
    print(summary(element_name,
                  [e[1] - n[1] for e, n, ok in zip(elements, nominal, element_ok) if ok]))
    by_kind = {k: [] for k in GAP_KINDS}
    for i in range(len(elements) - 1):
        if not gap_ok[i]:
            continue
        seen = elements[i + 1][0] - (elements[i][0] + elements[i][1])
        expected = nominal[i + 1][0] - (nominal[i][0] + nominal[i][1])
        units = round(expected / UNIT)
        if units in by_kind and abs(expected - units * UNIT) < 1e-6:
            by_kind[units].append(seen - expected)
    for units, name in GAP_KINDS.items():
        print(summary(f"{gap_name} {name}", by_kind[units]))


def print_against_nominal(heard, nominal):
    """Each recorded tone and silence against its nominal length, silences by kind."""
    print("Recording against the nominal timeline (recorded - nominal):")
    print_elements_and_gaps([(a / 48.0, (b - a) / 48.0) for a, b in heard], nominal, "tones",
                            "silences")


if __name__ == "__main__":
    sys.exit(main())
