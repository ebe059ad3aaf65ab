/*
 * Serves the page's three compiled-in resources in two forms. FindPageFile maps a request path to
 * one of them with its content type, while StaticPage merges all three and a snapshot into one
 * document that needs no other file. Resource and ReplaceOnce throw std::logic_error when the
 * build or the markup does not fit this code.
 */
#include "web/dashboard_page.h"

#include <QFile>
#include <QJsonDocument>

#include <stdexcept>

namespace kestrix_cli {
namespace {

QByteArray Resource(const QString& name) {
    QFile file(QStringLiteral(":/kestrix/web/") + name);
    // Compiled in: a missing one is a broken build, not a runtime condition.
    if (!file.open(QIODevice::ReadOnly))
        throw std::logic_error("The page resource " + name.toStdString() + " is missing");
    return file.readAll();
}

// Throws on a missing tag: the page would otherwise go out still pointing to a file that does not
// come with it.
void ReplaceOnce(QByteArray& page, const QByteArray& from, const QByteArray& to) {
    const qsizetype at = page.indexOf(from);
    if (at < 0) throw std::logic_error("The page has no \"" + from.toStdString() + "\" to replace");
    page.replace(at, from.size(), to);
}

}  // namespace

bool FindPageFile(const QString& path, PageFile& file) {
    if (path == QLatin1String("/")) {
        file = PageFile{"text/html; charset=utf-8", Resource(QStringLiteral("page.html"))};
    } else if (path == QLatin1String("/page.css")) {
        file = PageFile{"text/css; charset=utf-8", Resource(QStringLiteral("page.css"))};
    } else if (path == QLatin1String("/page.js")) {
        file = PageFile{"text/javascript; charset=utf-8", Resource(QStringLiteral("page.js"))};
    } else {
        return false;
    }
    return true;
}

QByteArray JsonForScriptElement(const QJsonObject& value) {
    QByteArray json = QJsonDocument(value).toJson(QJsonDocument::Compact);
    json.replace('&', "\\u0026").replace('<', "\\u003c").replace('>', "\\u003e");
    return json;
}

QByteArray StaticPage(const QJsonObject& snapshot) {
    QByteArray page = Resource(QStringLiteral("page.html"));
    ReplaceOnce(page, "<link rel=\"stylesheet\" href=\"page.css\">",
                "<style>\n" + Resource(QStringLiteral("page.css")) + "</style>");
    // The snapshot goes in with the last replacement, so its text is not searched for tags, and
    // ahead of the script, so it is parsed before the script runs.
    ReplaceOnce(page, "<script src=\"page.js\"></script>",
                "<noscript><p>This page shows its figures with JavaScript.</p></noscript>\n"
                "<script id=\"kestrix-snapshot\" type=\"application/json\">" +
                    JsonForScriptElement(snapshot) + "</script>\n<script>\n" + Resource(QStringLiteral("page.js")) +
                    "</script>");
    return page;
}

}  // namespace kestrix_cli
