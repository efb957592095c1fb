"""The reports the dashboard's browser test fills a collector with, and what the dashboard must
show about them: worked out here from the reports themselves, by the counting rules of
docs/collector.md, not by asking the collector.

Days are UTC days relative to today, so that the page's own ranges ("last 7 days") are known too.
"""

import datetime
import json
import random
import uuid

TODAY = datetime.datetime.now(datetime.timezone.utc).date()


def day_text(day):
    return day.isoformat()


def days_of(first, last):
    day = first
    while day <= last:
        yield day
        day += datetime.timedelta(days=1)


class Event:
    """One report: the document the own dealer makes and the headers the stand-in adds."""

    def __init__(self, product, version, installation, day, category, action, entry=None,
                 is_new=0, step=None, core=None, second=0):
        self.product = product
        self.version = version
        self.installation = installation  # None: posted without Ambervane-Client-Id
        self.day = day
        self.category = category
        self.action = action
        self.entry = entry
        self.is_new = is_new
        self.step = step
        self.core = core
        self.key = str(uuid.uuid4())
        self.made_at = "%sT%02d:%02d:%02d.000Z" % (day_text(day), 8 + second // 3600 % 12,
                                                  second // 60 % 60, second % 60)

    def document(self):
        actions = {
            "core_func_name": self.core,
            "event_action": self.action,
            "event_category": self.category,
            "event_type": "CoreFuncEvent" if self.core else "event",
            "func_step": self.step,
            "key_point": None,
        }
        document = {"actions": actions, "brand": "PC", "cross_end_id": "", "email": "",
                    "is_login": 0, "is_new": self.is_new, "is_vip": 0, "model": "PC",
                    "phone": "", "pid": "", "product": self.product,
                    "product_version": self.version, "source_type": "product"}
        if self.entry:
            document["entry"] = self.entry
        return json.dumps(document).encode()

    def headers(self):
        headers = {"Content-Type": "application/json", "Idempotency-Key": self.key,
                   "Ambervane-Made-At": self.made_at,
                   "User-Agent": "Ambervane/1.1.0.0 (debian 12; x86_64) Qt/5.15.8"}
        if self.installation:
            headers["Ambervane-Client-Id"] = self.installation
        return headers


# What a run does besides its first report, weighted.
ORDINARY = [("File", "Open", 6), ("File", "Save", 5), ("Edit", "Undo", 3), ("View", "Zoom", 2),
            ("Export", "PDF", 2), ("Share", "Link", 1), ("Help", "About", 1)]


def simulate(product, variant, installations, first_day, releases, ordinary=ORDINARY,
             core_names=("Export", "Import"), wizard=True):
    """Installations that appear over time, run on some days (fewer as weeks go by), update to
    new releases at a later run, and report actions, wizard steps and core functions."""
    rng = random.Random(variant)
    events = []
    weights = [w for _, _, w in ordinary]
    span = (TODAY - first_day).days
    for number in range(installations):
        client = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        installed = first_day + datetime.timedelta(days=int(span * rng.random() ** 1.6))
        churn = installed + datetime.timedelta(days=rng.randint(3, 60))
        version = None
        first_run = True
        for day in days_of(installed, TODAY):
            age = (day - installed).days
            if day != installed and (day > churn or rng.random() > (0.6 if age < 7 else 0.35)):
                continue
            for run in range(1 if rng.random() < 0.7 else 2):
                latest = [name for name, released in releases if released <= day][-1]
                entry = "icon"
                if first_run:
                    version, entry = latest, "install"
                elif latest != version and rng.random() < 0.6:
                    version, entry = latest, "update"
                is_new = 1 if run == 0 else 0
                second = rng.randrange(40000)

                def add(category, action, step=None, core=None, first=False):
                    events.append(Event(product, version, client, day, category, action,
                                        entry if first else None, is_new, step, core, second))

                category, action, _ = rng.choices(ordinary, weights)[0]
                add(category, action, first=True)
                for _ in range(rng.randint(0, 3)):
                    category, action, _ = rng.choices(ordinary, weights)[0]
                    add(category, action)
                if wizard and rng.random() < 0.35:
                    for step, going_on in ((1, 1.0), (2, 0.75), (3, 0.6), (4, 0.5)):
                        if rng.random() > going_on:
                            break
                        add("Wizard", "Next", step=step)
                if core_names and rng.random() < 0.3:
                    name = rng.choice(core_names)
                    add("BigdataBasic", "CoreFuncStart", core=name)
                    if rng.random() < 0.8:
                        add("BigdataBasic", "CoreFuncEnd", core=name)
                first_run = False
    return events


def notes_events():
    start = TODAY - datetime.timedelta(days=50)
    releases = [("1.0", start - datetime.timedelta(days=30)),
                ("1.1", TODAY - datetime.timedelta(days=30)),
                ("2.0", TODAY - datetime.timedelta(days=12)),
                ("2.0.1", TODAY - datetime.timedelta(days=4))]
    events = simulate("Notes", 7, 48, start, releases,
                      core_names=("Export", "Import", 'Render, "fast"'))
    # A few documents without an installation: they count in events and runs only.
    for back in (3, 9, 10):
        day = TODAY - datetime.timedelta(days=back)
        events.append(Event("Notes", "2.0", None, day, "File", "Open", entry="icon", is_new=1))
    return events


def atlas_events():
    start = TODAY - datetime.timedelta(days=20)
    releases = [("0.%d" % minor, start - datetime.timedelta(days=40 - 3 * minor))
                for minor in range(1, 10)]
    ordinary = [("Map", "Pan", 5), ("Map", "Zoom", 3), ("Layer", "Add", 2)]
    events = simulate("Atlas", 11, 14, start, releases, ordinary=ordinary,
                      core_names=("Route",), wizard=False)
    # Nine versions at once, so that the version chart adds the smaller ones up.
    rng = random.Random(5)
    for event in events:
        event.version = "0.%d" % rng.randint(1, 9)
    return events


# Texts that are markup, a formula or CSV syntax: shown and saved as text.
HOSTILE_PRODUCT = '<img src=x onerror="document.title=\'pwned\'">Evil & Co'
HOSTILE_CATEGORY = '<b onclick="x()">Bold</b>'
HOSTILE_CORE = '=HYPERLINK("http://example.invalid","a,b")'


def hostile_events():
    client = "hostile-installation"
    day = TODAY - datetime.timedelta(days=2)
    return [
        Event(HOSTILE_PRODUCT, '<script>alert(1)</script>', client, day, HOSTILE_CATEGORY,
              '<i>Act</i>', entry="install", is_new=1, step=1),
        Event(HOSTILE_PRODUCT, '<script>alert(1)</script>', client, day, "BigdataBasic",
              "CoreFuncStart", core=HOSTILE_CORE),
    ]


# Requests the collector refuses, by the reason it counts them under.
REFUSED = [
    ("not_json", b"{not json", "application/json"),
    ("not_json", b"", "application/json"),
    ("missing_field", b'{"product":"Notes"}', "application/json"),
    ("content_type", b"{}", "text/plain"),
]


class Truth:
    """What the API and the page must say about a set of stored events."""

    def __init__(self, events, today=TODAY):
        self.events = events
        self.today = today

    def of(self, product, first, last):
        return [e for e in self.events if e.product == product and first <= e.day <= last]

    def overview(self, product, first, last):
        days = []
        for day in days_of(first, last):
            todays = [e for e in self.of(product, day, day)]
            runs = [e for e in todays if e.entry]
            days.append({
                "day": day_text(day),
                "active_installations": len({e.installation for e in todays if e.installation}),
                "runs": len(runs),
                "installs": sum(1 for e in runs if e.entry == "install"),
                "updates": sum(1 for e in runs if e.entry == "update"),
                "events": len(todays),
            })
        return days

    def headline(self, product, first, last):
        length = (last - first).days + 1
        before_first = first - datetime.timedelta(days=length)
        before_last = first - datetime.timedelta(days=1)
        result = {}
        for key in ("active_installations", "runs", "installs", "updates", "events"):
            now = sum(d[key] for d in self.overview(product, first, last))
            then = sum(d[key] for d in self.overview(product, before_first, before_last))
            if key == "active_installations":
                now, then = now / length, then / length
            change = None if then == 0 and now > 0 else 0.0 if then == 0 else (now - then) / then
            result[key] = {"value": now, "previous": then, "change": change}
        return result

    def runs(self, product, first, last):
        return [{"day": d["day"], "installs": d["installs"], "updates": d["updates"],
                 "ordinary": d["runs"] - d["installs"] - d["updates"], "runs": d["runs"]}
                for d in self.overview(product, first, last)]

    def versions(self, product, first, last, shown=7):
        """The columns (versions, most installation-days first; the rest together) and the
        active installations of each per day."""
        per_day = {}
        for e in self.of(product, first, last):
            if e.installation:
                per_day.setdefault(e.day, {}).setdefault(e.version, set()).add(e.installation)
        weight = {}
        events = {}
        for e in self.of(product, first, last):
            events[e.version] = events.get(e.version, 0) + 1
        for versions in per_day.values():
            for version, clients in versions.items():
                weight[version] = weight.get(version, 0) + len(clients)
        for version in events:
            weight.setdefault(version, 0)
        ranked = sorted(weight, key=lambda v: (-weight[v], -events[v], v))
        columns = ranked[:shown] + (["Other versions (%d)" % (len(ranked) - shown)]
                                    if len(ranked) > shown else [])
        rows = []
        for day in days_of(first, last):
            counts = {v: len(c) for v, c in per_day.get(day, {}).items()}
            row = [counts.get(v, 0) for v in ranked[:shown]]
            if len(ranked) > shown:
                row.append(sum(counts.get(v, 0) for v in ranked[shown:]))
            rows.append((day_text(day), row))
        return columns, rows

    def actions(self, product, first, last, order, limit=10):
        pairs = {}
        for e in self.of(product, first, last):
            pair = pairs.setdefault((e.category, e.action), [0, set()])
            pair[0] += 1
            if e.installation:
                pair[1].add(e.installation)
        listed = [{"category": c, "action": a, "events": n, "installations": len(i)}
                  for (c, a), (n, i) in pairs.items()]
        first_key, second_key = (("events", "installations") if order == "by_events"
                                 else ("installations", "events"))
        listed.sort(key=lambda p: (-p[first_key], -p[second_key], p["category"] or "",
                                   p["action"] or ""))
        return listed[:limit]

    def core_functions(self, product, first, last):
        functions = {}
        for e in self.of(product, first, last):
            if e.category == "BigdataBasic" and e.core:
                f = functions.setdefault(e.core, {"name": e.core, "starts": 0, "ends": 0,
                                                  "clients": set()})
                if e.action == "CoreFuncStart":
                    f["starts"] += 1
                elif e.action == "CoreFuncEnd":
                    f["ends"] += 1
                else:
                    continue
                if e.installation:
                    f["clients"].add(e.installation)
        result = []
        for f in functions.values():
            result.append({"name": f["name"], "starts": f["starts"], "ends": f["ends"],
                           "completion_rate": round(f["ends"] / f["starts"], 4)
                           if f["starts"] else None,
                           "installations": len(f["clients"])})
        result.sort(key=lambda f: (-f["starts"], f["name"]))
        return result

    def steps(self, product, first, last, category):
        steps = {}
        for e in self.of(product, first, last):
            if e.category == category and e.step and e.step > 0:
                step = steps.setdefault(e.step, [set(), 0])
                step[1] += 1
                if e.installation:
                    step[0].add(e.installation)
        result = []
        for number in sorted(steps):
            clients, count = steps[number]
            before = result[-1]["installations"] if result else None
            result.append({"step": number, "installations": len(clients), "events": count,
                           "drop_off": (before - len(clients)) / before if before else None})
        return result

    def retention(self, product, first, last):
        first_seen = {}
        seen = set()
        for e in self.events:
            if e.product == product and e.installation:
                if e.installation not in first_seen or e.day < first_seen[e.installation]:
                    first_seen[e.installation] = e.day
                seen.add((e.installation, e.day))
        rows = []
        for day in days_of(first, last):
            cohort = [c for c, d in first_seen.items() if d == day]
            row = {"day": day_text(day), "installations": len(cohort)}
            for offset in (1, 7, 30):
                later = day + datetime.timedelta(days=offset)
                if later > self.today:
                    row[offset] = None  # not known yet
                    continue
                returned = sum(1 for c in cohort if (c, later) in seen)
                row[offset] = (returned, round(returned / len(cohort), 4) if cohort else None)
            rows.append(row)
        return rows

    def categories(self, product, first, last):
        return {e.category for e in self.of(product, first, last) if e.category is not None}
