// The dashboard's wiring: the product and range the reader chose (kept in the address's
// fragment, so that a reload or a shared link shows the same), the questions asked for them,
// each panel drawn as its answer arrives, and the sign-in when the collector wants its token.
//
// <html data-state> says where the page is, for readers and the browser test alike: loading,
// ready, signin or invalid (a range that cannot be asked); data-generation counts the
// loads finished, data-load-ms is the last full load's time and data-shown-at-ms the time from
// the page's start to the first full load shown.

import * as api from './api.js';
import * as charts from './charts.js';
import * as days from './days.js';
import * as figures from './figures.js';
import * as format from './format.js';
import {element, heatClass, Panel} from './panel.js';

const page = document.documentElement;
const byId = (id) => document.getElementById(id);

const state = {
    products: null, // the products answer's list, once asked
    product: '',
    range: '30', // '7', '30', '90' or 'custom'
    from: '', // of a custom range
    to: '',
    category: '', // of the steps
    actionsOrder: 'by_events',
    coreSort: {key: 'starts', descending: true},
    answers: {}, // of the last load, for what the reader re-sorts without asking again
    shownRange: null, // the range of the last full load
    signingIn: false,
    loadsFinished: 0,
    firstShown: false,
};

// ---- Panels ----------------------------------------------------------------------------------

const grid = byId('panels');
const panels = {
    active: new Panel(grid, {
        id: 'active', chart: true, title: 'Active installations per day',
        note: 'Distinct installations with any event on the UTC day.',
    }),
    runs: new Panel(grid, {
        id: 'runs', chart: true, title: 'Installs, updates and ordinary runs per day',
        note: 'Runs by their start: a first install, the first run of a new version, any other.',
    }),
    versions: new Panel(grid, {
        id: 'versions', chart: true, wide: true, title: 'Version adoption',
        note: `Active installations per product version and day: the ${figures.versionSeries} `
            + 'largest versions, the others together.',
    }),
    actions: new Panel(grid, {
        id: 'actions', chart: true, title: 'Top actions',
        note: `The ${figures.topActions} category and action pairs with the most events.`,
    }),
    steps: new Panel(grid, {
        id: 'steps', chart: true, title: 'Steps of a category',
        note: 'Installations that reported each function step; above each bar the change '
            + 'from the step before.',
    }),
    core: new Panel(grid, {
        id: 'core', title: 'Core functions',
        note: 'Starts, ends and their completion rate (ends ÷ starts; above 100 % when the '
            + 'range cuts starts off).',
        header: coreHeader,
    }),
    retention: new Panel(grid, {
        id: 'retention', title: 'Retention',
        note: 'Of the installations first seen on a day, the share seen again exactly 1, 7 and '
            + '30 days later.',
    }),
    health: new Panel(grid, {
        id: 'health', chart: true, title: 'Ingest health',
        note: 'Reports taken and refused since the store was made, for every product.',
    }),
};
const allPanels = Object.values(panels);
// The headline figures, where an overview that failed says so.
const headline = {
    error: (text) => byId('headline').replaceChildren(element('p', {class: 'empty error'}, text)),
};

// The order of the top actions.
const orderBox = element('fieldset', {class: 'toggle'});
orderBox.append(element('legend', {}, 'Order'));
for (const [value, text] of [['by_events', 'By events'], ['by_installations', 'By installations']]) {
    const label = element('label');
    const radio = element('input', {type: 'radio', name: 'actions-order', value});
    radio.checked = value === state.actionsOrder;
    radio.addEventListener('change', () => {
        state.actionsOrder = value;
        if (state.answers.actions)
            renderActions(state.answers.actions);
        markFinished();
    });
    label.append(radio, ' ' + text);
    orderBox.append(label);
}
panels.actions.controls.append(orderBox);

// The category of the funnel.
const categoryLabel = element('label', {}, 'Category ');
const categorySelect = element('select', {id: 'category'});
categorySelect.disabled = true;
categoryLabel.append(categorySelect);
panels.steps.controls.append(categoryLabel);
categorySelect.addEventListener('change', () => {
    state.category = categorySelect.value;
    writeFragment();
    loadSteps();
});

