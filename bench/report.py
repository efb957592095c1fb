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


def cpu_per_report_us(run):
    return run["cpu_us_per_report"]


def counter(name):
    return lambda run: run[name]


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
    ("outbox/teardown", "Plugin teardown, 1,000 queued reports, server down", "ms", millis,
     None),
    # 5 % of a delivered report's CPU (626 us in the last delivery figure).
    ("sent/note", "A delivery noted in the record of what was sent, sender thread", "us", micros,
     ("value<=", 30.0)),
    ("delivery", "Delivery, process CPU per report (GA4 over MP, report over HTTP)",
     "us/report", cpu_per_report_us, ("ratio<=", 2.0)),
    ("delivery", "Delivery, reports a second end to end (same setup)", "reports/s", rate,
     ("ratio>=", 0.7)),
    ("syncreport", "dataReport(record, true), first of the process / a later one", "ms",
     millis, ("ratio<=", 2.0)),
    ("collector/ingest", "Collector ingest over HTTP, 4 clients, synchronous FULL", "reports/s",
     rate, ("ratio>=", 0.5)),
    ("collector/ingest-normal", "Collector ingest over HTTP, 4 clients, synchronous NORMAL",
     "reports/s", rate, None),
] + [("collector/api/" + name, "Collector answer over 1,000,000 events: " + name, "ms", millis,
      None)
     for name in ("overview", "versions", "actions", "core-functions", "steps", "retention",
                  "products", "health")] + [
    ("clickhouse/ingest", "Ingest through 2 collectors into 2 ClickHouse shards, floor: bare "
     "batched JSONEachRow insert", "reports/s", rate, None),
] + [("clickhouse/api10m/" + name, "ClickHouse answer over 10,000,000 events, floor: SQLite "
      "over 1,000,000: " + name, "ms", millis, ("ratio<=", 1.0))
     for name in ("overview", "versions", "retention")] + [
    ("clickhouse/growth/" + name, "ClickHouse answer over 10,000,000 events, floor: over "
     "1,000,000: " + name, "ms", millis, ("ratio<=", 10.0))
     for name in ("overview", "versions", "retention")]

# Figures of one run each ("<prefix>/single"): prefix, description, unit, value, floor (None:
# there is none), target. "value<=" bounds the value itself.
SINGLES = [
    ("idle", "Idle 30 s: Kiv's wake-ups/s, URL set, nothing reported yet", "/s",
     counter("fresh_wakeups_per_s"), None, ("value<=", 0.2)),
    ("idle", "Idle 30 s: Kiv's wake-ups/s, URL set, every report delivered", "/s",
     counter("delivered_wakeups_per_s"), None, ("value<=", 0.2)),
    ("idle", "Idle 30 s: Kiv's wake-ups/s, server down, floor: backoff's tries/s", "/s",
     counter("down_wakeups_per_s"), counter("down_tries_per_s"), ("ratio<=", 1.0)),
]

# The loopback server's ceiling against the highest request rate any delivery round had.
CEILING = ("sink/ceiling", "delivery",
           "Loopback server's ceiling, 8 connections / highest rate against it", "requests/s",
           ("ratio>=", 3.0))

# Counters shown below the table: figure prefix, counter, description.
NOTES = [
    ("outbox/teardown", "stored",
     "requests in the outbox after each teardown (3 a report), journal floor: 0"),
    ("collector/ingest", "rows_per_commit", "reports per transaction of the collector's writer"),
    ("collector/ingest-normal", "rows_per_commit",
     "reports per transaction of the collector's writer, synchronous NORMAL"),
    ("delivery", "events_per_mp_request", "GA4 events per Measurement Protocol request"),
    ("delivery", "report_bytes_per_request", "bytes per report request (head and body)"),
    ("delivery", "requests_per_second", "requests a second at the loopback server"),
    ("delivery", "cpu_cores", "CPU cores busy during the delivery (process CPU / wall time)"),
    ("delivery", "stored_per_report",
     "outbox entries stored per report (2: none posted at once for a busy outbox)"),
    ("syncreport", "direct", "1: the synchronous report went directly (adapter up, online)"),
]

