#!/usr/bin/env python3
"""Turns the raw lines of one benchmark run into bench/results/latest.md and latest.csv.

Input: the raw file, one figure per line "R,transport,benchmark,variant,metric,unit,round,value"
(the C floor, the Java transports and the JNI benchmark print these), the JSON of Google Benchmark
(one entry per repetition), and a small JSON with the machine and the options of the run.
Every figure is reduced to its median over the rounds and its spread (lowest to highest, and that
range as a share of the median); every comparison is a ratio of two medians of this same run.
"""

import argparse
import csv
import json
import statistics
import sys
from collections import OrderedDict

FLOOR = "c-af-unix"
JDK_UNIX = "jdk-unix-channel"
NATIVE = [FLOOR, "esk-native-stream", "esk-native-message"]
TRANSPORTS = NATIVE + [JDK_UNIX, "jdk-tcp-loopback", "quenbry-stream", "quenbry-message"]
OURS = ["quenbry-message", "quenbry-stream"]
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
    def __init__(self, unit, values):
        self.unit = unit
        self.values = sorted(values)
        self.median = statistics.median(self.values)
        self.low = self.values[0]
        self.high = self.values[-1]
        self.spread = (self.high - self.low) / self.median * 100 if self.median else 0.0

    def lower_is_better(self):
        return self.unit in ("us", "ns", "B")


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


def speed(figure, reference):
    """How fast a figure is relative to a reference: above 1 faster, below 1 slower."""
    if figure is None or reference is None or figure.median == 0 or reference.median == 0:
        return None
    if figure.lower_is_better():
        return reference.median / figure.median
    return figure.median / reference.median


def ratio_cell(value):
    return "n/a" if value is None else f"{value:.2f}×"


def read_raw(path):
    samples = OrderedDict()
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            parts = line.strip().split(",")
            if len(parts) != 8 or parts[0] != "R":
                continue
            _, transport, benchmark, variant, metric, unit, _, value = parts
            key = (transport, benchmark, variant, metric)
            samples.setdefault(key, (unit, []))[1].append(float(value))
    return {key: Figure(unit, values) for key, (unit, values) in samples.items()}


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
        per_name.setdefault(name, []).append(run["cpu_time"] * scale[run.get("time_unit", "ns")])
    for name, values in per_name.items():
        figures[("foundation", name, "native", "time")] = Figure("ns", values)


def pipe_figure(figures, transport, benchmark, variant, metric):
    # The C++ rows have one way of holding their bytes; it stands against both Java variants.
    if transport in NATIVE:
        variant = "native"
    return figures.get((transport, benchmark, variant, metric))