// The retention's colour key.
function retentionKey() {
    const key = element('p', {class: 'heat-key'});
    key.append('Share seen again: ');
    for (const [band, text] of [[0, '0 %'], [1, '≤ 10 %'], [2, '≤ 25 %'], [3, '≤ 50 %'],
                                [4, '≤ 75 %'], [5, '> 75 %']]) {
        key.append(element('span', {class: 'heat-' + band}, text));
    }
    return key;
}

// ---- The chosen product and range ------------------------------------------------------------

function readFragment() {
    const given = new URLSearchParams(window.location.hash.slice(1));
    state.product = given.get('product') || '';
    const range = given.get('range') || '';
    if (['7', '30', '90'].includes(range))
        state.range = range;
    if (days.isDay(given.get('from') || '') && days.isDay(given.get('to') || '')) {
        state.range = 'custom';
        state.from = given.get('from');
        state.to = given.get('to');
    }
    state.category = given.get('category') || '';
}

function writeFragment() {
    const kept = new URLSearchParams();
    if (state.product)
        kept.set('product', state.product);
    if (state.range === 'custom') {
        kept.set('from', state.from);
        kept.set('to', state.to);
    } else {
        kept.set('range', state.range);
    }
    if (state.category)
        kept.set('category', state.category);
    history.replaceState(null, '', '#' + kept.toString());
}

function chosenRange() {
    if (state.range === 'custom')
        return {from: state.from, to: state.to};
    return days.lastDays(Number(state.range), days.today());
}

// What is wrong with a range the API would refuse; empty when it can be asked.
function rangeProblem(range) {
    if (!days.isDay(range.from) || !days.isDay(range.to))
        return 'Choose a From day and a To day.';
    if (range.from > range.to)
        return 'The From day must not be after the To day.';
    if (days.length(range.from, range.to) > days.maxRangeDays)
        return `A range may span at most ${format.count(days.maxRangeDays)} days.`;
    return '';
}

function showControls() {
    byId('range').value = state.range;
    byId('dates').hidden = state.range !== 'custom';
    const range = chosenRange();
    byId('from').value = range.from;
    byId('to').value = range.to;
    byId('signout').hidden = api.token() === '';
}

function renderProducts() {
    const select = byId('product');
    const names = state.products.map((p) => p.product);
    if (!names.includes(state.product)) {
        // The product with the most events, when none was chosen or it has gone.
        const busiest = [...state.products].sort((a, b) => b.events - a.events)[0];
        state.product = busiest ? busiest.product : '';
    }
    const options = names.map((name) => {
        const option = element('option', {value: name}, name);
        option.selected = name === state.product;
        return option;
    });
    if (!options.length)
        options.push(element('option', {value: ''}, 'No products yet'));
    select.replaceChildren(...options);
    select.disabled = names.length === 0;
}

// ---- Loads -----------------------------------------------------------------------------------

// One round of questions: a full one (every panel) or the steps alone. A new full load ends
// every load under way, a new steps load the steps load under way.
const running = {full: null, steps: null};

class Load {
    constructor(kind) {
        if (kind === 'full') {
            running.full?.abort();
            running.steps?.abort();
        } else {
            running.steps?.abort();
        }
        running[kind] = this;
        this.kind = kind;
        this.controller = new AbortController();
        this.started = performance.now();
        this.signIn = null;
        this.failures = 0;
        page.dataset.state = 'loading';
        byId('status').textContent = 'Loading…';
    }

    get current() {
        return running[this.kind] === this;
    }

    abort() {
        if (running[this.kind] === this)
            running[this.kind] = null;
        this.controller.abort();
    }

    ask(question, parameters) {
        return api.ask(question, parameters, this.controller.signal);
    }

