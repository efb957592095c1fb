// One panel of the dashboard: its title and note, its own controls, the chart (a canvas) or a
// table as its main content, a plain message where there is no data, the data table behind the
// chart, and a link that saves that table as CSV. Every text is set as text, never as markup:
// product names, versions, categories and actions come from whoever posts reports.

import {toCsv} from './csv.js';
import * as format from './format.js';

function element(tag, attributes = {}, text = undefined) {
    const made = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes))
        made.setAttribute(name, value);
    if (text !== undefined)
        made.textContent = text;
    return made;
}

export {element};

// A cell as it is shown.
export function shown(value, kind) {
    switch (kind) {
    case 'count': return format.count(value);
    case 'decimal': return format.decimal(value);
    case 'share':
    case 'retention': return format.share(value);
    case 'day': return value;
    case 'cohort': return format.shortDay(value);
    default: return value === null || value === undefined ? '(none)' : String(value);
    }
}

// The colour band of a share in the retention table (heat-0 ... heat-5).
export function heatClass(value) {
    if (value === null || value === undefined)
        return 'heat-none';
    const bands = [0, 0.1, 0.25, 0.5, 0.75];
    let band = 0;
    while (band < bands.length && value > bands[band])
        ++band;
    return 'heat-' + band;
}

export class Panel {
    // options: id, title, note, chart (a canvas as main content) or table (the table as main
    // content), wide (spans the grid's row), header(column, th) (fills a column's heading,
    // such as a sort button; by default its label).
    constructor(parent, options) {
        this.options = options;
        this.chartObject = null;
        this.csvUrl = null;
        this.root = element('section', {class: 'panel', 'data-panel': options.id,
                                        'aria-labelledby': options.id + '-title'});
        if (options.wide)
            this.root.classList.add('wide');
        const head = element('div', {class: 'panel-head'});
        const titles = element('div', {class: 'titles'});
        titles.append(element('h2', {id: options.id + '-title'}, options.title));
        this.note = element('p', {class: 'note'}, options.note || '');
        titles.append(this.note);
        head.append(titles);
        this.link = element('a', {class: 'csv', 'data-csv': options.id, hidden: ''}, 'CSV');
        this.link.title = `Save the data of “${options.title}” as CSV`;
        head.append(this.link);
        this.root.append(head);
        this.controls = element('div', {class: 'panel-controls'});
        this.root.append(this.controls);
        this.message = element('p', {class: 'empty', 'data-empty': options.id, hidden: ''});
        this.root.append(this.message);
        this.body = element('div', {class: 'panel-body'});
        this.lead = element('div', {class: 'panel-lead'});
        this.body.append(this.lead);
        this.root.append(this.body);
        if (options.chart) {
            this.chartNote = element('p', {class: 'chart-note', hidden: ''});
            this.body.append(this.chartNote);
            this.box = element('div', {class: 'chart-box'});
            this.canvas = element('canvas', {role: 'img', 'data-chart': options.id,
                                             'aria-label': options.title + ': the figures are in the data table below'});
            this.box.append(this.canvas);
            this.body.append(this.box);
            this.details = element('details', {class: 'data'});
            this.details.append(element('summary', {}, 'Data table'));
            this.tableHome = element('div', {class: 'table-scroll'});
            this.details.append(this.tableHome);
            this.body.append(this.details);
        } else {
            this.tableHome = element('div', {class: 'table-scroll main-table'});
            this.body.append(this.tableHome);
        }
        this.extra = element('div', {class: 'panel-extra'});
        this.body.append(this.extra);
        parent.append(this.root);
    }

    destroyChart() {
        if (this.chartObject) {
            this.chartObject.destroy();
            this.chartObject = null;
        }
    }

    // Nothing shown: before a load, and when the reader must sign in.
    clear() {
        this.destroyChart();
        this.lead.replaceChildren();
        this.tableHome.replaceChildren();
        this.extra.replaceChildren();
        this.setCsv(null);
        this.message.hidden = true;
        this.body.hidden = true;
        this.root.removeAttribute('data-shown');
    }

    empty(text) {
        this.clear();
        this.message.textContent = text;
        this.message.classList.remove('error');
        this.message.hidden = false;
        this.root.dataset.shown = 'empty';
    }

    error(text) {
        this.empty(text);
        this.message.classList.add('error');
        this.root.dataset.shown = 'error';
    }

    // The table as the panel's content or behind its chart, and as its CSV. draw(canvas) makes
    // the chart when Chart.js is there; without it the data table is opened instead. Without
    // draw, noChart says in the chart's place why there is none.
    show(table, {draw = null, noChart = '', csvTable = table, fileName, decorate = null} = {}) {
        this.clear();
        this.body.hidden = false;
        this.tableHome.append(this.renderTable(table, decorate));
        this.setCsv(csvTable, fileName);
        if (this.options.chart) {
            this.chartNote.hidden = draw !== null;
            this.chartNote.textContent = noChart;
            if (draw && window.Chart) {
                this.box.hidden = false;
                this.chartObject = draw(this.canvas);
            } else {
                this.box.hidden = true;
                this.details.open = draw !== null;
            }
        }
        this.root.dataset.shown = 'data';
    }

    renderTable(table, decorate) {
        const made = element('table', {'data-table': this.options.id});
        made.append(element('caption', {}, this.options.title));
        const head = element('thead');
        const headRow = element('tr');
        for (const column of table.columns) {
            const th = element('th', {scope: 'col', 'data-key': column.key, 'data-kind': column.kind});
            if (this.options.header)
                this.options.header(column, th);
            else
                th.textContent = column.label;
            headRow.append(th);
        }
        head.append(headRow);
        made.append(head);
        const body = element('tbody');
        for (const row of table.rows) {
            const tr = element('tr');
            for (const column of table.columns) {
                const value = row[column.key];
                const cell = element(column === table.columns[0] ? 'th' : 'td',
                                     {'data-key': column.key});
                if (column === table.columns[0])
                    cell.setAttribute('scope', 'row');
                cell.dataset.value = value === null || value === undefined ? '' : String(value);
                cell.textContent = shown(value, column.kind);
                if (column.kind === 'cohort')
                    cell.title = value;
                if (column.kind === 'count' || column.kind === 'share' || column.kind === 'decimal'
                    || column.kind === 'retention')
                    cell.classList.add('number');
                if (decorate)
                    decorate(cell, column, row);
                tr.append(cell);
            }
            body.append(tr);
        }
        made.append(body);
        return made;
    }

    setCsv(table, fileName) {
        if (this.csvUrl) {
            URL.revokeObjectURL(this.csvUrl);
            this.csvUrl = null;
        }
        if (!table) {
            this.link.hidden = true;
            this.link.removeAttribute('href');
            return;
        }
        this.csvUrl = URL.createObjectURL(new Blob([toCsv(table)], {type: 'text/csv;charset=utf-8'}));
        this.link.href = this.csvUrl;
        this.link.download = fileName;
        this.link.hidden = false;
    }
}
