#!/usr/bin/env python3
"""Runs the benchmark executables with JSON output and prints one table: every figure with
its floor, measured in the same run, and the ratio of the medians of the rounds."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(run):
    return run["real_time"] * UNIT_SECONDS[run.get("time_unit", "ns")]


def per_report_us(run):
    return 1e6 / run["items_per_second"]


def micros(run):
    return seconds(run) * 1e6


def millis(run):
    return seconds(run) * 1e3


def rate(run):
    return run["items_per_second"]


def bytes_per_report(run):
    return run["bytes_per_report"]


# figure prefix, description, unit, metric, target (kind, bound): "ratio<=" bounds the
# ratio, "ratio>=" bounds it from below, "value<=" bounds the absolute value, None: reported
# only.
FIGURES = [
    ("dataReport", "dataReport(record, false), host thread", "us/report", per_report_us,
     ("ratio<=", 1.15)),
    ("coreFuncFlag", "coreFuncFlag(record, true), host thread", "us/report", per_report_us,
     ("ratio<=", 1.3)),
    ("reportSpecial", "reportSpecial(map of 8 keys), host thread", "us/report", per_report_us,
     ("ratio<=", 1.3)),
    ("ga4Query/typical", "GA4 query, typical record", "us", micros, ("ratio<=", 1.3)),
    ("ga4Query/heavy", "GA4 query, heavy record", "us", micros, ("ratio<=", 1.3)),
    ("reportJson/typical", "JSON document, typical record", "us", micros, ("ratio<=", 1.3)),
    ("reportJson/heavy", "JSON document, heavy record", "us", micros, ("ratio<=", 1.3)),
    ("throughput", "End to end, a full queue of 10,000 reports", "reports/s", rate, ("ratio>=", 0.8)),
    ("memory", "Peak memory per queued report, workers held", "B/report", bytes_per_report,
     ("value<=", 1024)),
    ("sync/direct", "dataReport(record, true), steady, delivered directly", "us", micros, None),
    ("sync/queued", "dataReport(record, true), steady, network down: queued", "us", micros,
     None),
    ("firstcall", "dataReport(record, true), first call of the process", "ms", millis, None),
    ("init", "init(), idle workers", "ms", millis, None),
    ("teardown", "Plugin destruction, idle workers", "ms", millis, ("value<=", 10.0)),
    ("outbox/store", "Send that stores its outbox entry, worker thread", "us", micros,
     ("ratio<=", 1.5)),
    ("outbox/delivery", "Delivery over HTTP, loopback keep-alive server", "reports/s", rate,
     ("ratio>=", 0.7)),
    ("outbox/teardown", "Plugin teardown, 1,000 queued reports, server down", "ms", millis,
     None),
    ("collector/ingest", "Collector ingest over HTTP, 4 clients, synchronous FULL", "reports/s",
     rate, ("ratio>=", 0.5)),
    ("collector/ingest-normal", "Collector ingest over HTTP, 4 clients, synchronous NORMAL",
     "reports/s", rate, None),
] + [("collector/api/" + name, "Collector answer over 1,000,000 events: " + name, "ms", millis,
      None)
     for name in ("overview", "versions", "actions", "core-functions", "steps", "retention",
                  "products", "health")]

# Counters shown below the table: figure prefix, counter, description.
NOTES = [
    ("outbox/teardown", "stored",
     "requests in the outbox after each teardown (3 a report), journal floor: 0"),
    ("collector/ingest", "rows_per_commit", "reports per transaction of the collector's writer"),
    ("collector/ingest-normal", "rows_per_commit",
     "reports per transaction of the collector's writer, synchronous NORMAL"),
]


def run_benchmark(executable, arguments, log):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    command = [executable, "--benchmark_out=" + path, "--benchmark_out_format=json"]
    command += arguments
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        with open(path) as f:
            data = json.load(f)
    finally:
        os.unlink(path)
    if result.returncode != 0:
        raise SystemExit("%s failed (exit %d), see the log" % (executable, result.returncode))
    return data


def collect(data, runs):
    for run in data["benchmarks"]:
        if run.get("error_occurred"):
            raise SystemExit("%s: %s" % (run["name"], run.get("error_message")))
        parts = run["run_name"].split("/")
        role_at = next((i for i, part in enumerate(parts)
                        if part in ("floor", "subject", "paired")), None)
        if role_at is None or parts[0] == "warmup":
            continue
        figure = "/".join(parts[:role_at])
        role = parts[role_at]
        round_index = None
        for part in parts[role_at + 1:]:
            if part.startswith("round:"):
                round_index = int(part.split(":")[1])
        runs.setdefault(figure, {"floor": [], "subject": [], "paired": []})[role].append(
            (round_index, run))


def format_value(value, unit):
    if unit == "reports/s":
        return "{:,.0f} reports/s".format(value)
    if unit == "B/report":
        return "{:,.0f} B/report".format(value)
    if value >= 100:
        return "{:,.0f} {}".format(value, unit)
    if value >= 10:
        return "{:.1f} {}".format(value, unit)
    return "{:.3g} {}".format(value, unit)


def table(runs):
    header = ["Figure", "Value", "Floor", "Ratio", "Spread", "Target", "Meets"]
    rows = []
    for prefix, description, unit, metric, target in FIGURES:
        if prefix not in runs:
            continue
        paired = runs[prefix]["paired"]
        if paired:
            # Floor and subject interleaved batch by batch within each round.
            floor = statistics.median(run["floor_us"] for _, run in paired)
            value = statistics.median(run["subject_us"] for _, run in paired)
            pairs = [run["ratio"] for _, run in paired]
            ratio = statistics.median(pairs)
        else:
            floors = runs[prefix]["floor"]
            subjects = runs[prefix]["subject"]
            floor = statistics.median(metric(run) for _, run in floors)
            value = statistics.median(metric(run) for _, run in subjects)
            ratio = value / floor if floor else float("nan")
            # The ratio of each round's pair shows how far one round can be from the median.
            floor_by_round = {r: metric(run) for r, run in floors}
            pairs = [metric(run) / floor_by_round[r] for r, run in subjects
                     if r in floor_by_round]
        spread = "%.2f-%.2f" % (min(pairs), max(pairs)) if len(pairs) > 1 else ""
        if target is None:
            goal, meets = "-", "n/a"
        else:
            kind, bound = target
            if kind == "ratio<=":
                goal, ok = "ratio <= %g" % bound, ratio <= bound
            elif kind == "ratio>=":
                goal, ok = "ratio >= %g" % bound, ratio >= bound
            else:
                goal, ok = "<= %s" % format_value(bound, unit), value <= bound
            meets = "yes" if ok else "NO"
        rows.append([description, format_value(value, unit), format_value(floor, unit),
                     "%.2f" % ratio, spread, goal, meets])
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    lines = ["| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |"
             for row in [header] + rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for prefix, counter, description in NOTES:
        subjects = runs.get(prefix, {}).get("subject", [])
        values = [run[counter] for _, run in subjects if counter in run]
        if values:
            lines.append("")
            lines.append("%s: %s %s" % (prefix, "{:,.0f}".format(statistics.median(values)),
                                        description))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--rounds", type=int, default=7,
                        help="rounds of every floor and subject pair")
    parser.add_argument("--process-rounds", type=int, default=5,
                        help="fresh processes per side for the memory and first-call figures")
    parser.add_argument("--log", help="where the benchmarks' own output goes")
    parser.add_argument("--only", action="append", metavar="EXECUTABLE",
                        help="run only this benchmark executable (repeatable), e.g. bench_outbox")
    args = parser.parse_args()

    bench = os.path.join(args.build, "bench")
    log_path = args.log or os.path.join(bench, "bench.log")
    runs = {}
    started = time.monotonic()
    with open(log_path, "w") as log:
        for name, rounds in (("bench_hostthread", args.rounds), ("bench_payload", args.rounds),
                             ("bench_throughput", args.rounds + 2),
                             ("bench_lifecycle", args.rounds), ("bench_outbox", args.rounds),
                             ("bench_collector", args.rounds)):
            if args.only and name not in args.only:
                continue
            print("running %s ..." % name, file=sys.stderr, flush=True)
            collect(run_benchmark(os.path.join(bench, name), ["--rounds=%d" % rounds], log),
                    runs)
        # One measurement per process: freed memory and loaded configuration would carry over.
        for name, figure in (("bench_memory", "memory"), ("bench_firstcall", "firstcall")):
            if args.only and name not in args.only:
                continue
            print("running %s ..." % name, file=sys.stderr, flush=True)
            for round_index in range(args.process_rounds):
                order = ("floor", "subject") if round_index % 2 == 0 else ("subject", "floor")
                for role in order:
                    data = run_benchmark(os.path.join(bench, name),
                                         ["--benchmark_filter=^%s/%s/" % (figure, role)], log)
                    for run in data["benchmarks"]:
                        run["run_name"] = "%s/%s/round:%d" % (figure, role, round_index)
                    collect(data, runs)
    result = table(runs)
    print(result)
    print("(%d rounds per pair, %d for the throughput, %d processes per side for memory and "
          "first call; %.0f s)" % (args.rounds, args.rounds + 2, args.process_rounds,
                                   time.monotonic() - started))
    with open(os.path.join(bench, "results.md"), "w") as f:
        f.write(result + "\n")


if __name__ == "__main__":
    main()