    // Draws the answers with render() while this load is still the current one; a refusal
    // other than 401 is shown in the panels that needed the answer. Never rejects.
    async settle(asked, targets, render) {
        try {
            const answer = await asked;
            if (this.current)
                render(answer);
        } catch (failure) {
            if (!this.current || failure.name === 'AbortError')
                return;
            if (failure instanceof api.SignInNeeded) {
                this.signIn = this.signIn || failure;
                this.controller.abort();
                return;
            }
            ++this.failures;
            const reason = failure instanceof api.ApiError
                ? `The collector could not answer (${failure.status}): ${failure.reason}`
                : `The collector could not be reached: ${failure.message}`;
            for (const panel of targets)
                panel.error(reason);
        }
    }

    // After the last answer: the sign-in when one was refused, else the page is ready.
    async end() {
        if (!this.current)
            return;
        if (this.signIn) {
            running[this.kind] = null;
            showSignIn(this.signIn.tokenSent);
            return;
        }
        // The charts are drawn; let the browser paint them before saying so.
        await new Promise((resolve) => requestAnimationFrame(() => resolve()));
        if (!this.current)
            return;
        running[this.kind] = null;
        if (this.kind === 'full') {
            page.dataset.loadMs = String(Math.round(performance.now() - this.started));
            if (!state.firstShown) {
                state.firstShown = true;
                page.dataset.shownAtMs = String(Math.round(performance.now()));
            }
        }
        page.dataset.failures = String(this.failures);
        const time = new Date().toISOString().slice(11, 19);
        byId('status').textContent = this.failures
            ? `Updated ${time} UTC; ${format.count(this.failures)} questions failed`
            : `Updated ${time} UTC`;
        markFinished();
    }
}

function markFinished() {
    if (running.full || running.steps || state.signingIn)
        return;
    page.dataset.generation = String(++state.loadsFinished);
    page.dataset.state = page.dataset.invalid ? 'invalid' : 'ready';
}

function fileName(id) {
    const range = state.shownRange || chosenRange();
    const product = state.product.replace(/[^A-Za-z0-9._-]+/g, '_');
    return `${id}-${product}-${range.from}-${range.to}.csv`;
}

async function load({askProducts = false} = {}) {
    const current = new Load('full');
    hideNotice();
    const health = current.settle(current.ask('health', {}), [panels.health], renderHealth);
    if (askProducts || !state.products) {
        await current.settle(current.ask('products', {}), [], (answer) => {
            state.products = answer.products;
            renderProducts();
        });
        if (!current.current || current.signIn || !state.products) {
            await health;
            if (!state.products && current.current && !current.signIn)
                showNotice('The collector did not name its products; try Refresh.');
            return current.end();
        }
    }
    const jobs = [health];
    delete page.dataset.invalid;
    if (!state.product) {
        state.answers = {};
        emptyStore();
    } else {
        const range = chosenRange();
        const problem = rangeProblem(range);
        if (problem) {
            page.dataset.invalid = 'true';
            showNotice(problem);
            await health;
            return current.end();
        }
        state.shownRange = range;
        writeFragment();
        showPeriod(range);
        jobs.push(...askAll(current, range));
    }
    await Promise.all(jobs);
    return current.end();
}

function askAll(current, range) {
    const base = {product: state.product, from: range.from, to: range.to};
    const before = days.previous(range);
    const periodDays = days.length(range.from, range.to);
    const overview = Promise.all([
        current.ask('overview', base),
        current.ask('overview', {...base, from: before.from, to: before.to}),
    ]);
    // The steps of the category chosen before are asked at once; whether it is still one of the
    // range's categories is known with the actions.
    const chosen = state.category;
    const earlySteps = chosen ? current.ask('steps', {...base, category: chosen}) : null;
    earlySteps?.catch(() => {}); // settled below, or not needed
    return [
        current.settle(overview, [headline, panels.active, panels.runs], ([now, then]) => {
            renderHeadline(now, then, periodDays);
            renderActive(now);
            renderRuns(now);
        }),
        current.settle(current.ask('versions', base), [panels.versions], renderVersions),
        current.settle(current.ask('actions', {...base, limit: 1000}), [panels.actions, panels.steps],
                       (answer) => {
                           state.answers.actions = answer;
                           renderActions(answer);
                       }).then(() => {
            if (!current.current || !state.answers.actions || current.signIn)
                return;
            return stepsFor(current, base, figures.categories(state.answers.actions), chosen,
                            earlySteps);
        }),
        current.settle(current.ask('core-functions', base), [panels.core], (answer) => {
            state.answers.core = answer;
            renderCore(answer);
        }),
        current.settle(current.ask('retention', base), [panels.retention], renderRetention),
    ];
}

