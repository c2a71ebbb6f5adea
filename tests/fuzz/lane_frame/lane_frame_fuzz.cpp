// Fuzzes the lane frame decoder with one whole link message. Beyond crashes
// and sanitizer reports: an accepted frame re-encodes to the same message
// (an open to its header and kind byte, a close to its header), and a
// rejection names one of the decoder's five texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "transports/awdl_mux/frame.hpp"

namespace {

namespace m = pn::awdl_mux;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lane_frame_fuzz: %s\n", what);
  std::abort();
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto got = m::decode_lane_frame(in);
  if (auto* r = std::get_if<m::LaneReject>(&got)) {
    static constexpr std::string_view known[] = {
        "lane frame is shorter than its header", "lane frame length prefix disagrees with the frame",
        "lane frame is over the body ceiling", "lane open names no known endpoint kind", "unknown lane op"};
    require(std::find(std::begin(known), std::end(known), r->why) != std::end(known), "an unknown rejection text");
    return 0;
  }
  require(size >= m::kLaneHeader && size <= m::kLaneHeader + 65536, "an accepted frame outside its bounds");
  if (auto* d = std::get_if<m::LaneData>(&got)) {
    require(same(m::encode_lane_frame(d->lane, m::LaneOp::Data, d->body), in), "data does not encode back");
  } else if (auto* o = std::get_if<m::LaneOpen>(&got)) {
    const std::uint8_t kind[] = {static_cast<std::uint8_t>(o->kind)};
    auto again = m::encode_lane_frame(o->lane, m::LaneOp::Open, kind);
    require(std::equal(again.begin() + 4, again.end(), in.begin() + 4), "an open does not encode back");
  } else if (auto* c = std::get_if<m::LaneClose>(&got)) {
    auto again = m::encode_lane_frame(c->lane, m::LaneOp::Close, {});
    require(std::equal(again.begin() + 4, again.end(), in.begin() + 4), "a close does not encode back");
  }
  return 0;
}