def write_reports(figures, run, md_path, csv_path):
    present = [t for t in TRANSPORTS if any(k[0] == t for k in figures)]
    missing = [t for t in TRANSPORTS if t not in present]
    md = []
    md.append("# Benchmark results")
    md.append("")
    md.append(f"Run of {run['date']} with `{run['command']}`.")
    md.append("")
    md.append("| Machine | |")
    md.append("|---|---|")
    md.append(f"| Cores | {run['cores']} |")
    md.append(f"| CPU | {run['cpu']} |")
    md.append(f"| Kernel | {run['kernel']} |")
    md.append(f"| Load average before the run (1, 5, 15 min) | {run.get('load', '?')} |")
    md.append(f"| JDK | {run['jdk']} |")
    md.append(f"| C/C++ compiler | {run['compiler']} |")
    md.append(f"| Options | {run['options']} |")
    md.append("")
    md.append("Each cell: the median over the measured rounds, then (lowest–highest, ± half that range "
              "as a share of the median). Round trips in µs (lower is better); transfers in MiB/s "
              "and connections per second (higher is better). Every ratio is a ratio of two medians "
              "of this run: above 1× faster than the reference, below 1× slower. Java rows ran after "
              "warm-up rounds that are not counted; every pipe row is two processes (two JVMs for "
              "Java).")
    md.append("")
    if missing:
        md.append("Not measured in this run: " + ", ".join(f"`{t}`" for t in missing) + ".")
        md.append("")

    md.append("## Pipes")
    md.append("")
    md.append("| Benchmark | Buffers | " + " | ".join(f"`{t}`" for t in present) + " |")
    md.append("|---|---|" + "---|" * len(present))
    emitted_for = None
    for benchmark, metric, title in PIPE_ROWS:
        title = title.format(size=run.get("size_mib", "?"))
        unit = next((f.unit for k, f in figures.items() if k[1] == benchmark and k[3] == metric), "")
        for variant in VARIANTS:
            cells = [cell(pipe_figure(figures, t, benchmark, variant, metric)) for t in present]
            java_cells = [c for t, c in zip(present, cells) if t not in NATIVE]
            if java_cells and all(c == "n/a" for c in java_cells):
                continue
            if emitted_for == benchmark + metric:
                # One C++ figure stands against both ways of holding the bytes.
                for t in NATIVE:
                    if t in present and pipe_figure(figures, t, benchmark, variant, metric):
                        cells[present.index(t)] = "↑ same"
            emitted_for = benchmark + metric
            shown = {"us": "µs", "B": "bytes"}.get(unit, unit)
            md.append(f"| {title} ({shown}) | {variant} | " + " | ".join(cells) + " |")
    md.append("")

    others = [t for t in present if t != FLOOR]
    md.append("## Ratios (speed against the C floor and against the JDK's Unix-domain channel)")
    md.append("")
    header = []
    for t in others:
        header.append(f"`{t}` vs floor")
    for t in [t for t in present if t in OURS]:
        header.append(f"`{t}` vs `{JDK_UNIX}`")
    md.append("| Benchmark | Buffers | " + " | ".join(header) + " |")
    md.append("|---|---|" + "---|" * len(header))
    ratio_rows = []
    emitted_for = None
    for benchmark, metric, title in PIPE_ROWS:
        if metric == "alloc":
            continue
        title = title.format(size=run.get("size_mib", "?"))
        for variant in VARIANTS:
            java = [t for t in present if t not in NATIVE]
            if java and all(pipe_figure(figures, t, benchmark, variant, metric) is None
                            for t in java):
                continue
            repeated = emitted_for == benchmark + metric
            emitted_for = benchmark + metric
            cells = []
            for t in others:
                if repeated and t in NATIVE:
                    cells.append("↑ same")
                    continue
                value = speed(pipe_figure(figures, t, benchmark, variant, metric),
                              pipe_figure(figures, FLOOR, benchmark, variant, metric))
                cells.append(ratio_cell(value))
                ratio_rows.append((t, FLOOR, benchmark, variant, metric, value))
            for t in [t for t in present if t in OURS]:
                value = speed(pipe_figure(figures, t, benchmark, variant, metric),
                              pipe_figure(figures, JDK_UNIX, benchmark, variant, metric))
                cells.append(ratio_cell(value))
                ratio_rows.append((t, JDK_UNIX, benchmark, variant, metric, value))
            md.append(f"| {title} | {variant} | " + " | ".join(cells) + " |")
    md.append("")

    micro = [(k, f) for k, f in figures.items() if k[0] == "foundation"]
    micro += [(k, f) for k, f in figures.items() if k[0] == "jni"]
    md.append("## Foundation and JNI frame (time per operation, ns, lower is better)")
    md.append("")
    if micro:
        md.append("| Benchmark | ns per operation | Against its reference (same run) |")
        md.append("|---|---|---|")
        by_name = {k[1]: f for k, f in micro}
        for (_, name, _, _), figure in micro:
            note = ""
            base = next((b for a, b in MICRO_PAIRS if name.startswith(a)), None)
            if base is not None and base in by_name and by_name[base].median:
                cost = figure.median / by_name[base].median
                extra = figure.median - by_name[base].median
                note = f"{cost:.2f}× the time of `{base}` ({extra:+.1f} ns)"
                ratio_rows.append((name, base, name, "native", "time", 1 / cost if cost else None))
            if name.startswith("UTF8Encode/") and figure.median:
                size = int(name.split("/")[1])
                note = f"{size / figure.median * 1e9 / 2**20:,.0f} MiB/s of input"
            title = MICRO_TITLES.get(name, "")
            md.append(f"| `{name}`: {title} | {cell(figure)} | {note} |")
    else:
        md.append("Not measured in this run.")
    md.append("")

    with open(md_path, "w", encoding="utf-8") as out:
        out.write("\n".join(md))

    with open(csv_path, "w", encoding="utf-8", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["kind", "transport", "benchmark", "variant", "metric", "unit", "rounds",
                         "median", "min", "max", "spread_pct", "reference"])
        for (transport, benchmark, variant, metric), f in figures.items():
            writer.writerow(["figure", transport, benchmark, variant, metric, f.unit, len(f.values),
                             f"{f.median:.6g}", f"{f.low:.6g}", f"{f.high:.6g}", f"{f.spread:.1f}", ""])
        for subject, reference, benchmark, variant, metric, value in ratio_rows:
            if value is None:
                continue
            writer.writerow(["speed-ratio", subject, benchmark, variant, metric, "x", "",
                             f"{value:.4g}", "", "", "", reference])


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
    write_reports(figures, run, args.md, args.csv)
    return 0


if __name__ == "__main__":
    sys.exit(main())