// The funnel of the chosen category while it is one of the range's; else of the first category,
// by events, that has steps (asked a few at a time).
async function stepsFor(current, base, names, chosen, earlySteps) {
    fillCategories(names);
    if (!names.length)
        return panels.steps.empty('No categories reported in this range.');
    if (earlySteps && names.includes(chosen))
        return current.settle(earlySteps, [panels.steps], renderSteps);
    const found = {answer: null};
    const probe = async () => {
        for (let first = 0; first < names.length && !found.answer; first += 3) {
            const batch = names.slice(first, first + 3);
            const answers = await Promise.all(
                batch.map((name) => current.ask('steps', {...base, category: name})));
            const index = answers.findIndex((answer) => answer.steps.length > 0);
            if (index >= 0)
                found.answer = answers[index];
        }
        return found.answer || {product: base.product, category: names[0], steps: []};
    };
    return current.settle(probe(), [panels.steps], (answer) => {
        state.category = answer.category;
        fillCategories(names);
        writeFragment();
        renderSteps(answer);
    });
}

function fillCategories(names) {
    const options = names.map((name) => {
        const option = element('option', {value: name}, name);
        option.selected = name === state.category;
        return option;
    });
    categorySelect.replaceChildren(...options);
    categorySelect.disabled = names.length === 0;
}

async function loadSteps() {
    const range = state.shownRange;
    if (!range || !state.product)
        return;
    const current = new Load('steps');
    await current.settle(
        current.ask('steps', {product: state.product, from: range.from, to: range.to,
                              category: state.category}),
        [panels.steps], renderSteps);
    return current.end();
}

// ---- Rendering -------------------------------------------------------------------------------

function showPeriod(range) {
    const length = days.length(range.from, range.to);
    byId('period').textContent = `${state.product}: ${format.longDay(range.from)} to `
        + `${format.longDay(range.to)} (${format.count(length)} ${length === 1 ? 'day' : 'days'}, UTC), `
        + 'the changes against the days just before';
}

function renderHeadline(now, then, periodDays) {
    const current = figures.totals(now.days);
    const before = figures.totals(then.days);
    const cards = figures.headlineFigures.map((figure) => {
        const card = element('article', {class: 'figure', 'data-figure': figure.key});
        const change = format.change(current[figure.key], before[figure.key], periodDays);
        card.dataset.value = String(current[figure.key]);
        card.dataset.previous = String(before[figure.key]);
        card.dataset.change = change.ratio === null ? '' : String(change.ratio);
        const value = figure.kind === 'decimal' ? format.decimal(current[figure.key])
                                                : format.count(current[figure.key]);
        card.append(element('h3', {}, figure.label),
                    element('p', {class: 'value'}, value),
                    element('p', {class: 'figure-note'}, figure.note),
                    element('p', {class: 'change ' + change.direction}, change.text));
        return card;
    });
    byId('headline').replaceChildren(...cards);
}

// A chart's panel: the message when its table is empty, else the chart and its table.
function showChart(panel, table, emptyText, file, draw) {
    if (table.empty)
        return panel.empty(emptyText);
    panel.show(table, {fileName: fileName(file), draw});
}

function renderActive(answer) {
    const table = figures.activeTable(answer.days);
    showChart(panels.active, table, 'No active installations in this range.',
              'active-installations',
              (canvas) => charts.line(canvas, table, 'active_installations', 'Active installations'));
}

