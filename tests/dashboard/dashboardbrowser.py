"""What the dashboard's browser test drives: the built kivcollect on a free loopback port with a
store in the test's folder, stopped by its process id, and Debian's Chromium, headless, through
chromedriver, with a new empty profile. Every wait is bounded; the bounds grow with
KIV_TEST_TIME_SCALE like those of the other tests."""

import base64
import concurrent.futures
import http.client
import os
import re
import select
import signal
import subprocess
import tempfile
import time

SCALE = max(1.0, float(os.environ.get("KIV_TEST_TIME_SCALE", "1") or 1))

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def missing_browser():
    """Why the browser test cannot run here, or None."""
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            return "%s is missing (Debian: apt-get install %s)" % (path, package)
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "Selenium is missing (Debian: apt-get install python3-selenium)"
    return None


def isolated_environment(folder, preload=True):
    """The user's folders moved into the test's folder, for kivcollect, chromedriver and
    Chromium alike; nothing of a desktop session. preload=False drops LD_PRELOAD (the TSan
    build's shim is for our programs, not for the browser)."""
    dropped = {"KIVCOLLECT_CONFIG", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}
    if not preload:
        dropped.add("LD_PRELOAD")
    environment = {name: value for name, value in os.environ.items() if name not in dropped}
    for name, sub in (("HOME", "home"), ("XDG_DATA_HOME", "data"), ("XDG_CONFIG_HOME", "config"),
                      ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "runtime"),
                      ("TMPDIR", "tmp")):
        path = os.path.join(folder, sub)
        os.makedirs(path, mode=0o700, exist_ok=True)
        environment[name] = path
    return environment


