// Who may ask "kestrix serve" for what. On loopback the page answers to
// loopback names alone (a web site whose name points here gets nothing:
// DNS rebinding). Off loopback every request must also carry the access
// token, and name the server by one of the names it was told to answer to.
// The views refuse requests that another site's page makes a browser send.
#pragma once

#include "web/http_request_head.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kestrix_cli {

struct AccessRules {
    bool loopbackNames = true;  // answer to localhost, 127.0.0.1, [::1] and the like
    QStringList allowedHosts;   // further names (lower case) the server answers to
    QByteArray tokenDigest;     // SHA-256 of the access token; empty: none asked for
};

struct AccessRefusal {
    int status = 0;  // 0: allowed; 403, or 401 for a missing or wrong token
    QString reason;
};

// view: a path under /api/ or /metrics, which another site's page may not
// make a browser fetch (its Origin or Sec-Fetch-Site says where it comes
// from); the page's own files may be opened from anywhere.
AccessRefusal CheckAccess(const AccessRules& rules, const HttpRequestHead& head, bool view);

// The token in path, which must be a regular file of this user that no
// one else may read or write; a missing file is created (mode 0600) with
// a new random token, and created says so. Throws CommandError naming the
// file and what is wrong with it.
QByteArray ReadOrCreateToken(const QString& path, bool& created);

// Where the token lives unless --token-file says otherwise:
// $XDG_CONFIG_HOME/kestrix/serve-token (~/.config when unset).
QString DefaultTokenPath();

QByteArray TokenDigest(const QByteArray& token);

}  // namespace kestrix_cli
