// Fuzzes the reader of "account-rotate" records (the JSON frame a sibling
// sends, then the hex fields of each record). Beyond crashes and sanitizer
// reports: every field failure is Protocol, a frame that reads writes out to
// text that reads back to the same frame, and decoded fields are the bytes
// their hex spelled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "domain/identity/rotation/codec.hpp"
#include "domain/record/record.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "rotation_record_fuzz: %s\n", what);
  std::abort();
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace codec = pn::rotation::codec;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = pn::record::read<pn::control::AccountRotateFrame>(text);
  if (!frame) return 0;
  const auto written = pn::record::write(*frame);
  const auto again = pn::record::read<pn::control::AccountRotateFrame>(written);
  require(again.has_value(), "a written frame does not read back");
  require(*again == *frame, "a frame changed on its way through the writer");
  for (const auto& r : frame->records) {
    const auto fields = codec::decode_record_fields(r);
    if (!fields) {
      require(fields.error().kind() == pn::ErrorKind::Protocol, "a field failure that is not Protocol");
      continue;
    }
    require(pn::encoding::to_hex(fields->sig) == lower(r.sig), "sig decoded to other bytes");
    require(pn::encoding::to_hex(fields->new_account_pub) == lower(r.new_account_pub),
            "newAccountPub decoded to other bytes");
    require(fields->keys.size() == r.sealed.size() && fields->envs.size() == r.sealed.size(),
            "a sealed entry lost or added");
    for (std::size_t i = 0; i < r.sealed.size(); ++i)
      require(pn::encoding::to_hex(fields->envs[i]) == lower(r.sealed[i].env), "env decoded to other bytes");
  }
  return 0;
}