class Collector:
    """kivcollect serve on 127.0.0.1, any free port, with a store of its own."""

    def __init__(self, program, folder, options=()):
        self.program = program
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.store = os.path.join(folder, "events.sqlite")
        self.options = list(options)
        self.process = None
        self.port = 0
        self.output = b""

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        command = [self.program, "serve", "--listen", "127.0.0.1:0", "--store", self.store,
                   "--key-file", os.path.join(self.folder, "kivcollect.key"), "--rate", "0",
                   "--sync", "normal"] + self.options
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        env=isolated_environment(self.folder))
        deadline = time.monotonic() + 30 * SCALE
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.output += chunk
                found = re.search(rb"listening on http://127\.0\.0\.1:(\d+)", self.output)
                if found:
                    self.port = int(found.group(1))
                    return
            if self.process.poll() is not None:
                break
        self.stop()
        raise RuntimeError("kivcollect did not start: " + self.output.decode(errors="replace"))

    def stop(self):
        """SIGTERM to its process id, and SIGKILL when it has not ended within the bound."""
        if not self.process:
            return None
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=20 * SCALE)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=20 * SCALE)
        self.process.stdout.close()
        code = self.process.returncode
        self.process = None
        return code

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=30 * SCALE)

    def post(self, body, headers):
        connection = self.connection()
        try:
            connection.request("POST", "/report", body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def post_events(self, events, threads=8):
        """Posts every event's document as the stand-in does, some at once (the collector
        commits those that arrive together in one transaction); each must be stored."""
        def post_part(part):
            connection = self.connection()
            try:
                for event in part:
                    connection.request("POST", "/report", body=event.document(),
                                       headers=event.headers())
                    response = connection.getresponse()
                    answer = response.read()
                    if response.status != 200 or not answer.startswith(b"stored"):
                        raise RuntimeError("report not stored: %d %r" % (response.status, answer))
            finally:
                connection.close()
        parts = [events[i::threads] for i in range(threads)]
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            for done in pool.map(post_part, parts):
                pass

    def get(self, path, token=None):
        connection = self.connection()
        try:
            headers = {"Authorization": "Bearer " + token} if token else {}
            connection.request("GET", path, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()


# Run in the page: every data table, headline figure, chart and canvas as plain values.
READ_PAGE = r"""
const cells = (row) => Object.fromEntries([...row.cells].map((cell) =>
    [cell.dataset.key, {value: cell.dataset.value, text: cell.textContent,
                        returned: cell.dataset.returned}]));
const tables = {};
for (const table of document.querySelectorAll('table[data-table]')) {
    tables[table.dataset.table] = {
        columns: [...table.tHead.rows[0].cells].map((cell) =>
            ({key: cell.dataset.key, label: cell.textContent.replace(/ [▲▼]$/, '')})),
        rows: [...table.tBodies[0].rows].map(cells),
    };
}
const figures = {};
for (const card of document.querySelectorAll('[data-figure]')) {
    figures[card.dataset.figure] = {value: card.dataset.value, previous: card.dataset.previous,
                                    change: card.dataset.change,
                                    text: card.querySelector('.value').textContent,
                                    changeText: card.querySelector('.change').textContent};
}
const charts = {};
for (const canvas of document.querySelectorAll('canvas[data-chart]')) {
    const chart = window.Chart ? Chart.getChart(canvas) : null;
    let coloured = 0;
    let drawn = 0;
    if (chart && canvas.width && canvas.height) {
        const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        for (let i = 0; i < pixels.length; i += 4) {
            if (pixels[i + 3] === 0)
                continue;
            ++drawn;
            const high = Math.max(pixels[i], pixels[i + 1], pixels[i + 2]);
            const low = Math.min(pixels[i], pixels[i + 1], pixels[i + 2]);
            if (pixels[i + 3] > 150 && high - low > 60)
                ++coloured;
        }
    }
    charts[canvas.dataset.chart] = {
        visible: canvas.offsetParent !== null,
        drawn, coloured,
        labels: chart ? chart.data.labels : null,
        datasets: chart ? chart.data.datasets.map((d) => ({label: d.label, data: d.data})) : null,
    };
}
const panels = {};
for (const panel of document.querySelectorAll('[data-panel]')) {
    const message = panel.querySelector('.empty');
    const csv = panel.querySelector('a.csv');
    panels[panel.dataset.panel] = {shown: panel.dataset.shown || '',
                                   message: message.hidden ? '' : message.textContent,
                                   category: panel.dataset.category || '',
                                   csv: csv.hidden ? '' : csv.getAttribute('download')};
}
const health = {};
for (const figure of document.querySelectorAll('[data-health]'))
    health[figure.dataset.health] = figure.querySelector('strong').textContent;
return {tables, figures, charts, panels, health, state: {...document.documentElement.dataset},
        hash: location.hash,
        products: [...document.querySelectorAll('#product option')].map((o) => o.textContent),
        product: document.querySelector('#product').value,
        headline: document.querySelector('#headline').textContent,
        signin: !document.querySelector('#signin').hidden,
        dashboard: !document.querySelector('#dashboard').hidden,
        notice: document.querySelector('#notice').hidden ? ''
                                                          : document.querySelector('#notice').textContent};
"""

# Run in the page: whether anything sticks out of the window, and which panels or figures
# overlap one another.
READ_LAYOUT = r"""
const width = document.documentElement.clientWidth;
const boxes = [...document.querySelectorAll('.panel, .figure, .top, .health-figure')]
    .filter((e) => e.offsetParent !== null)
    .map((e) => ({name: e.dataset.panel || e.dataset.figure || e.dataset.health || e.className,
                  box: e.getBoundingClientRect()}));
const overlaps = [];
for (let i = 0; i < boxes.length; ++i) {
    for (let j = i + 1; j < boxes.length; ++j) {
        const a = boxes[i].box, b = boxes[j].box;
        const inside = (a.left <= b.left && a.right >= b.right && a.top <= b.top && a.bottom >= b.bottom)
            || (b.left <= a.left && b.right >= a.right && b.top <= a.top && b.bottom >= a.bottom);
        if (!inside && a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1
            && b.top < a.bottom - 1)
            overlaps.push(boxes[i].name + ' / ' + boxes[j].name);
    }
}
// Elements whose content is wider than they are (a table that scrolls sideways too), and
// elements that reach out of the window.
const cut = [];
for (const e of document.querySelectorAll('body *')) {
    if (e.offsetParent === null || e.tagName === 'CANVAS')
        continue;
    const style = getComputedStyle(e);
    // (A caption kept for screen readers only is one pixel wide.)
    if (e.scrollWidth > e.clientWidth + 1 && style.overflowX !== 'visible' && e.clientWidth > 1)
        cut.push(e.tagName + '.' + e.className);
    const r = e.getBoundingClientRect();
    if (r.right > width + 1 || r.left < -1)
        cut.push('outside the window: ' + e.tagName + '.' + e.className + ' ' + r.left + '..' + r.right);
}
return {scrollWidth: document.documentElement.scrollWidth, width, overlaps, cut};
"""


class Browser:
    """Chromium headless through chromedriver, with a new empty profile and downloads into a
    folder of the test."""

    def __init__(self, folder, width=1366, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        self.folder = folder
        self.downloads = os.path.join(folder, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        profile = tempfile.mkdtemp(prefix="profile-", dir=folder)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        arguments = ["--headless=new", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--no-default-browser-check", "--disable-dev-shm-usage",
                     "--disable-features=Translate,MediaRouter,OptimizationHints",
                     "--lang=en-US", "--user-data-dir=" + profile,
                     "--window-size=%d,%d" % (width, height)]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root; only then is it turned off.
            arguments.append("--no-sandbox")
        for argument in arguments:
            options.add_argument(argument)
        options.add_experimental_option("prefs", {
            "intl.accept_languages": "en-US",
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = Service(CHROMEDRIVER, env=isolated_environment(folder, preload=False),
                          log_path=os.path.join(folder, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_page_load_timeout(60 * SCALE)
        self.driver.set_script_timeout(60 * SCALE)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.resize(width, height)

    def quit(self):
        self.driver.quit()

    def resize(self, width, height=900):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1,
                                     "mobile": False})

    def state(self):
        return self.driver.execute_script("return {...document.documentElement.dataset};")

    def generation(self):
        return int(self.state().get("generation") or 0)

    def wait(self, after_generation=0, states=("ready",), timeout=60):
        """Until the page has finished a load after the given one and is in one of the states;
        the page's state then."""
        deadline = time.monotonic() + timeout * SCALE
        while True:
            state = self.state()
            if int(state.get("generation") or 0) > after_generation and \
                    state.get("state") in states:
                return state
            if time.monotonic() > deadline:
                raise AssertionError("the page did not get to %s: %r" % (states, state))
            time.sleep(0.05)

    def open(self, url, states=("ready",), timeout=60):
        self.driver.get(url)
        return self.wait(0, states, timeout)

    def read(self):
        return self.driver.execute_script(READ_PAGE)

    def layout(self):
        return self.driver.execute_script(READ_LAYOUT)

    def logs(self):
        return self.driver.get_log("browser")

    def severe(self):
        return [entry for entry in self.logs() if entry.get("level") == "SEVERE"]

    def change(self, element_id, value, states=("ready",)):
        """Sets a control as a reader would and waits for the load that follows."""
        before = self.generation()
        self.driver.execute_script(
            "const e = document.getElementById(arguments[0]); e.value = arguments[1];"
            "e.dispatchEvent(new Event('change', {bubbles: true}));", element_id, value)
        return self.wait(before, states)

    def click(self, selector, wait=True):
        before = self.generation()
        self.driver.find_element("css selector", selector).click()
        return self.wait(before) if wait else None

    def screenshot(self, path, width):
        """The whole page at that width."""
        self.resize(width, 900)
        height = self.driver.execute_script(
            "return Math.ceil(document.documentElement.getBoundingClientRect().height);")
        self.resize(width, height)
        # The charts follow their boxes' new sizes on the next frames.
        time.sleep(0.5)
        layout = self.layout()
        shot = self.driver.execute_cdp_cmd("Page.captureScreenshot", {"format": "png"})
        with open(path, "wb") as out:
            out.write(base64.b64decode(shot["data"]))
        self.resize(1366, 900)
        return layout

    def download(self, selector, timeout=20):
        """Clicks a CSV link and reads the file it saves."""
        link = self.driver.find_element("css selector", selector)
        name = link.get_attribute("download")
        path = os.path.join(self.downloads, name)
        if os.path.exists(path):
            os.remove(path)
        link.click()
        deadline = time.monotonic() + timeout * SCALE
        while not os.path.exists(path) or os.path.exists(path + ".crdownload"):
            if time.monotonic() > deadline:
                raise AssertionError("the CSV %s was not saved" % name)
            time.sleep(0.05)
        time.sleep(0.1)
        with open(path, encoding="utf-8", newline="") as saved:
            return name, saved.read()
