// The project's figures in the Prometheus text format, for /metrics: master
// clips by state and, per index service, its completed clips, its pace and
// whether it holds a clip. Read under one read lock.
#pragma once

#include "project/project.h"

#include <QByteArray>

namespace kestrix_cli {

QByteArray BuildMetrics(Project& project);

// A label value with '\', '"' and line breaks escaped as the format asks.
QByteArray MetricLabel(const QString& value);

}  // namespace kestrix_cli
