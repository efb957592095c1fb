#!/usr/bin/env python3
"""The dashboard kivcollect serves at /, in a real browser (Debian's Chromium, headless, through
chromedriver): against a collector filled with reports whose figures the test works out itself
(dashboardreports.py), the page's headline figures, data tables and charts must equal them, for the
ranges and products chosen with the page's own controls; every chart draws; the CSV links save
the tables; texts from the store stay text; a wrong token shows the sign-in and no data; an
empty store shows the no-data messages; Chromium logs no error; nothing overlaps or is cut off at
1366 and 420 pixels (screenshots of both are saved).

  tst_dashboard.py --kivcollect PATH [--screenshots DIR]
  tst_dashboard.py --kivcollect PATH --dashboardstore PATH --million   (the page's time over a
                                                                        store of 1,000,000 events)

Exits with 77 (skipped) when Chromium, chromedriver or Selenium is not installed.
"""

import argparse
import csv
import datetime
import io
import os
import shutil
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dashboardreports as reports  # noqa: E402
from dashboardbrowser import SCALE, Browser, Collector, missing_browser  # noqa: E402

SKIPPED = 77
settings = argparse.Namespace()
DAY = datetime.timedelta(days=1)
TODAY = reports.TODAY
TOKEN = "a-dashboard-token-of-some-length"
PERCENT = r"^\d{1,3}(,\d{3})*(\.\d)?%$"  # as en-US shows a share


def close(a, b):
    return abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def number(text):
    return float(text) if text not in ("", None) else None


