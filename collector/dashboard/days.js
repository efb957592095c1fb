// UTC days as the API names them (YYYY-MM-DD), and the ranges the dashboard offers.

const dayMs = 86400000;

// The most days one question may span, both ends included (the API refuses more).
export const maxRangeDays = 400;

export function today() {
    return new Date().toISOString().slice(0, 10);
}

export function isDay(text) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(text))
        return false;
    const time = Date.parse(text + 'T00:00:00Z');
    return !Number.isNaN(time) && new Date(time).toISOString().startsWith(text);
}

export function addDays(day, count) {
    return new Date(Date.parse(day + 'T00:00:00Z') + count * dayMs).toISOString().slice(0, 10);
}

// Days from `from` to `to`, both included.
export function length(from, to) {
    return Math.round((Date.parse(to + 'T00:00:00Z') - Date.parse(from + 'T00:00:00Z')) / dayMs) + 1;
}

// The last `count` days up to `last`.
export function lastDays(count, last) {
    return {from: addDays(last, -(count - 1)), to: last};
}

// The range of the same length just before this one.
export function previous(range) {
    const days = length(range.from, range.to);
    return {from: addDays(range.from, -days), to: addDays(range.from, -1)};
}
