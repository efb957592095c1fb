#!/usr/bin/env python3
"""Where a benchmark's time goes, thread by thread, from a `perf record` of it: the CPU time of
the host thread, of the GA dealer's threads and of the own dealer's threads (each round makes
its own), and the share of it that falls into a few kinds of work, by the symbol each sample
hit. With --reports, the CPU time per report too.

    perf record -o perf.data build/bench/bench_throughput --rounds=3 \\
        --benchmark_filter=throughput/subject
    python3 bench/perf_threads.py perf.data --reports 300000
"""

import argparse

import collections
import re
import subprocess

# First match wins.
KINDS = [
    ("locks: malloc arena, mutexes, futex",
     r"lll_lock|futex|pthread_mutex|QMutex|QBasicMutex|QReadWriteLock|g_mutex"),
    ("allocation: malloc, free, realloc",
     r"malloc|free|realloc|_int_|unlink_chunk|tcache|QArrayData::|qCalculate|operator new|"
     r"operator delete"),
    ("JSON: QJsonObject, QCborValue, toJson, number formatting",
     r"QJson|QCbor|double_conversion|Dtoa|DocumentBuilder|getReportData"),
    ("strings: QString, QByteArray, UTF-8, memcpy",
     r"QByteArray|QString|QUtf8|fromLatin1|toUtf8|QChar|isAscii|ucstr|QtPrivate::|memmove|memcpy|"
     r"memcmp|memset|strlen|QList<QString>|labelParams|ga3Event|ga4Query|labelsJoined"),
    ("queued calls and event loop: invokeMethod, postEvent, sendPostedEvents, glib",
     r"sendPostedEvents|postEvent|QMetaCallEvent|QMetaMethod|QMetaObject|QMetaType|invokeMethod|"
     r"notify|QObject::|qt_static_metacall|qt_metacall|qt_metacast|metaObject|QEvent|QThread|"
     r"QEventDispatcher|QEventLoop|g_main|g_source|g_poll|g_wakeup|poll|QCoreApplication"),
    ("plugin: record copies, completion, dealers",
     r"KivBag|Kivdealer|KivPlugin|KivRecords|KivTessarine|KivGoogle|postReport|complete|deliver"),
    ("kernel: eventfd writes, wake-ups, poll, page faults",
     r"libc_write|^syscall$|^read$|asynccancel|nanosleep"),
    ("benchmark loop (the record copy of a by-value call is made here)", r"\(anonymous namespace\)::"),
]


def kind_of(symbol, dso):
    for name, pattern in KINDS:
        if re.search(pattern, symbol):
            return name
    if dso.startswith("[kernel"):
        return "kernel: eventfd writes, wake-ups, poll, page faults"
    if "libQt5Core" in dso:
        return "Qt internals without a symbol (static functions)"
    if "Ambervane" in dso:
        return "transport"
    return "other"


def role_of(tid, pid, symbols):
    if tid == pid:
        return "host thread"
    own = sum(n for s, n in symbols.items() if re.search(r"Tessarine|DocumentBuilder|QJson", s))
    ga = sum(n for s, n in symbols.items() if re.search(r"GoogleDealer|labelParams|ga4Query", s))
    if own or ga:
        return "own dealer's thread (JSON)" if own > ga else "GA dealer's thread"
    return "other threads"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", help="the perf.data file")
    parser.add_argument("--reports", type=int, help="reports the recorded run made")
    args = parser.parse_args()
    out = subprocess.run(["perf", "script", "-i", args.data, "-G", "-F", "pid,tid,ip,sym,dso"],
                         capture_output=True, text=True, check=True).stdout
    symbols = collections.defaultdict(collections.Counter)
    kinds = collections.defaultdict(collections.Counter)
    for line in out.splitlines():
        match = re.match(r"\s*(\d+)/(\d+)\s+[0-9a-f]+\s+(.*)\s+\((.*)\)\s*$", line)
        if match:
            pid, tid, symbol, dso = match.groups()
            symbols[(pid, tid)][symbol.strip()] += 1
            kinds[(pid, tid)][kind_of(symbol.strip(), dso)] += 1
    roles = collections.defaultdict(collections.Counter)
    for (pid, tid), counts in kinds.items():
        roles[role_of(tid, pid, symbols[(pid, tid)])].update(counts)
    rate = sample_rate(args.data)
    total = sum(sum(counts.values()) for counts in roles.values())
    for role, counts in sorted(roles.items(), key=lambda item: -sum(item[1].values())):
        samples = sum(counts.values())
        line = "%s: %.0f%% of all samples, %.2f s CPU" % (role, 100.0 * samples / total,
                                                          samples / rate)
        if args.reports:
            line += ", %.2f us per report" % (samples / rate / args.reports * 1e6)
        print(line)
        for name, count in counts.most_common():
            print("  %5.1f%%  %s" % (100.0 * count / samples, name))


def sample_rate(data):
    header = subprocess.run(["perf", "report", "-i", data, "--header-only"],
                            capture_output=True, text=True).stdout
    match = re.search(r"sample_freq \} = (\d+)", header)
    return float(match.group(1)) if match else 4000.0


if __name__ == "__main__":
    main()