class DashboardCase(unittest.TestCase):
    """Reading the page and comparing it with the truth, shared by the cases below."""

    browser = None
    collector = None
    folder = None

    @classmethod
    def make(cls, name, options=()):
        """The case's folder and its collector, not started yet."""
        cls.folder = tempfile.mkdtemp(prefix="tst_dashboard-%s-" % name)
        cls.collector = Collector(settings.kivcollect, os.path.join(cls.folder, name), options)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.quit()
        code = cls.collector.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert code == 0, "kivcollect did not end with 0 after SIGTERM: %r" % code

    def setUp(self):
        self.browser.logs()  # what earlier cases left

    def assertNoConsoleErrors(self, allowed=()):
        severe = [entry["message"] for entry in self.browser.severe()
                  if not any(text in entry["message"] for text in allowed)]
        self.assertEqual(severe, [], "Chromium logged errors")

    def assertTable(self, page, name, keys, expected):
        table = page["tables"][name]
        rows = [[row[key]["value"] for key in keys] for row in table["rows"]]
        want = [["" if value is None else str(value) for value in row] for row in expected]
        self.assertEqual(rows, want, "the data table of %s" % name)
        return table

    def assertChartEqualsTable(self, page, name, keys):
        """The chart draws the table's numbers, and something is drawn in its colours."""
        chart = page["charts"][name]
        table = page["tables"][name]
        self.assertTrue(chart["visible"], name)
        self.assertGreater(chart["coloured"], 150, "the chart %s is blank" % name)
        for dataset, key in zip(chart["datasets"], keys):
            self.assertEqual([float(v) for v in dataset["data"]],
                             [float(row[key]["value"]) for row in table["rows"]], name)
        self.assertEqual(len(chart["datasets"]), len(keys), name)

    def assertHeadline(self, page, expected):
        for key, figure in expected.items():
            shown = page["figures"][key]
            self.assertTrue(close(float(shown["value"]), figure["value"]), (key, shown, figure))
            self.assertTrue(close(float(shown["previous"]), figure["previous"]), (key, shown))
            if figure["change"] is None:
                self.assertEqual(shown["change"], "", key)
                self.assertIn("new: none in the previous", shown["changeText"])
            else:
                self.assertTrue(close(float(shown["change"]), figure["change"]), (key, shown))
            if key != "active_installations":
                self.assertEqual(shown["text"], "{:,}".format(figure["value"]), key)

    def assertOverview(self, page, truth, product, first, last):
        self.assertHeadline(page, truth.headline(product, first, last))
        days = truth.overview(product, first, last)
        self.assertTable(page, "active", ["day", "active_installations"],
                         [[d["day"], d["active_installations"]] for d in days])
        self.assertChartEqualsTable(page, "active", ["active_installations"])
        runs = truth.runs(product, first, last)
        self.assertTable(page, "runs", ["day", "installs", "updates", "ordinary", "runs"],
                         [[r["day"], r["installs"], r["updates"], r["ordinary"], r["runs"]]
                          for r in runs])
        self.assertChartEqualsTable(page, "runs", ["installs", "updates", "ordinary"])

    def assertVersions(self, page, truth, product, first, last):
        columns, rows = truth.versions(product, first, last)
        table = page["tables"]["versions"]
        self.assertEqual([c["label"] for c in table["columns"][1:]], columns)
        keys = [c["key"] for c in table["columns"]]
        self.assertTable(page, "versions", keys, [[day] + counts for day, counts in rows])
        self.assertChartEqualsTable(page, "versions", keys[1:])
        self.assertEqual([d["label"] for d in page["charts"]["versions"]["datasets"]], columns)

    def assertActions(self, page, truth, product, first, last, order):
        expected = truth.actions(product, first, last, order)
        self.assertTable(page, "actions", ["rank", "category", "action", "events", "installations"],
                         [[i + 1, p["category"], p["action"], p["events"], p["installations"]]
                          for i, p in enumerate(expected)])
        measure = "events" if order == "by_events" else "installations"
        self.assertChartEqualsTable(page, "actions", [measure])

    def assertCore(self, page, truth, product, first, last):
        expected = truth.core_functions(product, first, last)
        table = self.assertTable(page, "core",
                                 ["name", "starts", "ends", "completion_rate", "installations"],
                                 [[f["name"], f["starts"], f["ends"], f["completion_rate"],
                                   f["installations"]] for f in expected])
        for row in table["rows"]:
            self.assertRegex(row["completion_rate"]["text"], PERCENT)

    def assertSteps(self, page, truth, product, first, last, category):
        self.assertEqual(page["panels"]["steps"]["category"], category)
        expected = truth.steps(product, first, last, category)
        table = page["tables"]["steps"]
        self.assertEqual([[int(r["step"]["value"]), int(r["installations"]["value"]),
                           int(r["events"]["value"]), number(r["drop_off"]["value"])]
                          for r in table["rows"]],
                         [[s["step"], s["installations"], s["events"], s["drop_off"]]
                          for s in expected])
        self.assertChartEqualsTable(page, "steps", ["installations"])

    def assertRetention(self, page, truth, product, first, last):
        rows = page["tables"]["retention"]["rows"]
        expected = truth.retention(product, first, last)
        self.assertEqual(len(rows), len(expected))
        for row, want in zip(rows, expected):
            self.assertEqual(row["day"]["value"], want["day"])
            self.assertEqual(int(row["installations"]["value"]), want["installations"])
            for offset in (1, 7, 30):
                cell = row["day_%d" % offset]
                if want[offset] is None:
                    self.assertEqual((cell["value"], cell["text"]), ("", "not yet"), want["day"])
                    continue
                returned, share = want[offset]
                self.assertEqual(int(cell["returned"]), returned, (want["day"], offset))
                self.assertEqual(number(cell["value"]), share, (want["day"], offset))
                self.assertRegex(cell["text"], PERCENT if share is not None else "^–$")

    def assertEverythingDrawn(self, page):
        for name, chart in page["charts"].items():
            self.assertTrue(chart["visible"], name)
            self.assertGreater(chart["coloured"], 150, "the chart %s is blank" % name)


