// Subcommands over the sealed control frame and the sealed receive path:
// seal one line as a peer would, and feed received lines through the real
// sealed transport to see which it accepts and why it drops the others.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/wire/key.hpp"
#include "hex_args.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "seal_feed.hpp"

namespace {

namespace cs = pn::control_seal;
using pnctl::DropLog;
using pnctl::LineFeed;

}  // namespace

PNCTL_COMMAND(cmd_seal_frame, "seal-frame",
              "<secret-hex(32)> <direction 0|1> <counter> [context-hex] : seal the stdin line (one, no terminator) "
              "under derive_key(secret, context); {frame, line}") {
  if (args.size() < 3 || args.size() > 4) return pnctl::usage_error("seal-frame takes a secret, a direction, a counter");
  auto secret = pnctl::hex_arg_n<32>(args[0]);
  auto direction = pnctl::int_arg<unsigned>(args[1]);
  auto counter = pnctl::int_arg<std::uint64_t>(args[2]);
  auto context = args.size() == 4 ? pnctl::hex_arg(args[3]) : std::optional<std::vector<std::uint8_t>>(std::in_place);
  if (!secret || !direction || *direction > 1 || !counter || !context) return pnctl::usage_error("bad argument");
  std::string text = pnctl::read_stdin();
  if (text.ends_with('\n')) text.pop_back();
  const auto key = cs::derive_key(*secret, *context);
  const auto frame = cs::seal_frame_with(key, static_cast<std::uint8_t>(*direction), *counter, pn::crypto::as_bytes(text));
  const auto b64 = pn::encoding::base64url_encode(frame);
  auto line = pn::ControlMessage(pn::control::SealedEnvelope{b64}).to_json();
  nlohmann::ordered_json out{{"frame", b64}, {"line", line ? *line : std::string()}};
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_seal_open, "seal-open",
              "<secret-hex(32)> <own-direction 0|1> [context-hex] : feed each stdin line (as received) through a "
              "sealed transport; {results, metrics}") {
  auto drops = std::make_shared<DropLog>();
  pn::log::install(drops);  // before anything logs
  if (args.size() < 2 || args.size() > 3) return pnctl::usage_error("seal-open takes a secret and the own direction");
  auto secret = pnctl::hex_arg_n<32>(args[0]);
  auto direction = pnctl::int_arg<unsigned>(args[1]);
  auto context = args.size() == 3 ? pnctl::hex_arg(args[2]) : std::optional<std::vector<std::uint8_t>>(std::in_place);
  if (!secret || !direction || *direction > 1 || !context) return pnctl::usage_error("bad argument");

  auto runtime = pn::SafeRuntime::build();
  if (!runtime) {
    fmt::print(stderr, "pnctl: {}\n", runtime.error().display());
    return 1;
  }
  auto feed = std::make_shared<LineFeed>();
  auto state = std::make_shared<cs::SealState>(cs::derive_key(*secret, *context), static_cast<std::uint8_t>(*direction),
                                               cs::new_send_counter());
  auto transport = std::make_shared<cs::SealedControlTransport>("pnctl", feed, state);

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& line : pnctl::stdin_lines()) {
    feed->lines.push_back(line);
    auto got = (*runtime)->block_on(transport->recv());
    nlohmann::ordered_json r;
    if (got) {
      auto text = got->to_json();
      r = {{"accepted", true}, {"type", got->kind_name()}, {"line", text ? *text : std::string()}};
    } else if (pnctl::end_of_input(got.error())) {
      const auto reasons = drops->take();
      r = {{"accepted", false}, {"reason", reasons.empty() ? std::string("skipped") : reasons.back()}};
    } else {
      drops->take();
      r = {{"accepted", false}, {"error", got.error().display()}, {"kind", got.error().kind_name()}};
    }
    r["dropped_run"] = transport->dropped_run();
    results.push_back(std::move(r));
    feed->lines.clear();
  }
  nlohmann::ordered_json metrics;
  for (auto name : {pn::metric::kControlSealReplaysRejected, pn::metric::kControlSealDroppedPlaintext})
    metrics[std::string(name)] = pn::obs::metrics::value(name);
  nlohmann::ordered_json out{{"results", std::move(results)}, {"metrics", std::move(metrics)}};
  fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return 0;
}
