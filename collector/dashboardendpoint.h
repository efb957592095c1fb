#ifndef DASHBOARDENDPOINT_H
#define DASHBOARDENDPOINT_H

// GET / and /dashboard/<file>: the dashboard's page, style and scripts, embedded in the program
// with Qt's resource system, and Chart.js, read from where Debian's libjs-chart.js installs it.
// The files hold no data, so every peer gets them; what the page shows it asks the API for,
// under the API's access rule. Every answer carries a Content-Security-Policy that lets the
// page run only the collector's own scripts and talk only to the collector.

#include "httprequest.h"
#include "httpresponse.h"

#include <QString>

class DashboardEndpoint
{
public:
    // chartJsFile: Chart.js's UMD build; by default the path the build was configured with
    // (KIV_CHARTJS_FILE, Debian's /usr/share/javascript/chart.js/chart.min.js).
    explicit DashboardEndpoint(const QString &chartJsFile = defaultChartJsFile());

    // Whether the path is the dashboard's: "/" or under "/dashboard/".
    static bool serves(const QByteArray &path);
    HttpResponse handle(const HttpRequest &request) const;

    static QString defaultChartJsFile();
    static constexpr const char *pagePath = "/";
    static constexpr const char *chartJsPath = "/dashboard/vendor/chart.min.js";
    static constexpr const char *contentSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
        "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

private:
    HttpResponse chartJs() const;

    const QString chartJsFile;
};

#endif // DASHBOARDENDPOINT_H