class FilledDashboard(DashboardCase):
    """A collector with three products' reports, duplicates and refused requests."""

    @classmethod
    def setUpClass(cls):
        cls.make("filled")
        cls.collector.start()
        events = reports.notes_events() + reports.atlas_events() + reports.hostile_events()
        started = time.monotonic()
        cls.collector.post_events(events)
        for event in events[:5]:
            status, answer = cls.collector.post(event.document(), event.headers())
            assert status == 200 and answer.startswith(b"duplicate"), answer
        for reason, body, content_type in reports.REFUSED:
            status, answer = cls.collector.post(body, {"Content-Type": content_type,
                                                      "Idempotency-Key": "refused"})
            assert status in (400, 415), (reason, status, answer)
        print("filled in %d reports in %.1f s" % (len(events), time.monotonic() - started))
        cls.truth = reports.Truth(events)
        cls.browser = Browser(os.path.join(cls.folder, "browser"))

    def open(self, fragment=""):
        self.browser.driver.get("about:blank")
        self.browser.open(self.collector.url + "/" + fragment)
        return self.browser.read()

    def choose_dates(self, first, last):
        self.browser.change("range", "custom")
        self.browser.change("from", reports.day_text(first))
        self.browser.change("to", reports.day_text(last))
        return self.browser.read()

    def test_figures_equal_the_worked_out_truth(self):
        page = self.open()
        self.assertEqual(page["product"], "Notes", "the product with the most events first")
        first, last = TODAY - 13 * DAY, TODAY - 7 * DAY
        page = self.choose_dates(first, last)
        self.assertIn("from=%s&to=%s" % (first, last), page["hash"])
        self.assertOverview(page, self.truth, "Notes", first, last)
        self.assertVersions(page, self.truth, "Notes", first, last)
        self.assertActions(page, self.truth, "Notes", first, last, "by_events")
        self.assertCore(page, self.truth, "Notes", first, last)
        self.assertSteps(page, self.truth, "Notes", first, last, "Wizard")
        self.assertRetention(page, self.truth, "Notes", first, last)
        self.assertEverythingDrawn(page)
        # Ingest health: every product, since the store was made.
        events = len(self.truth.events)
        self.assertEqual(page["health"]["accepted"], "{:,}".format(events))
        self.assertEqual(page["health"]["duplicates"], "5")
        self.assertEqual(page["health"]["rejected"], str(len(reports.REFUSED)))
        health = {row["label"]["value"]: int(row["requests"]["value"])
                  for row in page["tables"]["health"]["rows"]}
        self.assertEqual(health, {"Accepted": events, "Duplicates": 5, "Rejected: not_json": 2,
                                  "Rejected: missing_field": 1, "Rejected: content_type": 1})
        self.assertNoConsoleErrors()

    def test_product_range_and_panel_controls(self):
        page = self.open()
        self.assertOverview(page, self.truth, "Notes", TODAY - 29 * DAY, TODAY)
        self.browser.change("range", "7")
        page = self.browser.read()
        self.assertIn("range=7", page["hash"])
        self.assertOverview(page, self.truth, "Notes", TODAY - 6 * DAY, TODAY)
        self.assertRetention(page, self.truth, "Notes", TODAY - 6 * DAY, TODAY)

        self.browser.change("product", "Atlas")
        page = self.browser.read()
        first = TODAY - 6 * DAY
        self.assertOverview(page, self.truth, "Atlas", first, TODAY)
        self.assertVersions(page, self.truth, "Atlas", first, TODAY)
        self.assertTrue(page["tables"]["versions"]["columns"][-1]["label"].startswith("Other"))
        self.assertActions(page, self.truth, "Atlas", first, TODAY, "by_events")
        # Atlas has no steps in any category: the funnel says so.
        self.assertEqual(page["panels"]["steps"]["shown"], "empty")
        self.assertIn("No steps reported", page["panels"]["steps"]["message"])

        self.browser.change("range", "90")
        self.browser.click('input[value="by_installations"]')
        page = self.browser.read()
        self.assertActions(page, self.truth, "Atlas", TODAY - 89 * DAY, TODAY, "by_installations")

        self.browser.change("product", "Notes")
        page = self.browser.read()
        first = TODAY - 89 * DAY
        self.assertSteps(page, self.truth, "Notes", first, TODAY, "Wizard")
        self.browser.change("category", "File")
        page = self.browser.read()
        self.assertEqual(page["panels"]["steps"]["shown"], "empty")
        self.assertIn("“File”", page["panels"]["steps"]["message"])
        self.assertIn("category=File", page["hash"])
        # A reload keeps what was chosen.
        self.browser.driver.refresh()
        self.browser.wait()
        page = self.browser.read()
        self.assertEqual((page["product"], page["panels"]["steps"]["category"]), ("Notes", "File"))
        self.assertOverview(page, self.truth, "Notes", first, TODAY)
        self.assertNoConsoleErrors()

    def test_a_range_the_api_refuses_is_not_asked(self):
        self.open()
        self.browser.change("range", "custom")
        self.browser.change("from", reports.day_text(TODAY))
        self.browser.change("to", reports.day_text(TODAY - DAY), states=("invalid",))
        self.assertIn("must not be after", self.browser.read()["notice"])
        self.browser.change("to", reports.day_text(TODAY))
        self.browser.change("from", reports.day_text(TODAY - 400 * DAY), states=("invalid",))
        self.assertIn("at most 400 days", self.browser.read()["notice"])
        self.browser.change("from", reports.day_text(TODAY - 399 * DAY))
        self.assertEqual(self.browser.read()["notice"], "")
        self.browser.change("from", reports.day_text(TODAY - 3 * DAY))
        self.browser.change("to", reports.day_text(TODAY))
        page = self.browser.read()
        self.assertEqual(page["notice"], "")
        self.assertOverview(page, self.truth, "Notes", TODAY - 3 * DAY, TODAY)
        self.assertNoConsoleErrors()

    def test_core_functions_sort_by_any_column(self):
        first, last = TODAY - 60 * DAY, TODAY
        self.open("#product=Notes&from=%s&to=%s" % (first, last))
        expected = self.truth.core_functions("Notes", first, last)
        for key, descending in (("ends", True), ("ends", False), ("name", False),
                                ("completion_rate", True)):
            self.browser.click('button[data-sort="%s"]' % key)
            rows = self.browser.read()["tables"]["core"]["rows"]
            ordered = sorted(expected, key=lambda f: f["name"])
            ordered.sort(key=lambda f: f[key], reverse=descending)
            self.assertEqual([r["name"]["value"] for r in rows], [f["name"] for f in ordered], key)
        self.assertNoConsoleErrors()

    def test_csv_links_save_the_tables(self):
        first, last = TODAY - 13 * DAY, TODAY - 7 * DAY
        self.open("#product=Notes&from=%s&to=%s" % (first, last))
        name, text = self.browser.download('a[data-csv="runs"]')
        self.assertEqual(name, "runs-Notes-%s-%s.csv" % (first, last))
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["Day (UTC)", "Installs", "Updates", "Ordinary runs", "All runs"])
        self.assertEqual(rows[1:], [[r["day"], str(r["installs"]), str(r["updates"]),
                                     str(r["ordinary"]), str(r["runs"])]
                                    for r in self.truth.runs("Notes", first, last)])
        self.assertIn("\r\n", text)

        name, text = self.browser.download('a[data-csv="core"]')
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[1:], [[f["name"], str(f["starts"]), str(f["ends"]),
                                     "" if f["completion_rate"] is None
                                     else "%g" % f["completion_rate"], str(f["installations"])]
                                    for f in self.truth.core_functions("Notes", first, last)])
        self.assertIn('"Render, ""fast"""', text)

        name, text = self.browser.download('a[data-csv="retention"]')
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0][:4], ["Cohort (first seen, UTC)", "Installations",
                                       "Returned on day 1", "Share on day 1"])
        self.assertEqual(len(rows), 1 + 7)

        # A text a spreadsheet would run as a formula is saved as text.
        self.browser.change("range", "7")
        self.browser.change("product", reports.HOSTILE_PRODUCT)
        name, text = self.browser.download('a[data-csv="core"]')
        self.assertNotIn("<", name)
        self.assertEqual(list(csv.reader(io.StringIO(text)))[1][0], "'" + reports.HOSTILE_CORE)
        self.assertNoConsoleErrors()

    def test_texts_from_the_store_stay_text(self):
        self.open("#range=7")
        page = self.browser.read()
        self.assertIn(reports.HOSTILE_PRODUCT, page["products"])
        self.browser.change("product", reports.HOSTILE_PRODUCT)
        page = self.browser.read()
        driver = self.browser.driver
        self.assertEqual(driver.title, "kivcollect dashboard")
        markup = driver.execute_script(
            "return document.querySelectorAll('body img, body b, body i, body script').length")
        self.assertEqual(markup, 0, "a text of the store became markup")
        self.assertEqual(page["tables"]["actions"]["rows"][0]["category"]["text"],
                         reports.HOSTILE_CATEGORY)
        self.assertEqual(page["tables"]["versions"]["columns"][1]["label"],
                         "<script>alert(1)</script>")
        self.assertEqual(page["panels"]["steps"]["category"], reports.HOSTILE_CATEGORY)
        self.assertIn(reports.HOSTILE_PRODUCT, driver.find_element("id", "period").text)
        self.assertNoConsoleErrors()

    def test_without_chartjs_the_tables_are_shown(self):
        driver = self.browser.driver
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/vendor/chart.min.js"]})
        try:
            first, last = TODAY - 13 * DAY, TODAY - 7 * DAY
            page = self.open("#product=Notes&from=%s&to=%s" % (first, last))
        finally:
            driver.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
        self.assertEqual(page["state"].get("charts"), "missing")
        self.assertIn("Chart.js is not installed", page["notice"])
        self.assertFalse(any(chart["visible"] for chart in page["charts"].values()))
        self.assertTable(page, "active", ["day", "active_installations"],
                         [[d["day"], d["active_installations"]]
                          for d in self.truth.overview("Notes", first, last)])
        opened = driver.execute_script(
            "return [...document.querySelectorAll('[data-shown=data] details.data')]"
            ".every((d) => d.open)")
        self.assertTrue(opened, "the data tables are opened in the charts' place")
        self.assertNoConsoleErrors(allowed=["chart.min.js"])

    def test_layout_at_two_widths(self):
        """Screenshots at a laptop's width and a narrow window's, over the last 30 days."""
        self.open("#product=Notes&range=30&category=Wizard")
        for width in (1366, 420):
            path = os.path.join(settings.screenshots, "dashboard-%d.png" % width)
            layout = self.browser.screenshot(path, width)
            print("screenshot %s" % path)
            self.assertLessEqual(layout["scrollWidth"], width, "wider than the window")
            self.assertEqual(layout["overlaps"], [], width)
            self.assertEqual(layout["cut"], [], width)
        self.assertEverythingDrawn(self.browser.read())
        self.assertNoConsoleErrors()