function renderRuns(answer) {
    const table = figures.runsTable(answer.days);
    showChart(panels.runs, table, 'No runs in this range.', 'runs',
              (canvas) => charts.stacked(canvas, table, 'Runs', 'bars'));
}

function renderVersions(answer) {
    const table = figures.versionsTable(answer.days);
    showChart(panels.versions, table, 'No versions reported in this range.', 'versions',
              (canvas) => charts.stacked(canvas, table, 'Active installations', 'area'));
}

function renderActions(answer) {
    const table = figures.actionsTable(answer, state.actionsOrder);
    const byEvents = state.actionsOrder === 'by_events';
    panels.actions.note.textContent = `The ${figures.topActions} category and action pairs with `
        + `the most ${byEvents ? 'events' : 'installations'}.`;
    const measure = byEvents ? 'events' : 'installations';
    showChart(panels.actions, table, 'No actions in this range.', 'actions-' + measure,
              (canvas) => charts.horizontalBars(canvas, table.rows.map((row) => row.label),
                                                table.rows.map((row) => row[measure]),
                                                byEvents ? 'Events' : 'Installations',
                                                'Category › action'));
    panels.actions.box.classList.toggle('tall', table.rows.length > 6);
}

function coreHeader(column, th) {
    const sorted = state.coreSort.key === column.key;
    if (sorted)
        th.setAttribute('aria-sort', state.coreSort.descending ? 'descending' : 'ascending');
    const button = element('button', {type: 'button', class: 'sort', 'data-sort': column.key});
    button.textContent = column.label + (sorted ? (state.coreSort.descending ? ' ▼' : ' ▲') : '');
    button.title = `Sort by ${column.label.toLowerCase()}`;
    button.addEventListener('click', () => {
        state.coreSort = sorted ? {key: column.key, descending: !state.coreSort.descending}
                                : {key: column.key, descending: column.kind !== 'text'};
        renderCore(state.answers.core);
        markFinished();
    });
    th.append(button);
}

function renderCore(answer) {
    const table = figures.coreFunctionsTable(answer);
    if (table.empty)
        return panels.core.empty('No core functions reported in this range.');
    table.rows = figures.sortRows(table.rows, state.coreSort.key, state.coreSort.descending);
    panels.core.show(table, {fileName: fileName('core-functions')});
}

function renderSteps(answer) {
    const table = figures.stepsTable(answer);
    panels.steps.root.dataset.category = answer.category;
    showChart(panels.steps, table,
              `No steps reported for the category “${answer.category}” in this range.`, 'steps',
              (canvas) => charts.funnel(canvas, table));
}

function renderRetention(answer) {
    const table = figures.retentionTable(answer);
    if (table.empty)
        return panels.retention.empty('No installations first seen in this range.');
    panels.retention.show(table, {
        fileName: fileName('retention'),
        csvTable: figures.retentionCsvTable(table),
        decorate: (cell, column, row) => {
            if (column.kind !== 'retention')
                return;
            const offset = column.key.slice(4);
            cell.dataset.returned = row['returned_' + offset] === null ? '' : String(row['returned_' + offset]);
            if (!row['known_' + offset]) {
                cell.textContent = 'not yet';
                cell.classList.add('heat-none');
                cell.title = `Day ${offset} of this cohort is still to come`;
                return;
            }
            cell.classList.add(heatClass(row[column.key]));
            cell.title = `${format.count(row['returned_' + offset])} of `
                + `${format.count(row.installations)} installations seen again on day ${offset}`;
        },
    });
    panels.retention.extra.append(retentionKey());
}