# Counters of the single runs shown below the table, one line per case: prefix, line, counters
# with their labels.
SINGLE_NOTES = [
    ("idle", "idle, %s: wake-ups/s by thread: " % case,
     [("%s_sender_per_s" % case, "sender"), ("%s_dealers_per_s" % case, "dealers"),
      ("%s_host_per_s" % case, "host"), ("%s_other_per_s" % case, "other threads"),
      ("%s_kiv_threads" % case, "Kiv's threads seen")]
     + ([("down_tries", "tries in the window")] if case == "down" else []))
    for case in ("fresh", "delivered", "down")
]


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, nproc %d" % (model, os.cpu_count() or 0)


LOADS = []


def note_load():
    LOADS.append(os.getloadavg()[0])


def run_benchmark(executable, arguments, log):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    command = [executable, "--benchmark_out=" + path, "--benchmark_out_format=json"]
    command += arguments
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    log.write("$ " + " ".join(command) + "\n")
    log.flush()
    note_load()
    result = subprocess.run(command, stdout=log, stderr=subprocess.STDOUT, env=env)
    note_load()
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
                        if part in ("floor", "subject", "paired", "single")), None)
        if role_at is None or parts[0] == "warmup":
            continue
        figure = "/".join(parts[:role_at])
        role = parts[role_at]
        round_index = None
        for part in parts[role_at + 1:]:
            if part.startswith("round:"):
                round_index = int(part.split(":")[1])
        runs.setdefault(figure, {"floor": [], "subject": [], "paired": [], "single": []})[
            role].append((round_index, run))


def format_value(value, unit):
    if unit in ("reports/s", "requests/s"):
        return "{:,.0f} {}".format(value, unit)
    if unit == "/s":
        return "{:.2f}/s".format(value)
    if unit == "B/report":
        return "{:,.0f} B/report".format(value)
    if value >= 100:
        return "{:,.0f} {}".format(value, unit)
    if value >= 10:
        return "{:.1f} {}".format(value, unit)
    return "{:.3g} {}".format(value, unit)


def format_count(value):
    return "{:,.0f}".format(value) if abs(value) >= 1000 else "{:.3g}".format(value)


def judged(target, value, ratio, unit):
    if target is None:
        return "-", "n/a"
    kind, bound = target
    if kind == "ratio<=":
        return "ratio <= %g" % bound, "yes" if ratio <= bound else "NO"
    if kind == "ratio>=":
        return "ratio >= %g" % bound, "yes" if ratio >= bound else "NO"
    return "<= %s" % format_value(bound, unit), "yes" if value <= bound else "NO"


