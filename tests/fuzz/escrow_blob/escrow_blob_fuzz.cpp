// Fuzzes the opener of the recovery escrow blob (what the account server
// hands a device recovering the account). The input's first 16 bytes are the
// phrase's entropy, the rest the blob. Beyond crashes and sanitizer reports:
// every failure is "did not open", and a blob that opens is one the writer
// could have made: sealed again under the same entropy it opens to the same
// seed and version.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "services/recovery/escrow.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "escrow_blob_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace recovery = pn::recovery;
  if (size < 16) return 0;
  const std::span<const std::uint8_t, 16> entropy(data, 16);
  const std::span<const std::uint8_t> blob(data + 16, size - 16);
  const auto opened = recovery::open_escrow_blob(blob, entropy);
  if (!opened) {
    require(std::holds_alternative<pn::RecoveryError::BlobDidNotOpen>(opened.error().value),
            "a failure that is not \"did not open\"");
    return 0;
  }
  require(blob.size() >= recovery::kBlobMinLen && blob.size() <= recovery::kServerBlobCap, "a blob of a bad length opened");
  const auto again = recovery::seal_escrow_blob(entropy, opened->blob_version, opened->account_seed.span());
  require(again.has_value(), "an opened seed does not seal again");
  const auto back = recovery::open_escrow_blob(*again, entropy);
  require(back.has_value() && back->account_seed == opened->account_seed && back->blob_version == opened->blob_version,
          "a sealed blob does not open to what went in");
  return 0;
}
