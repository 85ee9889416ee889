// Internals of the 7z reader shared by its source files.
#pragma once

#include "archive/sevenz/sevenz.h"
#include "codec/sevenz_coders.h"

namespace corvexia::sevenz {

// 7z property IDs.
enum Prop : uint8_t {
  kEnd = 0, kHeader = 1, kArchiveProperties = 2, kAdditionalStreamsInfo = 3,
  kMainStreamsInfo = 4, kFilesInfo = 5, kPackInfo = 6, kUnpackInfo = 7, kSubStreamsInfo = 8,
  kSize = 9, kCrc = 10, kFolder = 11, kCodersUnpackSize = 12, kNumUnpackStream = 13,
  kEmptyStream = 14, kEmptyFile = 15, kAnti = 16, kName = 17, kCTime = 18, kATime = 19,
  kMTime = 20, kWinAttributes = 21, kComment = 22, kEncodedHeader = 23, kStartPos = 24,
  kDummy = 25,
};

inline constexpr size_t kMaxCoders = 64;

// The archive offset of every packed stream.
Result<std::vector<uint64_t>> pack_stream_offsets(const Header& header);

// Opens the decoded output of one block: its coders over its packed streams, which lie at
// `offsets` (from pack_stream_offsets).
Result<codec::ByteSourcePtr> open_block(const Header& header, size_t block, const ArchiveReadAt& read,
                                      const std::u16string& password,
                                      std::span<const uint64_t> offsets);

// Fills each block's file range from the files with data; checks the counts agree.
Result<void> assign_files(Header& header);

// Whether a block holds an AES coder.
bool block_encrypted(const Block& block);

}  // namespace corvexia::sevenz

#include "archive/archive.h"

namespace corvexia::sevenz {
// The model's entry for a 7z file record.
Result<archive::Entry> entry_from_7z(const FileRecord& file);
}  // namespace corvexia::sevenz
