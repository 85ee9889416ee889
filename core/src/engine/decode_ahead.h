// Decoding a unit on a thread of its own while the calling thread writes its entries.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "util/error.h"

namespace corvexia::engine {

// Bookkeeping counted for every piece of decoded data waiting between the two threads, on top of
// its bytes, so that a run of entries without data is bounded too.
inline constexpr uint64_t kAheadPieceCost = 256;

// Runs extractor.extract(unit, ...) on a new thread and hands each entry with its data to
// `handler` on the calling thread, in the extractor's order. The decoding thread reads each
// entry's data to its end in reads of at most `chunk` bytes and runs ahead of the handler by at
// most `ahead` bytes (counted with kAheadPieceCost per piece; one piece always fits).
//
// The handler sees what it would see called by the extractor itself: an entry's data, then the
// end only once the extractor's reader gave it (its checks done), or the reader's own error after
// the data that came before it. The first failure ends the extraction: the handler's (a pause, a
// write error) stops the decoding thread before its next read or hand-over, and the extractor's
// reaches the handler where it happened or, between entries, is returned as it is. The decoding
// thread has ended when this returns.
Result<void> extract_ahead(archive::Extractor& extractor, const archive::Unit& unit,
                           const archive::EntryHandler& handler, uint64_t chunk, uint64_t ahead);

}  // namespace corvexia::engine
