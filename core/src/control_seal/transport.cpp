#include "control_seal/transport.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::control_seal {

namespace {

// The byte index of the first ill-formed UTF-8 sequence, or nothing.
std::optional<std::size_t> first_invalid_utf8(crypto::ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t b = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80;
      const std::uint8_t max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return i;
    }
    i += len;
  }
  return std::nullopt;
}

PnError desynchronised(std::uint64_t n) {
  return PnError::protocol(fmt::format("control-seal conn desynchronised: {} consecutive inbound frames dropped", n));
}

}  // namespace

std::string hex_prefix_or_unknown(std::string_view id) {
  if (id.empty()) return "unknown";
  // Eight characters, not bytes: stop before the ninth character's lead byte.
  std::size_t chars = 0, i = 0;
  for (; i < id.size(); ++i) {
    if ((static_cast<unsigned char>(id[i]) & 0xC0) != 0x80) {
      if (chars == 8) break;
      ++chars;
    }
  }
  return std::string(id.substr(0, i));
}

SealedControlTransport::SealedControlTransport(std::string label, ControlTransportHandle inner,
                                               std::shared_ptr<SealState> seal)
    : label_(std::move(label)), inner_(std::move(inner)), seal_(std::move(seal)) {}

namespace {
// An unknown-peer NACK says "I hold no pairing for you"; once the connection
// is armed it travels sealed, so that an injected plaintext one cannot pass
// for the peer's.
bool sealed_once_armed(ControlKind kind) { return kind == ControlKind::UnknownPeer; }
}  // namespace

asio::awaitable<Status> SealedControlTransport::send(const ControlMessage& message) {
  const bool plain = control::passes_unsealed(message.kind()) &&
                     !(sealed_once_armed(message.kind()) && seal_.state()->armed());
  if (plain) co_return co_await inner_->send(message);
  auto line = message.to_json();
  if (!line) co_return fail(line.error());
  const auto frame = seal_frame(*seal_.state(), crypto::as_bytes(*line));
  const ControlMessage carrier(control::SealedEnvelope{encoding::base64url_encode(frame)});
  co_return co_await inner_->send(carrier);
}

Status SealedControlTransport::note_dropped_frame(std::string_view reason) {
  log::warn(kLogTarget, {{"reason", std::string(reason)}, {"peer", label_}}, "dropped inbound control line");
  const std::uint64_t n = dropped_run_.fetch_add(1) + 1;
  if (n < kDesyncRun) return {};
  return fail(desynchronised(n));
}

Result<SealedControlTransport::Step> SealedControlTransport::take_sealed(const control::SealedEnvelope& carrier,
                                                                         ControlMessage& out) {
  const auto frame = encoding::base64url_decode(carrier.frame);
  if (!frame) {
    if (auto s = note_dropped_frame("sealed carrier frame is not valid base64"); !s) return fail(s.error());
    return Step::Next;
  }
  if (!looks_like_frame(*frame)) {
    if (auto s = note_dropped_frame("sealed carrier does not hold a control-seal frame"); !s) return fail(s.error());
    return Step::Next;
  }

  SealState& state = *seal_.state();
  Result<OpenedFrame> opened = fail(ErrorKind::Internal);
  bool armed = false;
  std::uint64_t high_water = 0;
  {
    auto window = state.window().lock();
    opened = accept_frame(*window, state.key(), state.direction(), *frame);
    armed = window->has_highest;
    high_water = window->highest;
  }

  if (!opened) {
    obs::metrics::increment(metric::kControlSealReplaysRejected);
    const std::uint64_t n = dropped_run_.fetch_add(1) + 1;
    const log::Fields fields{{"peer", label_},
                             {"frame_counter", std::to_string(header_counter(*frame))},
                             {"recv_high_water", armed ? std::to_string(high_water) : std::string("none")},
                             {"run", std::to_string(n)}};
    log::warn(kLogTarget, fields, "dropped inbound sealed control frame: {}", opened.error().display());
    if (n >= kDesyncRun) {
      log::warn(kLogTarget, fields, "control-seal session desynchronised: sustained run of frames that will not open");
      return fail(desynchronised(n));
    }
    return Step::Next;
  }

  dropped_run_.store(0);
  state.note_accepted(opened->counter);
  const crypto::ByteView plain(opened->plaintext.data(), opened->plaintext.size());
  if (const auto bad = first_invalid_utf8(plain))
    return fail(ErrorKind::Protocol, "sealed control line not utf-8: invalid utf-8 sequence from index {}", *bad);
  const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
  auto parsed = ControlMessage::parse_line(text);
  switch (parsed.outcome()) {
    case ParsedControlLine::Outcome::Message:
      out = std::move(parsed).take_message();
      out.mark_arrived_sealed();
      return Step::Deliver;
    case ParsedControlLine::Outcome::UnknownKind: log::debug(kLogTarget, "{}", control::kSkippedUnknownKind); return Step::Next;
    case ParsedControlLine::Outcome::Invalid: break;
  }
  return fail(parsed.error());
}

asio::awaitable<Result<ControlMessage>> SealedControlTransport::recv() {
  for (;;) {
    auto next = co_await inner_->recv();
    if (!next) co_return fail(next.error());
    ControlMessage& msg = *next;

    if (const auto* carrier = msg.get_if<control::SealedEnvelope>()) {
      ControlMessage out;
      auto step = take_sealed(*carrier, out);
      if (!step) co_return fail(step.error());
      if (*step == Step::Deliver) co_return out;
      continue;
    }
    // Plaintext the connection still admits goes up unmarked; its receiver
    // knows it was not sealed.
    const bool armed = seal_.state()->armed();
    if (control::passes_unsealed(msg.kind()) && !(armed && sealed_once_armed(msg.kind()))) co_return std::move(msg);

    const bool hello = msg.kind() == ControlKind::SessionHello || msg.kind() == ControlKind::SessionAck;
    if (hello && !armed) co_return std::move(msg);
    obs::metrics::increment(metric::kControlSealDroppedPlaintext);
    const bool armed_text = hello || sealed_once_armed(msg.kind());
    const auto reason = armed_text
                            ? fmt::format("plaintext '{}' on armed sealed-required conn (post-KEX downgrade)", msg.kind_name())
                            : fmt::format("plaintext '{}' on sealed-required conn", msg.kind_name());
    if (auto s = note_dropped_frame(reason); !s) co_return fail(s.error());
  }
}

}  // namespace pn::control_seal
