// The project's page: its HTML, style sheet and script, compiled into the
// tool, and the same page written once with its figures inside.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kestrix_cli {

struct PageFile {
    QByteArray contentType;
    QByteArray body;
};

// The file that the live page loads at path ("/", "/page.css",
// "/page.js"); false for any other path.
bool FindPageFile(const QString& path, PageFile& file);

// The JSON text of value, made safe to stand inside a <script> element:
// every '<', '>' and '&' (which only texts from the database hold) is
// written as a \u escape, so no database text can close the element.
QByteArray JsonForScriptElement(const QJsonObject& value);

// The page with its style sheet and script inlined and the snapshot (of
// BuildSnapshot) inside, so that it shows the figures without a server.
QByteArray StaticPage(const QJsonObject& snapshot);

}  // namespace kestrix_cli