class EmptyStore(DashboardCase):
    @classmethod
    def setUpClass(cls):
        cls.make("empty")
        cls.collector.start()
        cls.browser = Browser(os.path.join(cls.folder, "browser"))

    def test_every_panel_says_there_is_no_data(self):
        self.browser.open(self.collector.url + "/")
        page = self.browser.read()
        self.assertEqual(page["products"], ["No products yet"])
        self.assertIn("no reports yet", page["headline"])
        for name, panel in page["panels"].items():
            self.assertEqual(panel["shown"], "empty", name)
            self.assertNotEqual(panel["message"], "", name)
            self.assertEqual(panel["csv"], "", name)
        self.assertIn("Nothing has reached", page["panels"]["health"]["message"])
        self.assertEqual(page["tables"], {})
        self.assertNoConsoleErrors()


class SignIn(DashboardCase):
    """A collector whose API wants its token from loopback peers too."""

    @classmethod
    def setUpClass(cls):
        cls.make("token")
        token_file = os.path.join(cls.folder, "api-token")
        with open(token_file, "w") as out:
            out.write(TOKEN + "\n")
        os.chmod(token_file, stat.S_IRUSR | stat.S_IWUSR)
        cls.collector.options += ["--api-token-file", token_file, "--api-token-required"]
        cls.collector.start()
        cls.events = reports.atlas_events()
        cls.collector.post_events(cls.events)
        cls.browser = Browser(os.path.join(cls.folder, "browser"))

    def sign_in(self, token):
        before = self.browser.generation()
        field = self.browser.driver.find_element("id", "token")
        field.clear()
        field.send_keys(token)
        self.browser.driver.find_element("css selector", "#signin-form button").click()
        return self.browser.wait(before, states=("ready", "signin"))

    def assertNoData(self, page):
        self.assertTrue(page["signin"])
        self.assertFalse(page["dashboard"])
        self.assertEqual(page["tables"], {})
        self.assertEqual(page["figures"], {})
        self.assertNotIn("Atlas", page["products"])
        self.assertFalse(any(chart["datasets"] for chart in page["charts"].values()))

    def test_a_wrong_token_shows_the_sign_in_not_the_data(self):
        driver = self.browser.driver
        self.browser.open(self.collector.url + "/", states=("signin",))
        page = self.browser.read()
        self.assertNoData(page)
        self.assertFalse(driver.find_element("id", "signin-error").is_displayed())

        self.assertEqual(self.sign_in("not-the-token-at-all")["state"], "signin")
        page = self.browser.read()
        self.assertNoData(page)
        self.assertIn("did not accept", driver.find_element("id", "signin-error").text)
        self.assertIsNone(driver.execute_script(
            "return sessionStorage.getItem('kivcollect.apiToken')"))

        self.assertEqual(self.sign_in(TOKEN)["state"], "ready")
        page = self.browser.read()
        self.assertFalse(page["signin"])
        first = TODAY - 29 * DAY
        truth = reports.Truth(self.events)
        self.assertOverview(page, truth, "Atlas", first, TODAY)
        # Kept for the tab: a reload asks no more; another tab must sign in itself.
        driver.refresh()
        self.assertEqual(self.browser.wait()["state"], "ready")
        self.assertEqual(self.browser.read()["figures"]["events"]["value"],
                         str(sum(d["events"] for d in truth.overview("Atlas", first, TODAY))))
        first_tab = driver.current_window_handle
        driver.switch_to.new_window("tab")
        try:
            self.browser.open(self.collector.url + "/", states=("signin",))
        finally:
            driver.close()
            driver.switch_to.window(first_tab)
        # The refusals are the browser's notes on the 401 answers, nothing else.
        refusals = [entry["message"] for entry in self.browser.severe()]
        self.assertTrue(refusals)
        for message in refusals:
            self.assertRegex(message, r"/api/v1/\S+ - Failed to load resource: .* 401")
        # Signing out forgets the token.
        self.browser.driver.find_element("id", "signout").click()
        self.browser.wait(0, states=("signin",))
        self.assertNoData(self.browser.read())


