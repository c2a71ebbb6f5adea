// The BLE control wire's frame reader and writer from the shell: frames in
// hex, one per line, through the router's own reassembly; lines cut into
// frames for a given budget.
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "wires/ble/router.hpp"

namespace {

// The reader sends nothing; a radio that takes no frame is enough.
struct SilentRadio final : pn::BleRadio {
  pn::BleRadioCapsReport capabilities() override { return {}; }
  std::uint8_t availability() override { return 0; }
  std::uint32_t max_central_links() override { return 0; }
  std::optional<std::vector<std::string>> live_link_ids() override { return std::nullopt; }
  pn::Status connect(const std::string&) override { return {}; }
  pn::Status disconnect(const std::string&) override { return {}; }
  pn::Status release_peripheral(const std::string&) override { return {}; }
  pn::Status start_scan() override { return {}; }
  pn::Status stop_scan() override { return {}; }
  pn::Status start_advertising(std::span<const std::uint8_t>) override { return {}; }
  pn::Status stop_advertising() override { return {}; }
  pn::Status send_frame(const std::string&, std::span<const std::uint8_t>) override { return {}; }
};

void print_frame_json(const nlohmann::ordered_json& j) {
  fmt::print("{}\n", j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

PNCTL_COMMAND(cmd_ble_frames_read, "ble-frames-read",
              "[--mtu N] : feed each stdin line (hex of one BLE frame) to a conn's reader; one JSON line per frame") {
  std::uint16_t mtu = 23;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mtu" && i + 1 < args.size()) {
      auto v = pnctl::int_arg<std::uint16_t>(args[++i]);
      if (!v) return pnctl::usage_error("ble-frames-read: '{}' is not an MTU", args[i]);
      mtu = *v;
    } else {
      return pnctl::usage_error("ble-frames-read: unknown argument '{}'", args[i]);
    }
  }
  auto router = std::make_shared<pn::wires::ble::BleRouter>(std::make_shared<SilentRadio>());
  auto raw = router->register_conn("pnctl", mtu);
  if (!raw) return pnctl::usage_error("ble-frames-read: {}", raw.error().display());
  std::size_t n = 0;
  for (const auto& hex : pnctl::stdin_lines()) {
    auto bytes = pn::encoding::from_hex(hex);
    if (!bytes) return pnctl::usage_error("ble-frames-read: line {} is not hexadecimal", n + 1);
    nlohmann::ordered_json out;
    out["frame"] = n++;
    auto got = router->on_frame("pnctl", *bytes);
    if (!got) {
      out["outcome"] = "error";
      out["kind"] = got.error().kind_name();
      out["error"] = got.error().message();
    } else {
      using Kind = pn::wires::ble::FrameOutcome::Kind;
      switch (got->kind) {
        case Kind::Pending: out["outcome"] = "pending"; break;
        case Kind::Consumed: out["outcome"] = "consumed"; break;
        case Kind::Delivered:
          out["outcome"] = "line";
          out["line"] = (*raw)->try_recv_line().value_or("");
          break;
        case Kind::QueueFull: out["outcome"] = "queue-full"; break;
      }
    }
    out["budget"] = (*raw)->frame_budget();
    print_frame_json(out);
  }
  return 0;
}

PNCTL_COMMAND(cmd_ble_frames_write, "ble-frames-write",
              "BUDGET : cut each stdin line into BLE frames for the budget; one JSON line of hex frames per line") {
  if (args.size() != 1) return pnctl::usage_error("ble-frames-write takes one budget");
  auto budget = pnctl::int_arg<std::uint32_t>(args[0]);
  if (!budget) return pnctl::usage_error("ble-frames-write: '{}' is not a budget", args[0]);
  std::uint16_t msg_id = 0;
  for (const auto& line : pnctl::stdin_lines()) {
    nlohmann::ordered_json frames = nlohmann::ordered_json::array();
    for (const auto& f : pn::wires::ble::build_frames(msg_id++, line, *budget)) frames.push_back(pn::encoding::to_hex(f));
    nlohmann::ordered_json out;
    out["frames"] = std::move(frames);
    print_frame_json(out);
  }
  return 0;
}