def single_rows(runs):
    rows = []
    for prefix, description, unit, metric, floor_metric, target in SINGLES:
        singles = runs.get(prefix, {}).get("single", [])
        if not singles:
            continue
        value = statistics.median(metric(run) for _, run in singles)
        floor = statistics.median(floor_metric(run) for _, run in singles) \
            if floor_metric else None
        ratio = value / floor if floor else float("nan")
        goal, meets = judged(target, value, ratio, unit)
        rows.append([description, format_value(value, unit),
                     format_value(floor, unit) if floor is not None else "-",
                     "%.2f" % ratio if floor else "-", "", goal, meets])
    prefix, measured, description, unit, target = CEILING
    ceilings = runs.get(prefix, {}).get("single", [])
    against = [run["requests_per_second"] for role in ("floor", "subject")
               for _, run in runs.get(measured, {}).get(role, [])]
    if ceilings and against:
        values = [run["requests_per_second"] for _, run in ceilings]
        value = statistics.median(values)
        highest = max(against)
        ratio = value / highest
        goal, meets = judged(target, value, ratio, unit)
        rows.append([description, format_value(value, unit), format_value(highest, unit),
                     "%.2f" % ratio, "%.2f-%.2f" % (min(values) / highest, max(values) / highest),
                     goal, meets])
    return rows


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
        goal, meets = judged(target, value, ratio, unit)
        rows.append([description, format_value(value, unit), format_value(floor, unit),
                     "%.2f" % ratio, spread, goal, meets])
    rows += single_rows(runs)
    widths = [max(len(row[i]) for row in [header] + rows) for i in range(len(header))]
    lines = ["| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |"
             for row in [header] + rows]
    lines.insert(1, "|" + "|".join("-" * (w + 2) for w in widths) + "|")
    lines.append("")
    for prefix, name, description in NOTES:
        sides = []
        for role in ("subject", "floor"):
            values = [run[name] for _, run in runs.get(prefix, {}).get(role, []) if name in run]
            if values:
                sides.append("%s %s" % (role, format_count(statistics.median(values))))
        if sides:
            lines.append("- %s: %s: %s" % (prefix, description, ", ".join(sides)))
    for prefix, line, names in SINGLE_NOTES:
        singles = runs.get(prefix, {}).get("single", [])
        parts = ["%s %s" % (label, format_count(statistics.median(run[name] for _, run in
                                                                 singles)))
                 for name, label in names if singles and all(name in run for _, run in singles)]
        if parts:
            lines.append("- " + line + ", ".join(parts))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--rounds", type=int, default=7,
                        help="rounds of every floor and subject pair")
    parser.add_argument("--process-rounds", type=int, default=5,
                        help="fresh processes per side for the memory and first-call figures")
    parser.add_argument("--delivery-rounds", type=int, default=3,
                        help="rounds of the delivery pair and of the server's ceiling")
    parser.add_argument("--log", help="where the benchmarks' own output goes")
    parser.add_argument("--only", action="append", metavar="EXECUTABLE",
                        help="run only this benchmark executable (repeatable), e.g. bench_outbox")
    args = parser.parse_args()

    bench = os.path.join(args.build, "bench")
    log_path = args.log or os.path.join(bench, "bench.log")
    runs = {}
    started = time.monotonic()
    with open(log_path, "w") as log:
        for name, arguments in (
                ("bench_hostthread", ["--rounds=%d" % args.rounds]),
                ("bench_payload", ["--rounds=%d" % args.rounds]),
                ("bench_throughput", ["--rounds=%d" % (args.rounds + 2)]),
                ("bench_lifecycle", ["--rounds=%d" % args.rounds]),
                ("bench_outbox", ["--rounds=%d" % args.rounds]),
                ("bench_sentrecord", ["--rounds=%d" % args.rounds]),
                ("bench_collector", ["--rounds=%d" % args.rounds]),
                ("bench_clickhouse", ["--rounds=%d" % max(3, args.rounds // 2)]),
                ("bench_delivery", ["--rounds=%d" % args.delivery_rounds,
                                    "--benchmark_filter=^(sink|delivery)/"]),
                # Three idle host processes at once, 30 s.
                ("bench_delivery", ["--benchmark_filter=^idle/"])):
            if args.only and name not in args.only:
                continue
            print("running %s %s ..." % (name, " ".join(arguments)), file=sys.stderr, flush=True)
            collect(run_benchmark(os.path.join(bench, name), arguments, log), runs)
        # One measurement per process: freed memory, loaded configuration and the transport's
        # first use would carry over.
        for name, figure in (("bench_memory", "memory"), ("bench_firstcall", "firstcall"),
                             ("bench_delivery", "syncreport")):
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
    result += "\n\nMachine: %s; load average (1 min) %.1f-%.1f during the run" % (
        machine(), min(LOADS), max(LOADS)) if LOADS else ""
    print(result)
    print("(%d rounds per pair, %d for the throughput, %d for the delivery, %d processes per "
          "side for memory and first calls; %.0f s)"
          % (args.rounds, args.rounds + 2, args.delivery_rounds, args.process_rounds,
             time.monotonic() - started))
    with open(os.path.join(bench, "results.md"), "w") as f:
        f.write(result + "\n")


if __name__ == "__main__":
    main()
