// The texts that cross the interface: UTF-8 in, and nothing stored under
// another text than the caller's.
#include "connection/internal.h"

#include <QStringDecoder>

#include <stdexcept>

QString kestrix::FromUtf8(const std::string& text) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
    if (decoder.hasError() || text.find('\0') != std::string::npos)
        throw std::invalid_argument("CKestrix: a name or text is not valid UTF-8 or holds a NUL character");
    return decoded;
}
