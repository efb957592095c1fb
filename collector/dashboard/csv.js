// A table of the dashboard as CSV (RFC 4180, CRLF lines): the raw values, not the formatted
// ones; a text that a spreadsheet would take for a formula (=, +, -, @ first) gets a leading
// apostrophe, since names come from whoever posts reports.

function cell(value) {
    if (value === null || value === undefined)
        return '';
    let text = String(value);
    if (typeof value === 'string' && /^[=+\-@\t\r]/.test(text))
        text = "'" + text;
    return /[",\r\n]/.test(text) ? '"' + text.replaceAll('"', '""') + '"' : text;
}

export function toCsv(table) {
    const lines = [table.columns.map((column) => cell(column.label)).join(',')];
    for (const row of table.rows)
        lines.push(table.columns.map((column) => cell(row[column.key])).join(','));
    return lines.join('\r\n') + '\r\n';
}
