#!/usr/bin/env python3
"""Turns the raw lines of one benchmark run into bench/results/latest.md and latest.csv.

Input: the raw file, one figure per line "R,transport,benchmark,variant,metric,unit,round,value"
(the benchmark programs print these, run.sh puts the round in; the phase counter adds system calls
and CPU time per operation), the JSON of Google Benchmark (one entry per repetition), and a small
JSON with the machine and the options of the run. Every figure is reduced to its median over the
rounds and its spread (lowest to highest, and that range as a share of the median). Every ratio is
paired: the two figures of each round (same CPUs, same moment) give one ratio, and the table shows
the median of those ratios with the lowest and the highest.
"""

import argparse
import csv
import json
import statistics
import sys
from collections import OrderedDict

FLOOR = "c-af-unix"
JDK_UNIX = "jdk-unix-channel"
RING = "esk-ring-native"
# The library's stream pipes from C++ and from Java with the stand-in's shared-memory path on.
NATIVE_RING = "esk-native-ring"
JAVA_RING = "quenbry-ring"
# What moves its bytes through shared memory rather than through the kernel's sockets.
RINGS = [RING, NATIVE_RING, JAVA_RING]
NATIVE = [FLOOR, "esk-native-stream", "esk-native-message", RING, NATIVE_RING]
TRANSPORTS = NATIVE + [JDK_UNIX, "jdk-tcp-loopback", "quenbry-stream", "quenbry-message",
                       JAVA_RING]
OURS = ["quenbry-stream", "quenbry-message", JAVA_RING]
PIPE_ROWS = [
    ("pingpong-64", "median", "64-byte round trip, median"),
    ("pingpong-64", "p99", "64-byte round trip, p99"),
    ("throughput-64k", "rate", "{size} MiB one way, 64 KiB writes"),
    ("throughput-4k", "rate", "{size} MiB one way, 4 KiB writes"),
    ("connect", "rate", "connect + accept + 1 byte each way + close"),
    ("pingpong-64", "alloc", "Java heap allocated per round trip, client"),
    ("throughput-64k", "alloc", "Java heap allocated per 64 KiB write"),
    ("throughput-4k", "alloc", "Java heap allocated per 4 KiB write"),
]
COUNT_PHASES = [
    ("pingpong-64", "per 64-byte round trip"),
    ("throughput-64k", "per MiB, 64 KiB writes"),
    ("throughput-4k", "per MiB, 4 KiB writes"),
    ("connect", "per connection"),
]
COUNT_METRICS = [
    ("syscalls", "system calls"),
    ("failing-syscalls", "of them failing"),
    ("cpu", "CPU time, µs"),
]
# Count ratios: (subject, reference).
COUNT_PAIRS = [("esk-native-stream", FLOOR), ("esk-native-message", FLOOR),
               ("esk-ring-native", FLOOR), (NATIVE_RING, FLOOR), (JDK_UNIX, FLOOR),
               ("quenbry-stream", JDK_UNIX), ("quenbry-message", JDK_UNIX),
               (JAVA_RING, FLOOR)]
SCALE_TRANSPORTS = ["esk-native-stream", "quenbry-stream", JDK_UNIX]
VT_TRANSPORTS = [JDK_UNIX, "quenbry-stream", "quenbry-message"]
MANY_TRANSPORTS = [JDK_UNIX, "quenbry-stream"]
ECHO_TRANSPORTS = [FLOOR, JDK_UNIX, "quenbry-stream", "quenbry-message", "quenbry-async-stream",
                   "quenbry-async-message"]
# The asynchronous channel's echo against the virtual threads' echo of the same mode.
ASYNC_PAIRS = [("quenbry-async-stream", "quenbry-stream"),
               ("quenbry-async-message", "quenbry-message")]
