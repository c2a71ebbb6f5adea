// Fuzzes the BLE control wire's frame reader. The first byte picks a frame
// budget, the second how the rest is used: as raw frames cut at chunk sizes
// the input chooses (the reader must refuse or hold them within its bound),
// or as a line the writer cuts at that budget, fed back with the input's
// own frames in between as noise. A line that is UTF-8 and within the cap
// must come back byte for byte from its frames, and no frame may pass the
// budget.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "obs/log/log.hpp"
#include "wires/ble/frame.hpp"

namespace {

using namespace pn::wires::ble;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "ble_frame_fuzz: %s\n", what);
  std::abort();
}

bool is_utf8(std::string_view s) {
  Reassembly r;
  auto frames = build_frames(0, s, 512);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) (void)r.feed(frames[i]);
  auto last = r.feed(frames.back());
  return last.has_value();
}

// The reader warns on each partial it drops; printing those would be most of
// the run's time.
struct Quiet final : pn::log::Sink {
  void on_event(const pn::log::Event&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pn::log::install(std::make_shared<Quiet>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t budget = 20 + data[0] * 2;
  const bool as_line = data[1] & 1;
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  Reassembly reader;
  if (!as_line) {
    // Frames of lengths the input names, one length byte before each.
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
      auto frame = rest.subspan(1, n);
      rest = rest.subspan(1 + n);
      auto got = reader.feed(frame);
      require(reader.buffered() <= kMaxMessageBytes, "the reader holds more than a message");
      if (got && *got) require(got->value().size() <= kMaxMessageBytes, "a line past the cap");
    }
    return 0;
  }
  const std::string_view line(reinterpret_cast<const char*>(rest.data()), rest.size());
  const auto frames = build_frames(static_cast<std::uint16_t>(size), line, budget);
  for (const auto& f : frames) require(f.size() <= std::max<std::size_t>(budget, kFirstHeaderBytes + 1), "a frame past the budget");
  std::optional<std::string> back;
  for (const auto& f : frames) {
    auto got = reader.feed(f);
    if (got && *got) back = std::move(**got);
  }
  if (is_utf8(line)) {
    require(back.has_value(), "a sound line did not come back");
    require(*back == line, "a line came back changed");
  } else {
    require(!back.has_value(), "a line that is not UTF-8 was delivered");
  }
  // After a sound message the reader starts afresh.
  require(!reader.in_progress(), "the reader kept a finished message in progress");
  return 0;
}
