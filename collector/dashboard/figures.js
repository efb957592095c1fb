// What the panels show, made from the API's answers: the headline figures and one table per
// chart ({columns, rows}, raw values; the kinds say how a cell is shown). The charts, the data
// tables under them and the CSV files are all drawn from these tables.

import {pairLabel} from './format.js';

// Series of their own in the version chart; the other versions are added up.
export const versionSeries = 7;
export const topActions = 10;

const dayColumn = {key: 'day', label: 'Day (UTC)', kind: 'day'};

function sum(days, key) {
    return days.reduce((total, day) => total + day[key], 0);
}

// The overview's days added up: active installations as the average of the days.
export function totals(days) {
    return {
        active_installations: days.length ? sum(days, 'active_installations') / days.length : 0,
        runs: sum(days, 'runs'),
        installs: sum(days, 'installs'),
        updates: sum(days, 'updates'),
        events: sum(days, 'events'),
    };
}

export const headlineFigures = [
    {key: 'active_installations', label: 'Active installations', note: 'average per day',
     kind: 'decimal'},
    {key: 'runs', label: 'Runs', note: 'in the range', kind: 'count'},
    {key: 'installs', label: 'Installs', note: 'first runs', kind: 'count'},
    {key: 'updates', label: 'Updates', note: 'first runs of a new version', kind: 'count'},
    {key: 'events', label: 'Events', note: 'reports stored', kind: 'count'},
];

function hasAny(table, keys) {
    return table.rows.some((row) => keys.some((key) => row[key] > 0));
}

export function activeTable(days) {
    const table = {
        columns: [dayColumn, {key: 'active_installations', label: 'Active installations', kind: 'count'}],
        rows: days.map((day) => ({day: day.day, active_installations: day.active_installations})),
    };
    table.empty = !hasAny(table, ['active_installations']);
    return table;
}

// Runs split by kind: installs, updates, and the ordinary runs (every other entry).
export function runsTable(days) {
    const table = {
        columns: [
            dayColumn,
            {key: 'installs', label: 'Installs', kind: 'count'},
            {key: 'updates', label: 'Updates', kind: 'count'},
            {key: 'ordinary', label: 'Ordinary runs', kind: 'count'},
            {key: 'runs', label: 'All runs', kind: 'count'},
        ],
        rows: days.map((day) => ({
            day: day.day,
            installs: day.installs,
            updates: day.updates,
            ordinary: Math.max(0, day.runs - day.installs - day.updates),
            runs: day.runs,
        })),
    };
    table.empty = !hasAny(table, ['runs']);
    table.series = ['installs', 'updates', 'ordinary'];
    return table;
}

// Active installations per version and day: the versionSeries versions with the most
// installation-days, each a column, the others added up in one.
export function versionsTable(days) {
    const weight = new Map();
    for (const day of days) {
        for (const version of day.versions) {
            const seen = weight.get(version.version) || {installations: 0, events: 0};
            seen.installations += version.active_installations;
            seen.events += version.events;
            weight.set(version.version, seen);
        }
    }
    const ranked = [...weight.entries()].sort((a, b) =>
        b[1].installations - a[1].installations || b[1].events - a[1].events
        || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0)).map((entry) => entry[0]);
    const shown = ranked.slice(0, versionSeries);
    const others = ranked.length > shown.length;
    const columns = [dayColumn, ...shown.map((name, index) =>
        ({key: 'v' + index, label: name, kind: 'count', version: name}))];
    if (others)
        columns.push({key: 'other', label: `Other versions (${ranked.length - shown.length})`, kind: 'count'});
    const rows = days.map((day) => {
        const row = {day: day.day};
        shown.forEach((name, index) => { row['v' + index] = 0; });
        if (others)
            row.other = 0;
        for (const version of day.versions) {
            const index = shown.indexOf(version.version);
            if (index >= 0)
                row['v' + index] = version.active_installations;
            else
                row.other += version.active_installations;
        }
        return row;
    });
    const table = {columns, rows};
    table.series = columns.slice(1).map((column) => column.key);
    table.empty = ranked.length === 0;
    return table;
}

// The top pairs of one of the answer's lists ('by_events' or 'by_installations').
export function actionsTable(answer, order) {
    const list = answer[order].slice(0, topActions);
    const table = {
        columns: [
            {key: 'rank', label: 'Rank', kind: 'count'},
            {key: 'category', label: 'Category', kind: 'text'},
            {key: 'action', label: 'Action', kind: 'text'},
            {key: 'events', label: 'Events', kind: 'count'},
            {key: 'installations', label: 'Installations', kind: 'count'},
        ],
        rows: list.map((pair, index) => ({
            rank: index + 1,
            category: pair.category,
            action: pair.action,
            label: pairLabel(pair.category, pair.action),
            events: pair.events,
            installations: pair.installations,
        })),
    };
    table.empty = table.rows.length === 0;
    return table;
}

