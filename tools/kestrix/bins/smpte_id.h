// SMPTE ids as the tool takes and stores them. A mob is named by a UMID, whose
// 32 bytes people write as 64 hexadecimal digits in either case, often with
// separators between bytes or groups of bytes ("060a2b34.01010105...",
// "06:0a:2b:34:...", or the URN form "urn:smpte:umid:060a2b34.0101..."). The
// library compares ids exactly, so the tool stores one canonical form, 64
// lower-case digits without separators, and turns every id it is given, in a
// bin description or on the command line, into that form before it is stored
// or looked up.
#pragma once

#include <QString>

namespace kestrix_cli {

// What an SMPTE id must look like, for messages: "an SMPTE id (...)".
QString SmpteIdRule();

// The canonical form of text: 64 lower-case hexadecimal digits. Accepted are
// digits in any case, an optional "urn:smpte:umid:" prefix (any case) and
// single separators ('-', '.', ':', '_' or a space) between two bytes.
// Returns an empty string for anything else and, when problem is given,
// says what is wrong ("it has 3 hexadecimal digits", "character 5 ...").
QString CanonicalSmpteId(const QString& text, QString* problem = nullptr);

// True when text already is in the canonical form.
bool IsCanonicalSmpteId(const QString& text);

}  // namespace kestrix_cli
