// Subcommands over the device-certificate body codec.
#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/cert_body.hpp"
#include "domain/record/record.hpp"
#include "hex_args.hpp"

namespace {

struct CertBodyJson {
  std::uint8_t v = 1;
  std::string aid;
  std::string did;
  std::string name;
  std::string type;
  std::int64_t enrolled = 0;
};

}  // namespace

template <>
struct pn::record::Describe<CertBodyJson> {
  static constexpr auto record = make_record<CertBodyJson>(
      "CertBodyJson", defaulted("v", &CertBodyJson::v), required("aid", &CertBodyJson::aid),
      required("did", &CertBodyJson::did), required("name", &CertBodyJson::name), required("type", &CertBodyJson::type),
      required("enrolled", &CertBodyJson::enrolled));
};

PNCTL_COMMAND(cmd_cert_encode, "cert-body-encode",
              ": stdin {v, aid, did (hex), name, type, enrolled} -> the body's CBOR in hex") {
  auto in = pn::record::read<CertBodyJson>(pnctl::read_stdin());
  if (!in) return pnctl::usage_error("{}", in.error().display());
  auto aid = pnctl::hex_arg_n<32>(in->aid);
  auto did = pnctl::hex_arg_n<32>(in->did);
  if (!aid || !did) return pnctl::usage_error("aid and did must be 32 bytes of hex");
  pn::CertBody body{in->v, *aid, *did, in->name, in->type, in->enrolled};
  fmt::print("{}\n", pn::encoding::to_hex(body.to_cbor()));
  return 0;
}

PNCTL_COMMAND(cmd_cert_decode, "cert-body-decode",
              "<cbor-hex | -> : the body as JSON (\"-\": hex on stdin); exit 1 with the reader's error") {
  if (args.size() != 1) return pnctl::usage_error("cert-body-decode takes the body's CBOR in hex");
  std::string hex = args[0] == "-" ? pnctl::read_stdin() : args[0];
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  auto bytes = pnctl::hex_arg(hex);
  if (!bytes) return pnctl::usage_error("the body is not hex");
  auto body = pn::CertBody::from_cbor(*bytes);
  if (!body) {
    fmt::print(stderr, "{}\n", body.error().display());
    return 1;
  }
  nlohmann::ordered_json out{{"v", body->v},
                             {"aid", pn::encoding::to_hex(body->aid)},
                             {"did", pn::encoding::to_hex(body->did)},
                             {"name", body->name},
                             {"type", body->type},
                             {"enrolled", body->enrolled}};
  fmt::print("{}\n", out.dump());
  return 0;
}