function renderHealth(answer) {
    const table = figures.healthTable(answer);
    if (table.empty)
        return panels.health.empty('Nothing has reached this collector yet.');
    const refusals = table.rows.filter((row) => row.kind === 'rejected');
    panels.health.show(table, {
        fileName: 'ingest-health.csv',
        noChart: 'No request was refused.',
        draw: refusals.length ? (canvas) => charts.horizontalBars(
            canvas, refusals.map((row) => row.reason), refusals.map((row) => row.requests),
            'Refused requests', 'Reason') : null,
    });
    const figuresRow = element('div', {class: 'health-figures'});
    for (const [key, label, value] of [
        ['accepted', 'Accepted', format.count(answer.accepted)],
        ['duplicates', 'Duplicates', format.count(answer.duplicates)],
        ['rejected', 'Refused', format.count(table.rejected)],
        ['store_bytes', 'Store size', format.bytes(answer.store_bytes)],
    ]) {
        const figure = element('p', {class: 'health-figure', 'data-health': key});
        figure.append(element('span', {class: 'label'}, label), element('strong', {}, value));
        figuresRow.append(figure);
    }
    panels.health.lead.append(figuresRow);
}

function emptyStore() {
    byId('headline').replaceChildren(element('p', {class: 'empty'}, 'The store holds no reports yet.'));
    byId('period').textContent = '';
    fillCategories([]);
    for (const panel of allPanels) {
        if (panel !== panels.health)
            panel.empty('No data: the store holds no reports yet.');
    }
}

function clearAll() {
    byId('headline').replaceChildren();
    byId('period').textContent = '';
    state.answers = {};
    for (const panel of allPanels)
        panel.clear();
}

// ---- Notices and sign-in ---------------------------------------------------------------------

function showNotice(text) {
    const notice = byId('notice');
    notice.textContent = text;
    notice.hidden = false;
}

function hideNotice() {
    if (!charts.available())
        return; // the note on Chart.js stays
    byId('notice').hidden = true;
}

function showSignIn(tokenRefused) {
    running.full?.abort();
    running.steps?.abort();
    state.signingIn = true;
    state.products = null;
    clearAll();
    // Nothing of the store stays in the page, shown or not.
    byId('product').replaceChildren(element('option', {value: ''}, 'Sign in first'));
    byId('product').disabled = true;
    fillCategories([]);
    if (tokenRefused)
        api.forgetToken();
    byId('dashboard').hidden = true;
    byId('controls').hidden = true;
    byId('signin').hidden = false;
    const error = byId('signin-error');
    error.hidden = !tokenRefused;
    error.textContent = tokenRefused ? 'The collector did not accept that token.' : '';
    byId('status').textContent = 'Sign in to see the data';
    page.dataset.state = 'signin';
    page.dataset.generation = String(++state.loadsFinished);
    byId('token').focus();
}

byId('signin-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const given = byId('token').value.trim();
    if (!given)
        return;
    api.keepToken(given);
    byId('token').value = '';
    state.signingIn = false;
    byId('signin').hidden = true;
    byId('dashboard').hidden = false;
    byId('controls').hidden = false;
    showControls();
    load({askProducts: true});
});

byId('signout').addEventListener('click', () => {
    api.forgetToken();
    showControls();
    load({askProducts: true});
});

// ---- Controls --------------------------------------------------------------------------------

byId('controls').addEventListener('submit', (event) => event.preventDefault());

byId('product').addEventListener('change', (event) => {
    state.product = event.target.value;
    load();
});

byId('range').addEventListener('change', (event) => {
    if (event.target.value === 'custom') {
        // The dates start as the range shown until now.
        const shown = chosenRange();
        state.from = shown.from;
        state.to = shown.to;
    }
    state.range = event.target.value;
    showControls();
    load();
});

for (const id of ['from', 'to']) {
    byId(id).addEventListener('change', (event) => {
        state[id] = event.target.value;
        load();
    });
}

byId('refresh').addEventListener('click', () => load({askProducts: true}));

window.addEventListener('hashchange', () => {
    readFragment();
    showControls();
    load({askProducts: true});
});

// ---- Start -----------------------------------------------------------------------------------

if (!charts.available()) {
    showNotice('Chart.js is not installed on the collector\'s machine (Debian: apt-get install '
               + 'libjs-chart.js), so no chart is drawn; every chart\'s figures are in its data '
               + 'table.');
    page.dataset.charts = 'missing';
}
readFragment();
showControls();
load({askProducts: true});
