// Fuzzes the relay transport's reassembly of a peer's deliver chunks and the
// reading of each message it completes. The input is a run of chunks, each
// a two-byte big-endian length and that many bytes (flag byte first); a
// length of 0xFFFF stands for the peer-offline marker. Beyond crashes: no
// text past the bound or not UTF-8 comes out, a failure leaves nothing
// held, and what is held never passes the bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "domain/record/text.hpp"
#include "ports/transports/control_transport.hpp"
#include "wires/signal/relay_reassembly.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "relay_reassembly_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pn::signalling::kMaxRelayMessage;
  pn::signalling::RelayReassembly r;
  std::size_t at = 0;
  // Enough to pass the bound twice; more only slows the run.
  std::size_t budget = 2 * kMaxRelayMessage + 1024;
  while (at + 2 <= size) {
    const std::size_t n = std::size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (n == 0xFFFF) {
      r.reset();
      continue;
    }
    // A chunk longer than what is left repeats what is left, and takes none
    // of it, so a short input can ask for chunks of any length.
    if (n > budget) break;
    budget -= n;
    std::vector<std::uint8_t> chunk;
    chunk.reserve(n);
    if (n <= size - at) {
      chunk.assign(data + at, data + at + n);
      at += n;
    } else if (size > at) {
      while (chunk.size() < n) chunk.insert(chunk.end(), data + at, data + at + std::min(size - at, n - chunk.size()));
    } else {
      chunk.assign(n, 0);
    }
    auto got = r.take(chunk);
    require(r.held() <= kMaxRelayMessage, "more held than a message may be");
    if (!got) {
      require(got.error().kind() == pn::ErrorKind::Protocol, "a failure that is not Protocol");
      require(r.held() == 0, "a failure kept a part");
      continue;
    }
    if (!*got) continue;
    require(r.held() == 0, "a finished message left bytes behind");
    require((*got)->size() <= kMaxRelayMessage, "a message past the bound");
    require(pn::record::valid_utf8(**got), "a message that is not UTF-8");
    auto line = pn::take_received_line(**got, "pn::fuzz");
    if (line && *line) require((*line)->to_json().has_value(), "a message read does not write");
  }
  return 0;
}
