#pragma once
// How long a nearby session's hello can get. It describes every offered file,
// block hashes included, and travels sealed as one control line; so the line
// cap of a receiver's control connections follows from the offered-file
// limits and a session's block budget, not from a fixed figure that a few
// hundred files already fill.

#include <cstddef>
#include <string_view>

#include "transfer/offered_files.hpp"

namespace pn::transfer {

// Block hashes one send session may carry in all (256 GiB at 4 MiB blocks).
inline constexpr std::size_t kMaxSessionBlocks = 65'536;

// The longest text the writer gives one file description with one block
// hash: member names and punctuation, the hex texts, the longest numbers, and
// a name of kMaxFileNameBytes bytes each of which needs a six-byte escape.
inline constexpr std::size_t kMaxFileDescBytes =
    std::string_view(R"({"fileId":"","fileName":"","size":,"sha256":"","merkleRoot":"","blockHashes":[""],"blockSize":},)")
        .size() +
    32 + 6 * kMaxFileNameBytes + 20 + 3 * 64 + 10;
// One block hash in a list: a comma and 64 hex digits in quotes.
inline constexpr std::size_t kBlockHashBytes = 67;
// The hello's own members around its file list, with room to spare.
inline constexpr std::size_t kHelloOwnBytes = 1024;

// The longest hello text of a session within the limits.
inline constexpr std::size_t kMaxHelloBytes =
    kHelloOwnBytes + kMaxOfferedFiles * kMaxFileDescBytes + kMaxSessionBlocks * kBlockHashBytes;

// That hello sealed (a 12-byte header and a 16-byte tag around it), in
// base64url without padding, inside a "sealed" carrier line.
inline constexpr std::size_t kMaxHelloLine =
    std::string_view(R"({"type":"sealed","frame":""})").size() + (4 * (kMaxHelloBytes + 28) + 2) / 3;

}  // namespace pn::transfer