VARIANTS = ["direct", "array"]
MICRO_TITLES = {
    "RetainRelease": "`Retain` + `Release` of one object",
    "SharedPtrCopy": "`std::shared_ptr` copied and dropped",
    "PushPop": "`AutoReleasePool::Push` + `Pop`, the idle outermost pool (each native call)",
    "PushPopNested": "`Push` + `Pop` nested inside an open pool",
    "MakeLiteralKnown": "`MakeLiteral` of a text already in the cache",
    "FormatString": "`FormatString(\"%s() failed <%d: %S>\", …)`, a new string",
    "Snprintf": "`snprintf` of the same message into a stack buffer",
    "UTF8Encode/1024": "UTF-8 `Encode` of 1 KiB of mixed text (UTF-16 input)",
    "UTF8Encode/1048576": "UTF-8 `Encode` of 1 MiB of mixed text (UTF-16 input)",
    "NativeFrameGetTimeout": "the native half of the `doGetTimeout` frame (pool, cast, getter, pop), called from C++ without a JVM",
    "jni-doGetTimeout": "`Pipe.doGetTimeout` called from Java: the whole frame",
    "jni-empty-native": "empty native method of the same signature",
    "jni-api-getTimeout": "`NamedPipe.getTimeout()`: the public API around that call",
}
# Foundation comparisons: (benchmark, reference it is measured against).
MICRO_PAIRS = [
    ("RetainRelease", "SharedPtrCopy"),
    ("FormatString", "Snprintf"),
    ("NativeFrameGetTimeout", "PushPop"),
    ("jni-doGetTimeout", "jni-empty-native"),
    ("jni-api-getTimeout", "jni-empty-native"),
]


class Figure:
    """One figure's values by round."""

    def __init__(self, unit, by_round):
        self.unit = unit
        self.by_round = by_round
        self.values = sorted(by_round.values())
        self.median = statistics.median(self.values)
        self.low = self.values[0]
        self.high = self.values[-1]
        self.spread = (self.high - self.low) / self.median * 100 if self.median else 0.0

    def lower_is_better(self):
        return self.unit in ("us", "ns", "ms", "B", "calls")


class Ratio:
    """The per-round ratios of two figures: their median, lowest and highest."""

    def __init__(self, values):
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.low = self.values[0]
        self.high = self.values[-1]


def paired(figure, reference, cost=False):
    """Speed of figure against reference per round (above 1 faster), or with cost=True the
    figure's count as a multiple of the reference's (above 1 more). None without common rounds."""
    if figure is None or reference is None:
        return None
    values = []
    for r, v in figure.by_round.items():
        ref = reference.by_round.get(r)
        if ref is None:
            continue
        if cost:
            if ref == 0:
                continue
            values.append(v / ref)
        elif v == 0 or ref == 0:
            continue
        elif figure.lower_is_better():
            values.append(ref / v)
        else:
            values.append(v / ref)
    return Ratio(values) if values else None


def number(value):
    if value >= 1000:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


def cell(figure):
    if figure is None:
        return "n/a"
    return f"{number(figure.median)} ({number(figure.low)}–{number(figure.high)}, ±{figure.spread / 2:.0f}%)"


def ratio_cell(ratio):
    if ratio is None:
        return "n/a"
    if len(ratio.values) == 1:
        return f"{ratio.median:.2f}×"
    return f"{ratio.median:.2f}× ({ratio.low:.2f}–{ratio.high:.2f})"


def read_raw(path):
    samples = OrderedDict()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            parts = line.strip().split(",")
            if len(parts) != 8 or parts[0] != "R":
                continue
            _, transport, benchmark, variant, metric, unit, round_, value = parts
            key = (transport, benchmark, variant, metric)
            by_round = samples.setdefault(key, (unit, OrderedDict()))[1]
            # A round that printed a figure twice keeps both, as rounds of their own.
            while round_ in by_round:
                round_ += "'"
            by_round[round_] = float(value)
    return {key: Figure(unit, by_round) for key, (unit, by_round) in samples.items()}


def read_google_benchmark(path, figures):
    try:
        with open(path, encoding="utf-8") as source:
            data = json.load(source)
    except (OSError, ValueError):
        return
    per_name = OrderedDict()
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for run in data.get("benchmarks", []):
        if run.get("run_type") != "iteration":
            continue
        name = run.get("run_name", run["name"])
        values = per_name.setdefault(name, OrderedDict())
        values[str(run.get("repetition_index", len(values)))] = (
            run["cpu_time"] * scale[run.get("time_unit", "ns")])
    for name, values in per_name.items():
        figures[("foundation", name, "native", "time")] = Figure("ns", values)


