#include "connection/internal.h"

namespace kestrix {

// Warnings and critical messages only: the library logs nothing below them.
Q_LOGGING_CATEGORY(LogCategory, "kestrix", QtWarningMsg)

}  // namespace kestrix
