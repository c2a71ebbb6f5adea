// The core session's own control seal service over a line feed: what a
// session seals for a peer and which received frames it accepts, across
// rebuilt seal states and across runs of the program on one data directory.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "identity_args.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "runtime/core_session/core_session.hpp"
#include "seal_feed.hpp"

PNCTL_COMMAND(cmd_core_seal, "core-seal",
              "<data-dir> <peer-id> <link-key-hex(32)> <peer-ordering-hex(32)> : open the core session, record a "
              "certificate link to the peer and run each stdin line through the session's sealed transport for it: "
              "\"seal <control line>\", \"open <received line>\" or \"rebuild\" (forget the peer's seal state); "
              "{own_ordering, results, metrics}") {
  auto drops = std::make_shared<pnctl::DropLog>();
  pn::log::install(drops);
  if (args.size() != 4) return pnctl::usage_error("core-seal takes <data-dir> <peer-id> <link-key> <peer-ordering>");
  const std::string& peer = args[1];
  auto link_key = pnctl::hex_arg_n<32>(args[2]);
  auto ordering = pnctl::hex_arg_n<32>(args[3]);
  if (peer.empty() || !link_key || !ordering) return pnctl::usage_error("bad argument");

  pn::OpenOptions o;
  o.data_dir = args[0];
  auto opened = pn::CoreSession::open(std::move(o));
  if (!opened) return pnctl::fail_with(opened.error());
  auto session = *opened;
  auto own = session->seal_lanes->own_ordering_value();
  if (!own) return pnctl::fail_with(pn::PnError(pn::ErrorKind::Keystore, "no nearby identity"));
  session->control->cert_link_keys_for(peer, {{"pnctl", "", ""}, pn::crypto::SecretKey32(*link_key), *ordering});

  auto feed = std::make_shared<pnctl::LineFeed>();
  auto build = [&] { return session->control->sealed_transport_for_peer(peer, feed, *link_key, *ordering, *own); };
  auto transport = build();

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& line : pnctl::stdin_lines()) {
    nlohmann::ordered_json r;
    if (line == "rebuild") {
      session->control->forget_peer(peer);
      transport = build();
      r = {{"rebuilt", true}};
    } else if (line.starts_with("seal ")) {
      auto message = pn::ControlMessage::decode_line(std::string_view(line).substr(5));
      if (!message) return pnctl::usage_error("seal: {}", message.error().display());
      auto sent = session->runtime().block_on(transport->send(*message));
      if (!sent) return pnctl::fail_with(sent.error());
      r = {{"sent", feed->sent.back()}};
    } else if (line.starts_with("open ")) {
      feed->lines.push_back(line.substr(5));
      auto got = session->runtime().block_on(transport->recv());
      if (got) {
        auto text = got->to_json();
        r = {{"accepted", true}, {"line", text ? *text : std::string()}};
      } else if (pnctl::end_of_input(got.error())) {
        const auto reasons = drops->take();
        r = {{"accepted", false}, {"reason", reasons.empty() ? std::string("skipped") : reasons.back()}};
      } else {
        r = {{"accepted", false}, {"error", got.error().display()}};
      }
      feed->lines.clear();
    } else {
      return pnctl::usage_error("unknown step: {}", line);
    }
    results.push_back(std::move(r));
  }
  nlohmann::ordered_json metrics;
  for (auto name : {pn::metric::kControlSealReplaysRejected, pn::metric::kControlSealDroppedPlaintext})
    metrics[std::string(name)] = pn::obs::metrics::value(name);
  nlohmann::ordered_json out{{"own_ordering", pn::encoding::to_hex(*own)},
                             {"results", std::move(results)},
                             {"metrics", std::move(metrics)}};
  fmt::print("{}\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return 0;
}
