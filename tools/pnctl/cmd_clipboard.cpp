// Subcommands over the clipboard wire's sealing, for vectors an independent
// implementation checks: seal a body, or open one, for one message kind.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/clipboard/clip_seal.hpp"

namespace {

namespace cb = pn::clipboard;

std::optional<std::vector<std::uint8_t>> aad_of(const nlohmann::json& in) {
  const std::string kind = in.value("kind", "");
  const std::string requester = in.value("requester", "");
  if (kind == "update")
    return cb::update_aad(in.value("clip_id", ""), in.value("origin_device", ""), in.value("ts_ms", std::int64_t{0}));
  if (kind == "fetch") return cb::fetch_aad(in.value("clip_id", ""), requester);
  if (kind == "pull") return cb::label_aad(cb::kPullLabel, requester);
  if (kind == "pull-reply") return cb::label_aad(cb::kPullReplyLabel, requester);
  return std::nullopt;
}

struct Input {
  nlohmann::json json;
  std::array<std::uint8_t, 32> key{};
  std::vector<std::uint8_t> aad;
};

std::optional<Input> read_input() {
  Input in;
  in.json = nlohmann::json::parse(pnctl::read_stdin(), nullptr, false);
  if (!in.json.is_object()) return std::nullopt;
  auto key = pn::encoding::from_hex(in.json.value("key", ""));
  auto aad = aad_of(in.json);
  if (!key || key->size() != 32 || !aad) return std::nullopt;
  std::copy(key->begin(), key->end(), in.key.begin());
  in.aad = std::move(*aad);
  return in;
}

}  // namespace

PNCTL_COMMAND(cmd_clipboard_seal, "clipboard-seal",
              ": reads {key, kind (update, fetch, pull, pull-reply), clip_id, origin_device, ts_ms, requester, "
              "body_hex} on stdin; prints the clip key, the associated data, the padded length and the sealed fields") {
  auto in = read_input();
  if (!in) return pnctl::usage_error("clipboard-seal: bad input (a 32-byte hex key and a known kind)");
  auto body = pn::encoding::from_hex(in->json.value("body_hex", ""));
  if (!body) return pnctl::usage_error("clipboard-seal: body_hex is not hexadecimal");
  auto sealed = cb::seal(in->key, in->aad, *body);
  if (!sealed) {
    fmt::print(stderr, "pnctl: {}\n", sealed.error().display());
    return 1;
  }
  nlohmann::ordered_json out;
  out["clip_key"] = pn::encoding::to_hex(cb::clip_key(in->key).span());
  out["aad"] = pn::encoding::to_hex(in->aad);
  out["padded_len"] = cb::padded_size(body->size());
  out["nonce"] = sealed->nonce;
  out["sealed"] = sealed->sealed;
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_clipboard_open, "clipboard-open",
              ": reads the clipboard-seal input with nonce and sealed on stdin; prints {body_hex} or {error}") {
  auto in = read_input();
  if (!in) return pnctl::usage_error("clipboard-open: bad input (a 32-byte hex key and a known kind)");
  auto body = cb::open_body(in->key, in->json.value("nonce", ""), in->json.value("sealed", ""), in->aad);
  nlohmann::ordered_json out;
  if (body)
    out["body_hex"] = pn::encoding::to_hex(*body);
  else
    out["error"] = body.error().display();
  fmt::print("{}\n", out.dump());
  return 0;
}
