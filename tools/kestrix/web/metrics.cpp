/*
 * Renders the project's figures as Prometheus text. BuildMetrics takes one read lock, writes the
 * master clip counts by state, then collects the services once and writes one family after another
 * from those rows, each headed by Family and with its label values escaped by MetricLabel.
 */
#include "web/metrics.h"

#include "web/dashboard_data.h"
#include "reports/status_report.h"

namespace kestrix_cli {
namespace {

void Family(QByteArray& text, const char* name, const char* type, const char* help) {
    text += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

}  // namespace

QByteArray MetricLabel(const QString& value) {
    QByteArray label;
    // Escaping byte by byte cannot split a character: in UTF-8 every byte of a multi-byte one is
    // 0x80 or above, so none matches.
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"')
            label += '\\' + QByteArray(1, c);
        else if (c == '\n')
            label += "\\n";
        else
            label += c;
    }
    return label;
}

QByteArray BuildMetrics(Project& project) {
    CKestrix::ReadLock lock;
    if (!project.Db().GetReadLock(lock)) project.Fail(QStringLiteral("Cannot take a read lock"));
    QByteArray text;
    Family(text, "kestrix_master_clips", "gauge", "Master clips by the state of their current log entry.");
    for (const auto& [state, count] : CountMasterClips(project).states)
        text += "kestrix_master_clips{state=\"" + MetricLabel(state) + "\"} " + QByteArray::number(count) + '\n';
    const std::vector<ServiceRow> services = CollectServices(project);
    const struct {
        const char* name;
        const char* type;
        const char* help;
        double (*value)(const ServiceRow&);
    } families[] = {
        {"kestrix_service_completed_total", "counter", "Master clips that the service completed.",
         [](const ServiceRow& row) { return static_cast<double>(row.completed); }},
        {"kestrix_service_completed_last_hour", "gauge", "Master clips that the service completed in the last hour.",
         [](const ServiceRow& row) { return static_cast<double>(row.completedLastHour); }},
        {"kestrix_service_holding", "gauge", "1 while the service holds a master clip.",
         [](const ServiceRow& row) { return row.holding ? 1.0 : 0.0; }},
        {"kestrix_service_seconds_since_seen", "gauge", "Seconds since the service last wrote to the log.",
         [](const ServiceRow& row) { return row.secondsSinceSeen; }},
    };
    // Families form the outer loop because the format wants all samples of one metric together
    // under its HELP and TYPE lines.
    for (const auto& family : families) {
        Family(text, family.name, family.type, family.help);
        for (const ServiceRow& row : services) {
            // Index 3 is the seconds since last seen, so the order of the table matters. A service
            // without a last sighting gets no sample there.
            if (family.value == families[3].value && row.lastSeen.isEmpty()) continue;
            // Twelve significant digits keep counts whole: 1234567 would come out as 1.23457e+06
            // with the default six.
            text += QByteArray(family.name) + "{host=\"" + MetricLabel(row.host) + "\",indexer=\"" +
                    MetricLabel(row.indexer) + "\"} " + QByteArray::number(family.value(row), 'g', 12) + '\n';
        }
    }
    return text;
}

}  // namespace kestrix_cli
