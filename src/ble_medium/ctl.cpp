/*
 * Turns the words of one control command into calls on a Medium and a reply text. run_ctl answers
 * list and release itself, then takes the two-address commands drop and rssi, and passes the rest
 * to run_on, which checks the words and changes one stack's settings. A command for "new" is tried
 * on a throwaway Medium and kept in CtlState::defaults; apply_defaults replays the kept ones
 * through the same run_on, in the order they were given.
 */
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ble_medium/broker.hpp"

namespace pn::desktop::ble_medium {

namespace {

using Err = std::unexpected<std::string>;

// Takes exactly six two-digit hex groups with colons at indexes 2, 5, 8, 11 and 14, in either
// case. Each digit shifts the value left by four bits, so "00:00:00:00:01:0A" gives 0x10A, and the
// result fits in 48 bits.
std::optional<std::uint64_t> parse_address(const std::string& s) {
  if (s.size() != 17) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = s[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The whole string must be the number: "12x", an empty string, a leading "+" and a value too large
// for T all give nullopt. A minus sign passes only for signed types, which is why rssi parses
// "-60" as int16_t.
template <typename T>
std::optional<T> parse_number(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char* kUsage =
    "commands: list | release | power A on|off | drop A B | loss A N | "
    "connect A normal|refused|unanswered|held [MS] | "
    "transient A K | adverts A refuse|allow | probe A adapter|peripheral answer|hung|refused | "
    "peripheral A on|off | pdu A N | rssi A B DBM  (A: a stack's address, or \"new\" for stacks yet to attach)";

// A command for one stack; `a` is its address.
std::expected<void, std::string> run_on(Medium& m, std::uint64_t a, const std::vector<std::string>& w) {
  const std::string& cmd = w[0];
  const auto arg = [&](std::size_t i) -> const std::string& {
    // Static, because the lambda returns a reference that must outlive the call.
    static const std::string none;
    return i < w.size() ? w[i] : none;
  };
  // Stays false when the medium doesn't know the address. Wrong words return their own error
  // earlier, so the check at the end can only mean a missing stack.
  bool ok = false;
  if (cmd == "power" && w.size() == 3 && (arg(2) == "on" || arg(2) == "off")) ok = m.set_power(a, arg(2) == "on");
  else if (cmd == "loss" && w.size() == 3) {
    auto n = parse_number<std::uint32_t>(arg(2));
    if (!n) return Err("loss: not a count: " + arg(2));
    ok = m.lose_frames(a, *n);
  } else if (cmd == "connect" && (w.size() == 3 || w.size() == 4)) {
    const std::string& mode = arg(2);
    if (mode == "normal" && w.size() == 3) ok = m.set_connect_mode(a, ConnectMode::Normal);
    else if (mode == "refused" && w.size() == 3) ok = m.set_connect_mode(a, ConnectMode::Refused);
    else if (mode == "unanswered" && w.size() == 3) ok = m.set_connect_mode(a, ConnectMode::Unanswered);
    else if (mode == "held" && w.size() == 3) ok = m.set_connect_mode(a, ConnectMode::Held, 0);  // until "release"
    else if (mode == "held" && w.size() == 4) {
      auto ms = parse_number<std::uint64_t>(arg(3));
      // Zero is refused because set_connect_mode reads a hold of 0 as "until release"; that
      // meaning is reached by leaving the time out.
      if (!ms || *ms == 0 || *ms > 600'000)
        return Err("connect held: not a hold in milliseconds (1 to 600000): " + arg(3));
      ok = m.set_connect_mode(a, ConnectMode::Held, *ms);
    } else {
      return Err(kUsage);
    }
  } else if (cmd == "transient" && w.size() == 3) {
    auto n = parse_number<std::uint32_t>(arg(2));
    if (!n) return Err("transient: not a count: " + arg(2));
    ok = m.set_transient(a, *n);
  } else if (cmd == "adverts" && w.size() == 3 && (arg(2) == "refuse" || arg(2) == "allow")) {
    ok = m.refuse_adverts(a, arg(2) == "refuse");
  } else if (cmd == "probe" && w.size() == 4 && (arg(2) == "adapter" || arg(2) == "peripheral")) {
    ProbeMode mode;
    if (arg(3) == "answer") mode = ProbeMode::Answer;
    else if (arg(3) == "hung") mode = ProbeMode::Hung;
    else if (arg(3) == "refused") mode = ProbeMode::Refused;
    else return Err(kUsage);
    ok = arg(2) == "adapter" ? m.set_adapter_probe(a, mode) : m.set_peripheral_probe(a, mode);
  } else if (cmd == "peripheral" && w.size() == 3 && (arg(2) == "on" || arg(2) == "off")) {
    ok = m.set_peripheral(a, arg(2) == "on");
  } else if (cmd == "pdu" && w.size() == 3) {
    auto n = parse_number<std::uint32_t>(arg(2));
    if (!n || *n > 65535) return Err("pdu: not a max PDU size (0..65535): " + arg(2));
    ok = m.set_max_pdu(a, *n);
  } else {
    return Err(kUsage);
  }
  if (!ok) return Err(fmt::format("{}: no stack {}", cmd, upper(address_text(a))));
  return {};
}

}  // namespace

std::expected<std::string, std::string> run_ctl(Medium& m, CtlState& state, const std::vector<std::string>& w) {
  if (w.empty()) return Err(kUsage);
  if (w[0] == "list" && w.size() == 1) {
    auto out = nlohmann::json::array();
    for (const auto& s : m.listing()) {
      auto links = nlohmann::json::array();
      for (auto p : s.central_links) links.push_back(upper(address_text(p)));
      auto advert = nlohmann::json::array();
      for (const auto& section : s.advert) {
        std::string hex;
        for (auto b : section.data) hex += fmt::format("{:02x}", b);
        advert.push_back({{"type", section.type}, {"data", hex}});
      }
      out.push_back({{"address", upper(address_text(s.address))},
                     {"powered", s.powered},
                     {"watching", s.watching},
                     {"server", s.server},
                     {"advert_bytes", s.advert_bytes ? nlohmann::json(*s.advert_bytes) : nlohmann::json()},
                     {"max_pdu", s.max_pdu},
                     {"central_links", links},
                     {"advert", advert},
                     {"held_connects", s.held_connects}});
    }
    return out.dump();
  }
  // The reply is the number of connects let go, "0" when none were held.
  if (w[0] == "release" && w.size() == 1) return std::to_string(m.release_held());
  if (w.size() < 2) return Err(kUsage);
  // These two come before the "new" case, so "new" is refused here as not being an address: both
  // ends must already exist.
  if (w[0] == "drop" || w[0] == "rssi") {
    auto a = parse_address(w[1]);
    auto b = w.size() > 2 ? parse_address(w[2]) : std::nullopt;
    if (!a || !b) return Err(fmt::format("{}: two stack addresses needed", w[0]));
    if (w[0] == "drop") {
      if (w.size() != 3) return Err(kUsage);
      if (!m.drop_link(*a, *b)) return Err("drop: no link between " + w[1] + " and " + w[2]);
      return std::string("ok");
    }
    auto dbm = w.size() == 4 ? parse_number<std::int16_t>(w[3]) : std::nullopt;
    if (!dbm) return Err("rssi: not a signal strength in dBm: " + (w.size() > 3 ? w[3] : std::string()));
    if (!m.set_rssi(*a, *b, *dbm)) return Err("rssi: no such stacks");
    return std::string("ok");
  }
  if (w[1] == "new") {
    // Checked against a stack of its own before it is kept.
    Medium probe;
    // No sink is needed, as nothing advances this medium: whatever the command posts is discarded
    // unrun when `probe` goes out of scope.
    const auto sink_address = probe.attach(nullptr);
    if (auto r = run_on(probe, sink_address, w); !r) return Err(r.error());
    // A repeated command takes another slot instead of replacing the earlier one. On replay the
    // last one wins: "loss new 5" followed by "loss new 0" leaves a count of 0.
    if (state.defaults.size() >= 64) return Err("too many commands for new stacks");
    state.defaults.push_back(w);
    return std::string("ok");
  }
  auto a = parse_address(w[1]);
  if (!a) return Err(fmt::format("{}: not a stack address: {}", w[0], w[1]));
  if (auto r = run_on(m, *a, w); !r) return Err(r.error());
  return std::string("ok");
}

void apply_defaults(Medium& m, const CtlState& state, std::uint64_t address) {
  // The results can be ignored: each command has already passed run_on on a probe stack, so the
  // one refusal left is an address that isn't attached.
  for (const auto& w : state.defaults) (void)run_on(m, address, w);
}

}  // namespace pn::desktop::ble_medium