class MillionEvents(DashboardCase):
    """The page's time to show every chart over a store of 1,000,000 events (a figure)."""

    @classmethod
    def setUpClass(cls):
        cls.make("million")
        started = time.monotonic()
        subprocess.run([settings.dashboardstore, cls.collector.store, "1000000"], check=True,
                       timeout=600 * SCALE)
        print("filled in 1,000,000 events in %.1f s" % (time.monotonic() - started))
        cls.collector.start()
        # Refusals too, so that the ingest health has its chart.
        for reason, body, content_type in reports.REFUSED:
            cls.collector.post(body, {"Content-Type": content_type, "Idempotency-Key": "refused"})
        cls.browser = Browser(os.path.join(cls.folder, "browser"))

    def test_time_to_show_every_chart(self):
        figures = {}
        for days in (90, 30):
            shown = []
            for _ in range(3):
                self.browser.driver.get("about:blank")
                state = self.browser.open(self.collector.url + "/#range=%d" % days, timeout=300)
                shown.append(int(state["shownAtMs"]))
                page = self.browser.read()
                self.assertEverythingDrawn(page)
            figures[days] = shown
            events = int(page["figures"]["events"]["value"])
            print("dashboard over 1,000,000 stored events, last %d days (%s events in the range): "
                  "every chart shown %d ms after the page's start (median of %s ms)"
                  % (days, "{:,}".format(events), statistics.median(shown), shown))
        self.assertNoConsoleErrors()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kivcollect", required=True)
    parser.add_argument("--dashboardstore")
    parser.add_argument("--screenshots", help="where the screenshots go (default: a folder "
                        "beside the test's temporary ones)")
    parser.add_argument("--million", action="store_true",
                        help="only the time over a store of 1,000,000 events")
    args, rest = parser.parse_known_args()
    reason = missing_browser()
    if reason:
        print("SKIP: the dashboard's browser test needs Chromium: " + reason)
        return SKIPPED
    if args.million and not args.dashboardstore:
        parser.error("--million needs --dashboardstore")
    settings.kivcollect = args.kivcollect
    settings.dashboardstore = args.dashboardstore
    settings.screenshots = args.screenshots or os.path.join(tempfile.gettempdir(),
                                                            "tst_dashboard-screenshots")
    os.makedirs(settings.screenshots, exist_ok=True)
    loader = unittest.TestLoader()
    cases = [MillionEvents] if args.million else [FilledDashboard, EmptyStore, SignIn]
    suite = unittest.TestSuite()
    names = [name for name in rest if not name.startswith("-")]
    for case in cases:
        for test in loader.loadTestsFromTestCase(case):
            if not names or any(name in test.id() for name in names):
                suite.addTest(test)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
