// Numbers, shares, changes and days as the dashboard shows them, in the reader's locale:
// thousands separators, percentages, short UTC dates.

const locale = navigator.languages && navigator.languages.length ? navigator.languages[0] : 'en-US';
const integerFormat = new Intl.NumberFormat(locale, {maximumFractionDigits: 0});
const decimalFormat = new Intl.NumberFormat(locale, {maximumFractionDigits: 1});
const percentFormat = new Intl.NumberFormat(locale, {style: 'percent', maximumFractionDigits: 1});
const changeFormat = new Intl.NumberFormat(locale,
    {style: 'percent', maximumFractionDigits: 1, signDisplay: 'exceptZero'});
const shortDayFormat = new Intl.DateTimeFormat(locale,
    {month: 'short', day: 'numeric', timeZone: 'UTC'});
const longDayFormat = new Intl.DateTimeFormat(locale,
    {weekday: 'short', year: 'numeric', month: 'short', day: 'numeric', timeZone: 'UTC'});

export const missing = '–';

export function count(value) {
    return value === null || value === undefined ? missing : integerFormat.format(value);
}

export function decimal(value) {
    return value === null || value === undefined ? missing : decimalFormat.format(value);
}

export function share(value) {
    return value === null || value === undefined ? missing : percentFormat.format(value);
}

export function signedShare(value) {
    return changeFormat.format(value);
}

export function shortDay(day) {
    return shortDayFormat.format(new Date(day + 'T00:00:00Z'));
}

export function longDay(day) {
    return longDayFormat.format(new Date(day + 'T00:00:00Z'));
}

export function bytes(value) {
    const units = ['B', 'KB', 'MB', 'GB', 'TB'];
    let scaled = value;
    let unit = 0;
    while (scaled >= 1000 && unit < units.length - 1) {
        scaled /= 1000;
        ++unit;
    }
    return decimalFormat.format(scaled) + ' ' + units[unit];
}

// A figure against the one of the period before: the ratio of the change (null when there is
// nothing to compare with) and what to say about it.
export function change(current, before, periodDays) {
    const period = periodDays === 1 ? 'the day before' : `the previous ${count(periodDays)} days`;
    if (before === 0 && current === 0)
        return {ratio: 0, direction: 'same', text: `none, as in ${period}`};
    if (before === 0)
        return {ratio: null, direction: 'up', text: `new: none in ${period}`};
    const ratio = (current - before) / before;
    if (ratio === 0)
        return {ratio, direction: 'same', text: `no change against ${period}`};
    return {
        ratio,
        direction: ratio > 0 ? 'up' : 'down',
        text: `${ratio > 0 ? '▲' : '▼'} ${share(Math.abs(ratio))} against ${period}`,
    };
}

// A category and action pair as one label; null parts as "(none)".
export function pairLabel(category, action) {
    return `${category ?? '(none)'} › ${action ?? '(none)'}`;
}
