#pragma once
// The remainder of a mailbox item joined to the prefix an earlier transfer
// left on this device, checked against the complete file's SHA-256. Plain
// blocking file work, one 256 KiB buffer.

#include <cstdint>
#include <filesystem>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"

namespace pn::mailbox {

// The first `prefix_len` bytes of the prefix file, then the whole tail, into
// the output (created 0600, truncated). A mismatch removes the output:
// VerificationFailed "assembled remainder SHA-256 mismatch (prefix+tail !=
// complete file)".
Status assemble_prefix_tail(const std::filesystem::path& prefix, std::uint64_t prefix_len,
                            const std::filesystem::path& tail, const std::filesystem::path& output,
                            const crypto::Digest32& expected);

}  // namespace pn::mailbox
