// The tool's reader of bin descriptions (JSON a bin indexer hands to
// "kestrix index"): any input is either a description or a
// BinDescriptionError that says what is wrong, never a crash or another
// exception; and what it reads, written out and read again, is the same.
#include "fuzz_support.h"

#include "bins/bin_description.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray json(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    kestrix_cli::BinDescription bin;
    try {
        bin = kestrix_cli::ParseBinDescription(json);
    } catch (const kestrix_cli::BinDescriptionError& error) {
        if (std::string(error.what()).empty()) kestrix_fuzz::Fail("a refused description without a message");
        return 0;
    }
    const QByteArray written = kestrix_cli::WriteBinDescription(bin);
    QByteArray again;
    try {
        again = kestrix_cli::WriteBinDescription(kestrix_cli::ParseBinDescription(written));
    } catch (const kestrix_cli::BinDescriptionError& error) {
        kestrix_fuzz::Fail(std::string("the reader refuses what the writer wrote: ") + error.what());
    }
    if (again != written) kestrix_fuzz::Fail("a description changed on its way through the writer and the reader");
    return 0;
}
