// Fuzzes the TURN credential reader and the two questions asked of what it
// read. The first 16 bytes are the fetch time and a time to ask at (signed
// 64-bit, big-endian), the rest the server's answer. Beyond crashes and
// sanitizer reports (an overflow of the lifetime's arithmetic is one):
// every failure is Protocol, a credential due for refresh at a time is due
// later too, one valid at a time was valid since its fetch, and an
// "lt-cred" one is always due.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "session/signal/turn_credential.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "turn_credential_fuzz: %s\n", what);
  std::abort();
}

std::int64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tc = pn::turn_creds;
  if (size < 16) return 0;
  const std::int64_t fetched_at = be64(data);
  const std::int64_t at = be64(data + 8);
  auto read = tc::parse(std::string_view(reinterpret_cast<const char*>(data + 16), size - 16));
  if (!read) {
    require(read.error().kind() == pn::ErrorKind::Protocol, "a refusal that is not Protocol");
    return 0;
  }
  const bool lt_cred = read->mode_text() == "lt-cred";
  const std::optional<tc::Cached> held(tc::Cached{std::move(*read), fetched_at});
  const bool due = tc::due(held, at);
  const bool valid = held->valid_at(at);
  if (lt_cred) require(due, "an lt-cred credential that is not due");
  if (due && at < std::numeric_limits<std::int64_t>::max())
    require(tc::due(held, at + 1), "due at a time but not a second later");
  if (valid && at >= fetched_at) require(held->valid_at(fetched_at), "valid later but not at its fetch");
  if (held->credential.ttl_secs <= 0) require(!valid || at < fetched_at, "a lifetime of none counted as one");
  return 0;
}
