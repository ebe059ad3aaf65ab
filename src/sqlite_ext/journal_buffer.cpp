#include "sqlite_ext/journal_buffer.h"

#include <algorithm>
#include <cstring>

namespace kestrix {
namespace {

// One write per this many bytes of journal at the most: a commit of a few
// pages goes out in one write, a large transaction in writes of this size.
constexpr int kLargestBuffer = 1 << 20;
// SQLite's unix layer hands at most 128 KiB less one byte to the system in
// one write (it masks larger amounts, it does not split them).
constexpr int kLargestWrite = 120 * 1024;

bool Reserve(JournalBuffer& buffer, int needed) {
    if (needed <= buffer.capacity) return true;
    int capacity = buffer.capacity > 0 ? buffer.capacity : 64 * 1024;
    while (capacity < needed) capacity *= 2;
    if (capacity > kLargestBuffer) capacity = kLargestBuffer;
    void* grown = sqlite3_realloc64(buffer.data, static_cast<sqlite3_uint64>(capacity));
    if (!grown) return false;
    buffer.data = static_cast<unsigned char*>(grown);
    buffer.capacity = capacity;
    return true;
}

}  // namespace

int BufferedJournalWrite(JournalBuffer& buffer, sqlite3_file* file, const sqlite3_io_methods* base, const void* data,
                         int amount, sqlite3_int64 offset) {
    const bool follows = buffer.length > 0 && offset == buffer.start + buffer.length;
    if (!follows || buffer.length + amount > kLargestBuffer) {
        const int flushed = FlushJournalBuffer(buffer, file, base);
        if (flushed != SQLITE_OK) return flushed;
    }
    // Too large to hold, or no memory for it: straight to the file, in order.
    if (amount >= kLargestWrite || !Reserve(buffer, buffer.length + amount)) {
        const int flushed = FlushJournalBuffer(buffer, file, base);
        return flushed != SQLITE_OK ? flushed : base->xWrite(file, data, amount, offset);
    }
    if (buffer.length == 0) buffer.start = offset;
    std::memcpy(buffer.data + buffer.length, data, static_cast<std::size_t>(amount));
    buffer.length += amount;
    return SQLITE_OK;
}

int FlushJournalBuffer(JournalBuffer& buffer, sqlite3_file* file, const sqlite3_io_methods* base) {
    if (buffer.length == 0) return SQLITE_OK;
    const int length = buffer.length;
    // Emptied whatever the writes answer: a failed journal write fails the
    // transaction, which SQLite then rolls back from what the file holds.
    buffer.length = 0;
    for (int done = 0; done < length;) {
        const int piece = std::min(length - done, kLargestWrite);
        const int rc = base->xWrite(file, buffer.data + done, piece, buffer.start + done);
        if (rc != SQLITE_OK) return rc;
        done += piece;
    }
    return SQLITE_OK;
}

void FreeJournalBuffer(JournalBuffer& buffer) {
    sqlite3_free(buffer.data);
    buffer = JournalBuffer{};
}

}  // namespace kestrix
