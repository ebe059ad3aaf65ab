// How the tool shows texts that come from outside it: names and values from
// the database (which every machine of the project writes), the lines of an
// engine, the fields of a bin description, the library's messages. Every
// control character is written as \uXXXX, so that no escape sequence reaches
// the terminal, no NUL cuts a message short and no line break starts a line
// that the tool did not write; so are the bidirectional controls (U+202E
// would show a name backwards) and U+2028/U+2029. In JSON the same escape is
// JSON's own: the value stays exact.
#pragma once

#include <QString>

namespace kestrix_cli {

// One line: every control character escaped, line breaks too.
QString Printable(const QString& text);
// Text of the tool's own lines, with outside texts inside: its line breaks
// stay, every other control character is escaped.
QString PrintableLines(const QString& text);
// A file name as the system gives it, which need not be UTF-8: what is valid
// UTF-8 shown as Printable shows it, every other byte as \xHH.
QString PrintableFileName(const QByteArray& name);
// Whether bytes from the system (a file name, an argument) are valid UTF-8,
// which is what Qt can hand on without replacing any of them.
bool IsUtf8(const QByteArray& bytes);

}  // namespace kestrix_cli
