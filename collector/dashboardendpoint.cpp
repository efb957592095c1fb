#include "dashboardendpoint.h"

#include <QFile>
#include <QRegularExpression>

#include <mutex>

#ifndef KIV_CHARTJS_FILE
#    define KIV_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js"
#endif

// The resource file's own initializer, which a static library's user must call by name (outside
// any namespace: the macro declares it where it stands).
static void initDashboardResources()
{
    Q_INIT_RESOURCE(dashboard);
}

namespace {

QByteArray contentTypeOf(const QByteArray &name)
{
    if (name.endsWith(".html"))
        return "text/html; charset=utf-8";
    if (name.endsWith(".js"))
        return "text/javascript; charset=utf-8";
    if (name.endsWith(".css"))
        return "text/css; charset=utf-8";
    if (name.endsWith(".svg"))
        return "image/svg+xml";
    return "application/octet-stream";
}

HttpResponse file(const QByteArray &name, const QByteArray &contents)
{
    HttpResponse response;
    response.contentType = contentTypeOf(name);
    response.body = contents;
    response.addHeader("Content-Security-Policy", DashboardEndpoint::contentSecurityPolicy);
    response.addHeader("X-Content-Type-Options", "nosniff");
    response.addHeader("X-Frame-Options", "DENY");
    response.addHeader("Referrer-Policy", "no-referrer");
    // Checked again on every load, so that a new collector's page is never mixed with an old
    // script.
    response.addHeader("Cache-Control", "no-cache");
    return response;
}

} // namespace

DashboardEndpoint::DashboardEndpoint(const QString &chartJsFile)
    : chartJsFile(chartJsFile)
{
    static std::once_flag once;
    std::call_once(once, initDashboardResources);
}

QString DashboardEndpoint::defaultChartJsFile()
{
    return QStringLiteral(KIV_CHARTJS_FILE);
}

bool DashboardEndpoint::serves(const QByteArray &path)
{
    return path == pagePath || path.startsWith("/dashboard/");
}

HttpResponse DashboardEndpoint::handle(const HttpRequest &request) const
{
    if (request.method != "GET" && request.method != "HEAD")
        return HttpResponse::methodNotAllowed("the dashboard answers GET only", "GET, HEAD");
    if (request.path == chartJsPath)
        return chartJs();
    // Only the plain names of the embedded files: no folders, nothing else of the resources,
    // and the page only at / (its paths are relative to it).
    static const QRegularExpression plainName(QStringLiteral("^[a-z0-9-]+\\.(js|css|svg)$"));
    const bool page = request.path == pagePath;
    const QByteArray name = page ? QByteArray("index.html") : request.path.mid(11);
    QFile embedded(QStringLiteral(":/dashboard/") + QString::fromLatin1(name));
    if ((!page && !plainName.match(QString::fromLatin1(name)).hasMatch())
        || !embedded.open(QIODevice::ReadOnly))
        return HttpResponse::text(404, "no such file of the dashboard; it is at /");
    return file(name, embedded.readAll());
}

HttpResponse DashboardEndpoint::chartJs() const
{
    QFile installed(chartJsFile);
    if (!installed.open(QIODevice::ReadOnly)) {
        return HttpResponse::text(
            404,
            "Chart.js is not installed: the dashboard draws its charts with "
                + QFile::encodeName(chartJsFile)
                + " (Debian: apt-get install libjs-chart.js); it shows its tables without it");
    }
    return file("chart.min.js", installed.readAll());
}
