// Write-behind for a rollback journal on network storage. SQLite writes a
// journal record as three writes (page number, page, checksum) and syncs the
// journal before it changes the database; on a network file system each
// write is a round trip. The buffer gathers writes that follow each other
// and hands them to the file in one write whenever anything else is asked
// of the file: a read, a sync, a size, a truncation, a close, or a write
// elsewhere; and, through the change-marker layer, before every write,
// truncation and sync of the database file, so that the journal always
// reaches the file before the database pages it protects.
#ifndef KESTRIX_SQLITE_EXT_JOURNAL_BUFFER_H
#define KESTRIX_SQLITE_EXT_JOURNAL_BUFFER_H

#include <sqlite3.h>

namespace kestrix {

// Held behind the journal's base file object; SQLite allocates it raw, so
// it holds plain fields only. All zero is an empty buffer.
struct JournalBuffer {
    unsigned char* data;  // from sqlite3_malloc64; null until the first write
    sqlite3_int64 start;  // the file offset of data[0]
    int length;           // bytes held
    int capacity;         // bytes allocated
};

// Takes a write into the buffer, or writes it through base when it is as
// large as the buffer may grow. A write that does not follow the held ones
// flushes them first. Returns an SQLite result code.
int BufferedJournalWrite(JournalBuffer& buffer, sqlite3_file* file, const sqlite3_io_methods* base, const void* data,
                         int amount, sqlite3_int64 offset);

// Writes what the buffer holds, in one write, and empties it; the code of
// that write (SQLITE_OK when there was nothing to write).
int FlushJournalBuffer(JournalBuffer& buffer, sqlite3_file* file, const sqlite3_io_methods* base);

// Gives the memory back; what the buffer held is dropped.
void FreeJournalBuffer(JournalBuffer& buffer);

}  // namespace kestrix

#endif  // KESTRIX_SQLITE_EXT_JOURNAL_BUFFER_H