// The categories of the pairs, most events first, without the pairs that have none.
export function categories(answer) {
    const names = [];
    for (const pair of answer.by_events) {
        if (pair.category !== null && !names.includes(pair.category))
            names.push(pair.category);
    }
    return names;
}

export function coreFunctionsTable(answer) {
    const table = {
        columns: [
            {key: 'name', label: 'Core function', kind: 'text'},
            {key: 'starts', label: 'Starts', kind: 'count'},
            {key: 'ends', label: 'Ends', kind: 'count'},
            {key: 'completion_rate', label: 'Completion', kind: 'share'},
            {key: 'installations', label: 'Installations', kind: 'count'},
        ],
        rows: answer.core_functions.map((f) => ({...f})),
    };
    table.empty = table.rows.length === 0;
    return table;
}

// Sorted by one column, descending or ascending; a missing value (no starts) always last, ties
// by name.
export function sortRows(rows, key, descending) {
    return [...rows].sort((a, b) => {
        const x = a[key];
        const y = b[key];
        if (x === null || y === null)
            return x === y ? 0 : x === null ? 1 : -1;
        let order = typeof x === 'string' ? x.localeCompare(y) : x - y;
        if (descending)
            order = -order;
        return order || a.name.localeCompare(b.name);
    });
}

// The funnel: each step's installations, the share of the first step's, and the drop-off from
// the step before (negative when fewer got there; the API does not force a funnel to shrink).
export function stepsTable(answer) {
    const steps = answer.steps;
    const first = steps.length ? steps[0].installations : 0;
    const table = {
        columns: [
            {key: 'step', label: 'Step', kind: 'count'},
            {key: 'installations', label: 'Installations', kind: 'count'},
            {key: 'events', label: 'Events', kind: 'count'},
            {key: 'of_first', label: 'Of the first step', kind: 'share'},
            {key: 'drop_off', label: 'Drop-off from the step before', kind: 'share'},
        ],
        rows: steps.map((step, index) => {
            const before = index > 0 ? steps[index - 1].installations : null;
            return {
                step: step.step,
                installations: step.installations,
                events: step.events,
                of_first: first > 0 ? step.installations / first : null,
                drop_off: before ? (before - step.installations) / before : null,
            };
        }),
    };
    table.empty = table.rows.length === 0;
    return table;
}

export const retentionDays = [1, 7, 30];

export function retentionTable(answer) {
    const columns = [
        {key: 'day', label: 'Cohort (first seen, UTC)', kind: 'cohort'},
        {key: 'installations', label: 'Installations', kind: 'count'},
    ];
    for (const offset of retentionDays)
        columns.push({key: 'day_' + offset, label: `Day ${offset}`, kind: 'retention'});
    const table = {
        columns,
        rows: answer.cohorts.map((cohort) => {
            const row = {day: cohort.day, installations: cohort.installations};
            for (const offset of retentionDays) {
                // null: that day is still to come; a share of null: an empty cohort.
                const kept = cohort['day_' + offset];
                row['known_' + offset] = kept !== null;
                row['day_' + offset] = kept === null ? null : kept.share;
                row['returned_' + offset] = kept === null ? null : kept.returned;
            }
            return row;
        }),
    };
    table.empty = !hasAny(table, ['installations']);
    return table;
}

// The CSV of the retention keeps the counts beside the shares.
export function retentionCsvTable(table) {
    const columns = [table.columns[0], table.columns[1]];
    for (const offset of retentionDays) {
        columns.push({key: 'returned_' + offset, label: `Returned on day ${offset}`, kind: 'count'});
        columns.push({key: 'day_' + offset, label: `Share on day ${offset}`, kind: 'share'});
    }
    return {columns, rows: table.rows};
}

export function healthTable(answer) {
    const rows = [
        {kind: 'accepted', label: 'Accepted', requests: answer.accepted},
        {kind: 'duplicates', label: 'Duplicates', requests: answer.duplicates},
    ];
    const reasons = Object.entries(answer.rejected).sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
    for (const [reason, requests] of reasons)
        rows.push({kind: 'rejected', label: 'Rejected: ' + reason, reason, requests});
    const table = {
        columns: [
            {key: 'label', label: 'Requests', kind: 'text'},
            {key: 'requests', label: 'Count', kind: 'count'},
        ],
        rows,
    };
    table.rejected = reasons.reduce((total, entry) => total + entry[1], 0);
    table.empty = answer.accepted + answer.duplicates + table.rejected === 0;
    return table;
}
