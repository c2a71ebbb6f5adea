// Subcommands over the server contract: canonical JSON, the signed request
// message, and the checks of server-signed records.
#include <string>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/server_contract.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"

namespace {

namespace sc = pn::server_contract;
using pn::record::Kind;
using pn::record::Value;

// The strict reader's value tree as a JSON value; a repeated key is refused
// rather than silently resolved.
std::optional<nlohmann::json> to_json(const Value& v, std::string& error) {
  switch (v.kind) {
    case Kind::Null: return nlohmann::json(nullptr);
    case Kind::Bool: return nlohmann::json(v.boolean);
    case Kind::Unsigned: return nlohmann::json(v.unsigned_value);
    case Kind::Signed: return nlohmann::json(v.signed_value);
    case Kind::Float: return nlohmann::json(v.float_value);
    case Kind::String: return nlohmann::json(v.text);
    case Kind::Array: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.items) {
        auto j = to_json(item, error);
        if (!j) return std::nullopt;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& m : v.members) {
        if (out.contains(m.key)) {
          error = "repeated key \"" + m.key + "\"";
          return std::nullopt;
        }
        auto j = to_json(m.value, error);
        if (!j) return std::nullopt;
        out[m.key] = std::move(*j);
      }
      return out;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> read_json(std::string_view text) {
  auto parsed = pn::record::parse(text);
  if (!parsed) {
    fmt::print(stderr, "pnctl: {}\n", parsed.error().display());
    return std::nullopt;
  }
  std::string error;
  auto j = to_json(*parsed, error);
  if (!j) fmt::print(stderr, "pnctl: {}\n", error);
  return j;
}

template <class Record>
int verify_served(std::string_view text, const pn::crypto::PublicKey32& key) {
  auto record = pn::record::read_or<Record>(text, pn::ErrorKind::CertInvalid, "server contract: ");
  pn::Status result = record ? [&] {
    if constexpr (std::is_same_v<Record, sc::DeviceCert>) return sc::verify_device_cert(*record, key);
    else return sc::verify_revocation(*record, key);
  }()
                             : pn::Status(pn::fail(record.error()));
  nlohmann::ordered_json out{{"ok", result.has_value()}};
  if (!result) {
    out["kind"] = result.error().kind_name();
    out["message"] = result.error().message();
  } else if constexpr (std::is_same_v<Record, sc::DeviceCert>) {
    const auto entry = sc::cert_device_key(*record);
    out["device_key"] = entry ? nlohmann::ordered_json(pn::encoding::to_hex(entry->device_pub)) : nlohmann::ordered_json();
  }
  fmt::print("{}\n", out.dump());
  return result ? 0 : 1;
}

}  // namespace

PNCTL_COMMAND(cmd_canonical_json, "canonical-json",
              ": stdin holds a JSON array of values; prints the hex of each value's canonical JSON, as an array") {
  if (!args.empty()) return pnctl::usage_error("canonical-json takes no arguments");
  auto values = read_json(pnctl::read_stdin());
  if (!values) return pnctl::kUsage;
  if (!values->is_array()) return pnctl::usage_error("canonical-json wants a JSON array of values");
  auto out = nlohmann::json::array();
  for (const auto& v : *values) {
    std::string bytes;
    sc::canonical_json(v, bytes);
    out.push_back(pn::encoding::to_hex(pn::crypto::as_bytes(bytes)));
  }
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_sign_request, "sign-request",
              "<account-id> <body-digest|-> <method> <path> <ts> <seed-hex(32)> : the signed request message and its "
              "signature (\"-\": digest of the JSON body on stdin, without its sig)") {
  if (args.size() != 6) return pnctl::usage_error("sign-request takes six arguments");
  auto ts = pnctl::int_arg<std::int64_t>(args[4]);
  auto seed = pnctl::hex_arg_n<32>(args[5]);
  if (!ts || !seed) return pnctl::usage_error("bad time or seed");
  std::string digest = args[1];
  if (digest == "-") {
    auto body = read_json(pnctl::read_stdin());
    if (!body) return pnctl::kUsage;
    digest = pn::crypto::contract_digest_hex(nlohmann::ordered_json(*body));
  }
  const auto message = sc::request_signing_message(args[0], digest, args[2], args[3], *ts);
  nlohmann::ordered_json out{{"body_sha256", digest},
                             {"message", message},
                             {"signature", sc::sign_base64(pn::crypto::as_bytes(message), *seed)}};
  fmt::print("{}\n", out.dump());
  return 0;
}

PNCTL_COMMAND(cmd_verify_served, "verify-served",
              "<revocation|cert> <account-pub-hex(32)> : check the served record on stdin; {ok, kind, message}, exit 1 "
              "when refused") {
  if (args.size() != 2) return pnctl::usage_error("verify-served takes a record kind and an account key");
  auto key = pnctl::hex_arg_n<32>(args[1]);
  if (!key) return pnctl::usage_error("the account key must be 32 bytes of hex");
  const std::string text = pnctl::read_stdin();
  if (args[0] == "cert") return verify_served<sc::DeviceCert>(text, *key);
  if (args[0] == "revocation") return verify_served<sc::Revocation>(text, *key);
  return pnctl::usage_error("the record kind is revocation or cert");
}