def pipe_figure(figures, transport, benchmark, variant, metric):
    # The C++ rows have one way of holding their bytes; it stands against both Java variants.
    if transport in NATIVE:
        variant = "native"
    return figures.get((transport, benchmark, variant, metric))


class Report:
    def __init__(self, figures, run):
        self.figures = figures
        self.run = run
        self.md = []
        self.ratios = []  # (kind, subject, reference, benchmark, variant, metric, Ratio)

    def line(self, text=""):
        self.md.append(text)

    def ratio(self, kind, subject, reference, benchmark, variant, metric, value):
        if value is not None:
            self.ratios.append((kind, subject, reference, benchmark, variant, metric, value))
        return ratio_cell(value)

    def header(self):
        run = self.run
        self.line("# Benchmark results")
        self.line()
        self.line(f"Run of {run['date']} with `{run['command']}`.")
        self.line()
        self.line("| Machine | |")
        self.line("|---|---|")
        self.line(f"| Cores | {run['cores']} |")
        self.line(f"| CPU | {run['cpu']} |")
        self.line(f"| Kernel | {run['kernel']} |")
        self.line(f"| Load average before the run (1, 5, 15 min) | {run.get('load', '?')} |")
        if run.get("load_after"):
            self.line(f"| Load average after the run (1, 5, 15 min) | {run['load_after']} |")
        self.line(f"| JDK | {run['jdk']} |")
        if run.get("jdk21"):
            self.line(f"| JDK of the virtual-thread rows | {run['jdk21']} |")
        self.line(f"| C/C++ compiler | {run['compiler']} |")
        self.line(f"| Placement | {run['placement']} |")
        self.line(f"| Options | {run['options']} |")
        self.line()
        self.line("Each cell: the median over the measured rounds, then (lowest–highest, ± half "
                  "that range as a share of the median). Round trips in µs (lower is better); "
                  "transfers in MiB/s and connections per second (higher is better). Every ratio "
                  "is paired: in each round every transport ran once, one after another on the "
                  "same two CPUs (in the other order every other round), and "
                  "each round gives one ratio; a cell shows the median of "
                  "those ratios and (lowest–highest). Java rows ran after warm-up rounds that are "
                  "not counted; every pipe row is two processes (two JVMs for Java).")
        self.line()
        if run.get("not_measured"):
            self.line("Not measured in this run: " + "; ".join(run["not_measured"]) + ".")
            self.line()

    def present(self, benchmarks, candidates=TRANSPORTS, metrics=None):
        return [t for t in candidates
                if any(k[0] == t and k[1] in benchmarks and (metrics is None or k[3] in metrics)
                       for k in self.figures)]

    def pipes(self):
        benchmarks = {b for b, _, _ in PIPE_ROWS}
        timed = {"median", "p99", "rate", "alloc"}
        present = self.present(benchmarks, metrics=timed)
        if not present:
            return
        self.line("## Pipes")
        self.line()
        self.line("| Benchmark | Buffers | " + " | ".join(f"`{t}`" for t in present) + " |")
        self.line("|---|---|" + "---|" * len(present))
        for benchmark, metric, title in PIPE_ROWS:
            title = title.format(size=self.run.get("size_mib", "?"))
            unit = next((f.unit for k, f in self.figures.items()
                         if k[1] == benchmark and k[3] == metric), "")
            emitted = False
            for variant in VARIANTS:
                cells = [cell(pipe_figure(self.figures, t, benchmark, variant, metric))
                         for t in present]
                java_cells = [c for t, c in zip(present, cells) if t not in NATIVE]
                if java_cells and all(c == "n/a" for c in java_cells):
                    continue
                if all(c == "n/a" for c in cells):
                    continue
                if emitted:
                    # One C++ figure stands against both ways of holding the bytes.
                    for t in NATIVE:
                        if t in present and pipe_figure(self.figures, t, benchmark, variant, metric):
                            cells[present.index(t)] = "↑ same"
                emitted = True
                shown = {"us": "µs", "B": "bytes"}.get(unit, unit)
                self.line(f"| {title} ({shown}) | {variant} | " + " | ".join(cells) + " |")
        self.line()

        others = [t for t in present if t != FLOOR] if FLOOR in present else []
        ours = [t for t in present if t in OURS] if JDK_UNIX in present else []
        header = [f"`{t}` vs floor" for t in others] + [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
        if not header:
            return
        self.line("## Ratios (speed against the C floor and against the JDK's Unix-domain channel)")
        self.line()
        self.line("| Benchmark | Buffers | " + " | ".join(header) + " |")
        self.line("|---|---|" + "---|" * len(header))
        for benchmark, metric, title in PIPE_ROWS:
            if metric == "alloc":
                continue
            title = title.format(size=self.run.get("size_mib", "?"))
            emitted = False
            for variant in VARIANTS:
                java = [t for t in present if t not in NATIVE]
                if java and all(pipe_figure(self.figures, t, benchmark, variant, metric) is None
                                for t in java):
                    continue
                cells = []
                for t in others:
                    if emitted and t in NATIVE:
                        cells.append("↑ same")
                        continue
                    cells.append(self.ratio(
                        "speed-ratio", t, FLOOR, benchmark, variant, metric,
                        paired(pipe_figure(self.figures, t, benchmark, variant, metric),
                               pipe_figure(self.figures, FLOOR, benchmark, variant, metric))))
                for t in ours:
                    cells.append(self.ratio(
                        "speed-ratio", t, JDK_UNIX, benchmark, variant, metric,
                        paired(pipe_figure(self.figures, t, benchmark, variant, metric),
                               pipe_figure(self.figures, JDK_UNIX, benchmark, variant, metric))))
                emitted = True
                self.line(f"| {title} | {variant} | " + " | ".join(cells) + " |")
        self.line()
        self.above_floor()

    def above_floor(self):
        """Every transport does the floor's work and more, so a median above 1× against the
        floor says more about the run than the code: the table says so beside it."""
        above = [(subject, benchmark, variant, metric, value)
                 for kind, subject, reference, benchmark, variant, metric, value in self.ratios
                 if kind == "speed-ratio" and reference == FLOOR and value.median > 1.0
                 and subject not in RINGS]
        rings = [t for t in RINGS if any(k[0] == t for k in self.figures)]
        if rings:
            named = ", ".join(f"`{t}`" for t in rings)
            self.line(f"{named} move their bytes through memory that both processes map, not "
                      "through the kernel's sockets, so they can be above 1×; the system calls "
                      "and CPU time per operation below are the second measure of what that "
                      "saves.")
            self.line()
        if not above:
            return
        undecided = [a for a in above if a[4].low < 1.0]
        self.line(f"{len(above)} of the cells against the floor are above 1×, "
                  f"{len(undecided)} of them with rounds below 1× in their range. Every "
                  "transport runs over the floor's kernel sockets with layers of its own on "
                  "top, so a cell above 1× is "
                  "this run's noise unless a second method (the counts and CPU time per "
                  "operation below, or a run of its own) shows the same; it is not a result "
                  "until then.")
        self.line()

    def idle(self):
        """What an end that waits on a connection with nothing to read costs while it waits."""
        rows = [("cpu", "from 100 ms into the wait, µs of CPU per second"),
                ("cpu-per-wait", "the whole wait (1.1 s), spin and wake-up included, µs")]
        present = [t for t in TRANSPORTS if any(k[0] == t and k[1] == "idle" for k in self.figures)]
        if not present:
            return
        self.line("## An end waiting on an idle connection")
        self.line()
        self.line("The server's CPU clock, read by the measuring process while the server waits "
                  "for a byte that comes after the idle time. Lower is better.")
        self.line()
        self.line("| CPU time | " + " | ".join(f"`{t}`" for t in present) + " |")
        self.line("|---|" + "---|" * len(present))
        for metric, title in rows:
            cells = [cell(self.figures.get((t, "idle", "native", metric))) for t in present]
            self.line(f"| {title} | " + " | ".join(cells) + " |")
        self.line()

    def counts(self):
        benchmarks = {b for b, _ in COUNT_PHASES}
        metrics = {m for m, _ in COUNT_METRICS}
        present = self.present(benchmarks, metrics=metrics)
        if not present:
            return
        self.line("## System calls and CPU time per operation (both processes, every thread)")
        self.line()
        self.line("Between marks that the measuring process sets around each measured phase. "
                  "System calls: kernel perf events on the `raw_syscalls` tracepoints, inherited "
                  "by every thread of both processes, in rounds of their own whose times are not "
                  "used (counting makes each call dearer). CPU time (user + system): the process "
                  "CPU clocks of both processes, read in the timed rounds above. These counts do "
                  "not depend on where the processes run as times do. Lower is better.")
        self.line()
        self.line("| Operation | Count | Buffers | " + " | ".join(f"`{t}`" for t in present) + " |")
        self.line("|---|---|---|" + "---|" * len(present))
        for benchmark, per in COUNT_PHASES:
            for metric, title in COUNT_METRICS:
                emitted = False
                for variant in VARIANTS:
                    cells = [cell(pipe_figure(self.figures, t, benchmark, variant, metric))
                             for t in present]
                    java_cells = [c for t, c in zip(present, cells) if t not in NATIVE]
                    if (java_cells and all(c == "n/a" for c in java_cells)) or all(
                            c == "n/a" for c in cells):
                        continue
                    if emitted:
                        for t in NATIVE:
                            if t in present and pipe_figure(self.figures, t, benchmark, variant,
                                                            metric):
                                cells[present.index(t)] = "↑ same"
                    emitted = True
                    self.line(f"| {per} | {title} | {variant} | " + " | ".join(cells) + " |")
        self.line()
        pairs = [(s, r) for s, r in COUNT_PAIRS if s in present and r in present]
        if not pairs:
            return
        self.line("### Counts against their reference (the subject's count as a multiple of the "
                  "reference's, paired by round; below 1× cheaper)")
        self.line()
        self.line("| Operation | Count | Buffers | "
                  + " | ".join(f"`{s}` vs `{r}`" for s, r in pairs) + " |")
        self.line("|---|---|---|" + "---|" * len(pairs))
        for benchmark, per in COUNT_PHASES:
            for metric, title in COUNT_METRICS:
                if metric == "failing-syscalls":
                    continue
                emitted = False
                for variant in VARIANTS:
                    if all(pipe_figure(self.figures, s, benchmark, variant, metric) is None
                           for s, _ in pairs if s not in NATIVE):
                        continue
                    cells = []
                    for s, r in pairs:
                        if emitted and s in NATIVE:
                            cells.append("↑ same")
                            continue
                        cells.append(self.ratio(
                            "cost-ratio", s, r, benchmark, variant, metric,
                            paired(pipe_figure(self.figures, s, benchmark, variant, metric),
                                   pipe_figure(self.figures, r, benchmark, variant, metric),
                                   cost=True)))
                    emitted = True
                    self.line(f"| {per} | {title} | {variant} | " + " | ".join(cells) + " |")
        self.line()

    def scale(self):
        levels = OrderedDict()
        for (t, b, v, m) in self.figures:
            if b.startswith("connect-crowd-") or b.startswith("connect-idle-"):
                levels[b] = True
        if not levels:
            return
        ordered = sorted(levels, key=lambda b: (b.startswith("connect-idle-"), int(b.split("-")[-1])))
        present = self.present(set(ordered), SCALE_TRANSPORTS)
        base = "connect-crowd-0" if "connect-crowd-0" in levels else None
        self.line("## Connection set-up beside other sockets (connections per second, higher is "
                  "better)")
        self.line()
        self.line("Connect + accept + 1 byte each way + close, in a private network namespace "
                  "per level: beside N unrelated Unix-domain sockets that a helper process holds "
                  "(bound datagram sockets, abstract addresses), or beside idle connections held "
                  "open on the same name. Each round connects for a fixed time (`--budget-ms`; at "
                  "least one connection) after a warm-up round of the same length.")
        self.line()
        ours = [t for t in present if t != JDK_UNIX] if JDK_UNIX in present else []
        header = [f"`{t}`" for t in present] + [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
        if base:
            header += [f"`{t}` vs its 0-socket level" for t in present]
        self.line("| Level | " + " | ".join(header) + " |")
        self.line("|---|" + "---|" * len(header))
        for level in ordered:
            n = int(level.split("-")[-1])
            title = (f"{n:,} unrelated sockets" if level.startswith("connect-crowd-")
                     else f"{n:,} idle connections on the same name")
            get = lambda t, b=level: self.figures.get((t, b, "native" if t in NATIVE else "array",
                                                       "rate"))
            cells = [cell(get(t)) for t in present]
            for t in ours:
                cells.append(self.ratio("speed-ratio", t, JDK_UNIX, level,
                                        "native" if t in NATIVE else "array", "rate",
                                        paired(get(t), get(JDK_UNIX))))
            if base:
                for t in present:
                    if level == base:
                        cells.append("")
                        continue
                    cells.append(self.ratio("speed-ratio", t, f"{t} at {base}", level,
                                            "native" if t in NATIVE else "array", "rate",
                                            paired(get(t), get(t, base))))
            self.line(f"| {title} | " + " | ".join(cells) + " |")
        self.line()

    def virtual_threads(self):
        kinds = ["platform", "virtual"]
        benchmarks = {f"pingpong-64-{k}" for k in kinds}
        present = self.present(benchmarks, VT_TRANSPORTS)
        if not present:
            return
        self.line(f"## Round trip from a virtual thread ({self.run.get('jdk21') or 'JDK 21+'})")
        self.line()
        self.line("The 64-byte round trip with the client on a platform thread and on a virtual "
                  "thread, both in the same JVM one after the other (the order alternates by "
                  "round); the server is on platform threads. µs, lower is better; every ratio "
                  "is paired by round, above 1× faster (or, for CPU time, cheaper).")
        self.line()
        header = [f"`{t}`" for t in present]
        header += [f"`{t}` virtual vs platform" for t in present]
        ours = [t for t in present if t in OURS] if JDK_UNIX in present else []
        header += [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
        self.line("| Benchmark | Buffers | Thread | " + " | ".join(header) + " |")
        self.line("|---|---|---|" + "---|" * len(header))
        for metric in ["median", "p99", "cpu"]:
            for variant in VARIANTS:
                for kind in kinds:
                    bench = f"pingpong-64-{kind}"
                    get = lambda t, b=bench: self.figures.get((t, b, variant, metric))
                    cells = [cell(get(t)) for t in present]
                    for t in present:
                        if kind == "virtual":
                            cells.append(self.ratio(
                                "speed-ratio", t, f"{t} on a platform thread", bench, variant,
                                metric, paired(get(t), get(t, "pingpong-64-platform"))))
                        else:
                            cells.append("")
                    for t in ours:
                        cells.append(self.ratio("speed-ratio", t, JDK_UNIX, bench, variant,
                                                metric, paired(get(t), get(JDK_UNIX))))
                    title = ("CPU time per 64-byte round trip, both processes" if metric == "cpu"
                             else f"64-byte round trip, {metric}")
                    self.line(f"| {title} | {variant} | {kind} | " + " | ".join(cells) + " |")
        self.line()

    def many_clients(self):
        bursts = sorted({int(b.split("-")[-1]) for (t, b, v, m) in self.figures
                         if b.startswith("burst-")})
        crowds = sorted({b for (t, b, v, m) in self.figures if b.startswith("crowd-")})
        if not bursts and not crowds:
            return
        present = self.present({f"burst-{n}" for n in bursts} | set(crowds), MANY_TRANSPORTS)
        ours = [t for t in present if t in OURS] if JDK_UNIX in present else []
        self.line(f"## One server, many clients at once ({self.run.get('jdk21') or 'JDK 21+'})")
        self.line()
        self.line("One JVM per transport and round: the server accepts on a platform thread, "
                  "writes one byte to each connection and closes it; each client opens, reads "
                  "its byte and closes. Burst: N platform threads open once at the same moment "
                  "(clients connected, clients that found every instance busy, and ms until "
                  "every connected client was served). Crowds: N virtual threads that retry a "
                  "plain open 1 ms after each busy failure, or use the waiting open; ms until "
                  "all were served. The JDK's channel has no waiting connect: a connect from a "
                  "platform thread waits for room in its listen backlog of 128, one from a "
                  "virtual thread fails with EAGAIN while it is full, and both of its crowds "
                  "retry that 1 ms later, so they are the same program. "
                  "Lower time is better; every ratio is paired by round, above 1× faster.")
        self.line()
        header = [f"`{t}`" for t in present] + [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
        self.line("| Clients | Figure | " + " | ".join(header) + " |")
        self.line("|---|---|" + "---|" * len(header))
        rows = []
        for n in bursts:
            for metric, label in [("connected", "connected"), ("busy", "busy (231)"),
                                  ("time", "ms to serve all")]:
                rows.append((f"burst of {n:,}", f"burst-{n}", metric, label))
        for bench in crowds:
            kind, n = bench.rsplit("-", 1)
            title = ("retrying plain opens every 1 ms" if kind == "crowd-retry"
                     else "using the waiting open")
            rows.append((f"{int(n):,} virtual threads {title}", bench, "time", "ms to serve all"))
        for title, bench, metric, label in rows:
            get = lambda t: self.figures.get((t, bench, "array", metric))
            cells = [cell(get(t)) for t in present]
            for t in ours:
                cells.append(self.ratio("speed-ratio", t, JDK_UNIX, bench, "array", metric,
                                        paired(get(t), get(JDK_UNIX)))
                             if metric == "time" else "")
            self.line(f"| {title} | {label} | " + " | ".join(cells) + " |")
        self.line()

    def many_connections(self):
        idle = sorted({int(b.split("-")[-1]) for (t, b, v, m) in self.figures
                       if b.startswith("idle-")})
        echoes = sorted({b for (t, b, v, m) in self.figures if b.startswith("echo-")})
        if not idle and not echoes:
            return
        jdk21 = self.run.get('jdk21') or 'JDK 21+'
        if idle:
            present = self.present({f"idle-{n}" for n in idle}, VT_TRANSPORTS)
            ours = [t for t in present if t in OURS] if JDK_UNIX in present else []
            self.line(f"## Idle connections, each read by a virtual thread ({jdk21})")
            self.line()
            self.line("A server JVM accepts N connections of a second JVM, which sends nothing, "
                      "and reads each on a virtual thread of its own. Once every reader waits, "
                      "the server's threads (the kernel's count), resident memory and open "
                      "descriptors are set against the same figures before the first accept, each "
                      "after a collection. Lower is better; the ratios are paired by round, above 1× "
                      "costs more than the JDK's channel.")
            self.line()
            header = [f"`{t}`" for t in present] + [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
            self.line("| Connections | Figure | " + " | ".join(header) + " |")
            self.line("|---|---|" + "---|" * len(header))
            for n in idle:
                bench = f"idle-{n}"
                for metric, label in [("threads-added", "threads added"),
                                      ("resident-per-connection", "resident bytes per connection"),
                                      ("descriptors-per-connection",
                                       "open descriptors per connection")]:
                    get = lambda t, m=metric: self.figures.get((t, bench, "array", m))
                    cells = [cell(get(t)) for t in present]
                    for t in ours:
                        cells.append(self.ratio("cost-ratio", t, JDK_UNIX, bench, "array", metric,
                                                paired(get(t), get(JDK_UNIX), cost=True)))
                    self.line(f"| {n:,} | {label} | " + " | ".join(cells) + " |")
            self.line()
        if echoes:
            present = self.present(set(echoes), ECHO_TRANSPORTS)
            ours = [t for t in present if t in OURS] if JDK_UNIX in present else []
            self.line(f"## 64-byte echo, many clients at once ({jdk21})")
            self.line()
            self.line("One JVM: N clients at once each make a series of 64-byte round trips with a "
                      "server that echoes every connection: on a virtual thread per connection on "
                      "both sides, or (`quenbry-async-*`) by completion handlers of "
                      "`AsynchronousNamedPipe` on both sides, no thread per connection; the "
                      f"floor, `{FLOOR}`, is the same echo in C over AF_UNIX stream sockets and "
                      "epoll, a client thread and a server thread in one process. Round "
                      "trips per second over all clients, higher is better; the ratios are paired "
                      "by round, above 1× faster.")
            self.line()
            asyncs = [(a, v) for a, v in ASYNC_PAIRS if a in present and v in present]
            floored = [t for t in present if t != FLOOR] if FLOOR in present else []
            header = ([f"`{t}`" for t in present] + [f"`{t}` vs `{JDK_UNIX}`" for t in ours]
                      + [f"`{a}` vs `{v}`" for a, v in asyncs]
                      + [f"`{t}` vs `{FLOOR}`" for t in floored])
            self.line("| Clients | " + " | ".join(header) + " |")
            self.line("|---|" + "---|" * len(header))
            for bench in echoes:
                get = lambda t: self.figures.get((t, bench, "array", "rate"))
                cells = [cell(get(t)) for t in present]
                for t in ours:
                    cells.append(self.ratio("speed-ratio", t, JDK_UNIX, bench, "array", "rate",
                                            paired(get(t), get(JDK_UNIX))))
                for a, v in asyncs:
                    cells.append(self.ratio("speed-ratio", a, v, bench, "array", "rate",
                                            paired(get(a), get(v))))
                for t in floored:
                    cells.append(self.ratio("speed-ratio", t, FLOOR, bench, "array", "rate",
                                            paired(get(t), get(FLOOR))))
                self.line(f"| {int(bench.split('-')[-1]):,} | " + " | ".join(cells) + " |")
            self.line()

    def micro(self):
        micro = [(k, f) for k, f in self.figures.items() if k[0] in ("foundation", "jni")]
        self.line("## Foundation and JNI frame (time per operation, ns, lower is better)")
        self.line()
        if not micro:
            self.line("Not measured in this run.")
            self.line()
            return
        self.line("Ratios and differences pair the repetitions of the two benchmarks by their "
                  "index (the JNI rows: by round, the three of a round run one after another, "
                  "in the other order every other round); each shows the median over the pairs "
                  "and the lowest and highest.")
        self.line()
        self.line("| Benchmark | ns per operation | Against its reference (same run) |")
        self.line("|---|---|---|")
        by_name = {k[1]: f for k, f in micro}
        for (_, name, _, _), figure in micro:
            note = ""
            base = next((b for a, b in MICRO_PAIRS if name.startswith(a)), None)
            if base is not None and base in by_name:
                cost = paired(figure, by_name[base], cost=True)
                if cost is not None:
                    self.ratios.append(("cost-ratio", name, base, name, "native", "time", cost))
                    gaps = sorted(v - by_name[base].by_round[r]
                                  for r, v in figure.by_round.items() if r in by_name[base].by_round)
                    note = (f"{ratio_cell(cost)} the time of `{base}`; paired difference "
                            f"{statistics.median(gaps):+.1f} ns ({gaps[0]:+.1f} to {gaps[-1]:+.1f})")
            if name.startswith("UTF8Encode/") and figure.median:
                size = int(name.split("/")[1])
                note = f"{size / figure.median * 1e9 / 2**20:,.0f} MiB/s of input"
            title = MICRO_TITLES.get(name, "")
            self.line(f"| `{name}`: {title} | {cell(figure)} | {note} |")
        self.line()

    def placements(self):
        placements = self.run.get("placements") or []
        if placements:
            self.line("CPUs of each round: " + "; ".join(placements) + ".")
            self.line()

    def write(self, md_path, csv_path):
        self.header()
        self.pipes()
        self.idle()
        self.counts()
        self.scale()
        self.virtual_threads()
        self.many_clients()
        self.many_connections()
        self.micro()
        self.placements()
        with open(md_path, "w", encoding="utf-8") as out:
            out.write("\n".join(self.md))
        with open(csv_path, "w", encoding="utf-8", newline="") as out:
            writer = csv.writer(out)
            writer.writerow(["kind", "transport", "benchmark", "variant", "metric", "unit",
                             "rounds", "median", "min", "max", "spread_pct", "reference"])
            for (transport, benchmark, variant, metric), f in self.figures.items():
                writer.writerow(["figure", transport, benchmark, variant, metric, f.unit,
                                 len(f.values), f"{f.median:.6g}", f"{f.low:.6g}",
                                 f"{f.high:.6g}", f"{f.spread:.1f}", ""])
            for kind, subject, reference, benchmark, variant, metric, r in self.ratios:
                writer.writerow([kind, subject, benchmark, variant, metric, "x", len(r.values),
                                 f"{r.median:.4g}", f"{r.low:.4g}", f"{r.high:.4g}", "",
                                 reference])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--raw", required=True)
    parser.add_argument("--google-benchmark", required=True)
    parser.add_argument("--run", required=True, help="JSON with the machine and the options")
    parser.add_argument("--md", required=True)
    parser.add_argument("--csv", required=True)
    args = parser.parse_args()
    figures = read_raw(args.raw)
    read_google_benchmark(args.google_benchmark, figures)
    with open(args.run, encoding="utf-8") as source:
        run = json.load(source)
    Report(figures, run).write(args.md, args.csv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
