// The charts, drawn with Chart.js (window.Chart, Debian's libjs-chart.js): one look for all of
// them, colours that colour-blind readers can tell apart (Okabe and Ito's palette), titled axes,
// numbers with thousands separators, drawn at once without animation.

import {count, longDay, share, shortDay, signedShare} from './format.js';

export const palette = ['#0072B2', '#E69F00', '#009E73', '#D55E00', '#56B4E9', '#CC79A7',
                        '#F0E442'];
export const otherColour = '#7F7F7F';

export function available() {
    return typeof window.Chart === 'function';
}

function colourOf(index, key) {
    return key === 'other' ? otherColour : palette[index % palette.length];
}

function axis(title, ticks = {}) {
    return {
        title: {display: true, text: title, font: {weight: 'bold'}},
        ticks,
        grid: {color: '#e4e6ea'},
    };
}

const countTicks = {precision: 0, callback: (value) => count(value)};

// A day axis: short dates on the axis, long ones in the tooltip.
function dayAxis(days) {
    return axis('Day (UTC)', {
        autoSkip: true,
        autoSkipPadding: 14,
        maxRotation: 0,
        callback: (value, index) => shortDay(days[index]),
    });
}

function base(legend) {
    return {
        responsive: true,
        maintainAspectRatio: false,
        animation: false,
        normalized: true,
        interaction: {mode: 'index', intersect: false},
        plugins: {
            legend: {display: legend, position: 'bottom', labels: {boxWidth: 14, boxHeight: 14}},
            tooltip: {callbacks: {}},
        },
    };
}

function make(canvas, config) {
    return new window.Chart(canvas, config);
}

// One value per day as a line.
export function line(canvas, table, key, yTitle) {
    const days = table.rows.map((row) => row.day);
    const options = base(false);
    options.scales = {x: dayAxis(days), y: {...axis(yTitle, countTicks), beginAtZero: true}};
    options.plugins.tooltip.callbacks = {
        title: (items) => longDay(days[items[0].dataIndex]),
        label: (item) => `${item.dataset.label}: ${count(item.parsed.y)}`,
    };
    return make(canvas, {
        type: 'line',
        data: {
            labels: days,
            datasets: [{
                label: table.columns.find((column) => column.key === key).label,
                data: table.rows.map((row) => row[key]),
                borderColor: palette[0],
                backgroundColor: palette[0],
                pointRadius: days.length > 45 ? 0 : 3,
                borderWidth: 2,
                tension: 0,
            }],
        },
        options,
    });
}

// Several values per day stacked: bars, or areas (filled lines).
export function stacked(canvas, table, yTitle, kind) {
    const days = table.rows.map((row) => row.day);
    const options = base(true);
    options.scales = {
        x: {...dayAxis(days), stacked: true},
        y: {...axis(yTitle, countTicks), stacked: true, beginAtZero: true},
    };
    options.plugins.tooltip.callbacks = {
        title: (items) => longDay(days[items[0].dataIndex]),
        label: (item) => `${item.dataset.label}: ${count(item.parsed.y)}`,
    };
    const datasets = table.series.map((key, index) => {
        const column = table.columns.find((c) => c.key === key);
        const colour = colourOf(index, key);
        const dataset = {
            label: column.label,
            data: table.rows.map((row) => row[key]),
            backgroundColor: colour,
            borderColor: colour,
        };
        if (kind === 'area') {
            Object.assign(dataset, {
                fill: index === 0 ? 'origin' : '-1',
                backgroundColor: colour + 'CC',
                pointRadius: 0,
                borderWidth: 1,
            });
        }
        return dataset;
    });
    return make(canvas, {type: kind === 'area' ? 'line' : 'bar', data: {labels: days, datasets},
                         options});
}

// Below this width a chart's labels are shortened more and the label axis loses its title.
const narrowChart = 440;

// Horizontal bars, one per row, labelled by the row's label.
export function horizontalBars(canvas, labels, values, valueTitle, labelTitle) {
    const options = base(false);
    options.indexAxis = 'y';
    options.interaction = {mode: 'nearest', axis: 'y', intersect: false};
    const narrow = (width) => width < narrowChart;
    options.scales = {
        x: {...axis(valueTitle, countTicks), beginAtZero: true},
        y: axis(labelTitle, {
            autoSkip: false,
            callback(value, index) {
                const text = labels[index];
                const most = narrow(this.chart.width) ? 18 : 30;
                return text.length > most ? text.slice(0, most - 1) + '…' : text;
            },
        }),
    };
    options.scales.y.title.display = !narrow(canvas.parentElement.clientWidth);
    options.onResize = (chart, size) => {
        const title = chart.options.scales.y.title;
        if (title.display === narrow(size.width)) {
            title.display = !narrow(size.width);
            chart.update('none');
        }
    };
    options.plugins.tooltip.callbacks = {
        title: (items) => labels[items[0].dataIndex],
        label: (item) => `${valueTitle}: ${count(item.parsed.x)}`,
    };
    return make(canvas, {
        type: 'bar',
        data: {labels, datasets: [{label: valueTitle, data: values, backgroundColor: palette[0]}]},
        options,
    });
}

// Writes each step's drop-off from the step before above its bar.
const dropOffLabels = {
    id: 'kivDropOff',
    afterDatasetsDraw(chart, args, pluginOptions) {
        const {ctx} = chart;
        const bars = chart.getDatasetMeta(0).data;
        ctx.save();
        ctx.font = '600 12px system-ui, sans-serif';
        ctx.fillStyle = '#1a1a1a';
        ctx.textAlign = 'center';
        ctx.textBaseline = 'bottom';
        bars.forEach((bar, index) => {
            const drop = pluginOptions.dropOffs[index];
            const text = index === 0 ? 'start' : drop === null ? '' : signedShare(-drop);
            ctx.fillText(text, bar.x, bar.y - 4);
        });
        ctx.restore();
    },
};

// The funnel: installations per step as bars, with the drop-off between steps.
export function funnel(canvas, table) {
    const labels = table.rows.map((row) => `Step ${count(row.step)}`);
    const options = base(false);
    options.layout = {padding: {top: 22}};
    options.scales = {
        x: axis('Function step'),
        y: {...axis('Installations', countTicks), beginAtZero: true},
    };
    options.plugins.kivDropOff = {dropOffs: table.rows.map((row) => row.drop_off)};
    options.plugins.tooltip.callbacks = {
        label: (item) => {
            const row = table.rows[item.dataIndex];
            const parts = [`Installations: ${count(row.installations)}`,
                           `${share(row.of_first)} of the first step`];
            if (row.drop_off !== null)
                parts.push(`drop-off ${share(row.drop_off)} from the step before`);
            return parts;
        },
    };
    return make(canvas, {
        type: 'bar',
        data: {
            labels,
            datasets: [{
                label: 'Installations',
                data: table.rows.map((row) => row.installations),
                backgroundColor: table.rows.map((row, index) => index === 0 ? palette[0] : palette[4]),
            }],
        },
        options,
        plugins: [dropOffLabels],
    });
}
