// Fuzzes what a WebRTC session reads of its signalling: a control line
// taken as one of the session's signals, and the candidate-line reader that
// relay-only sessions judge remote candidates with. Beyond crashes and
// sanitizer reports: a signal is only ever one of this session's, and a
// candidate line with "a=" in front is judged as the line without it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/wire/control/control_message.hpp"
#include "transports/webrtc/signaling.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "webrtc_signal_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace w = pn::transports::webrtc;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool drops = w::relay_discards(text);
  if (!text.starts_with("a=")) require(w::relay_discards("a=" + std::string(text)) == drops, "a= changes the verdict");

  static const w::WebRtcSignalChannel channel({0xab, 0xcd}, nullptr);
  auto m = pn::ControlMessage::decode_line(text);
  if (!m) return 0;
  if (auto s = channel.as_signal(*m)) {
    const auto* o = m->get_if<pn::control::WebrtcOffer>();
    const auto* a = m->get_if<pn::control::WebrtcAnswer>();
    const auto* i = m->get_if<pn::control::WebrtcIce>();
    const std::string& sid = o ? o->session_id : a ? a->session_id : i->session_id;
    require(sid == channel.session_text(), "a signal of another session");
  }
  return 0;
}
