// Seeded random mutations of valid inputs for the readers of outside input:
// they must never crash or read out of bounds (ASan watches), and whatever
// they accept must survive a write and a second read unchanged.
#include <gtest/gtest.h>

#include <random>

#include "domain/crypto/cert_body.hpp"
#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"

namespace pn {
namespace {

template <class Seq>
Seq mutate(Seq s, std::mt19937& rng) {
  using C = typename Seq::value_type;
  static constexpr char kTokens[] = "{}[]\":,0123456789-+.eEtrufalsn \\\x80\xff";
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    const C byte = (rng() % 2) ? static_cast<C>(kTokens[rng() % (sizeof(kTokens) - 1)]) : static_cast<C>(rng());
    switch (rng() % 5) {
      case 0: if (at < s.size()) s[at] = byte; break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2: if (at < s.size()) s.erase(s.begin() + static_cast<std::ptrdiff_t>(at)); break;
      case 3: s.resize(at); break;
      default: {  // duplicate a slice: repeats keys and nests deeper
        const std::size_t from = s.empty() ? 0 : rng() % s.size();
        const std::size_t len = std::min<std::size_t>(rng() % 24, s.size() - from);
        Seq slice(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(from + len));
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), slice.begin(), slice.end());
      }
    }
  }
  return s;
}

TEST(Mutation, CertBodyReader) {
  CertBody b;
  b.aid.fill(7);
  b.did.fill(9);
  b.name = "kitchen laptop";
  b.type = "desktop";
  b.enrolled = -123456789;
  const crypto::Bytes good = b.to_cbor();
  std::mt19937 rng(20240611);
  int accepted = 0;
  for (int i = 0; i < 12000; ++i) {
    const crypto::Bytes input = mutate(good, rng);
    auto r = CertBody::from_cbor(input);
    if (!r) {
      ASSERT_EQ(r.error().kind(), ErrorKind::Protocol);
      continue;
    }
    ++accepted;
    auto again = CertBody::from_cbor(r->to_cbor());
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *r);
  }
  EXPECT_GT(accepted, 0);
}

TEST(Mutation, RecordReader) {
  PendingSends sends;
  FileMeta m;
  m.kind = "text";
  m.file_name = "a \"b\"";
  m.block_hashes.resize(2);
  sends["o1"] = PendingSend{"acct", "hint", {{m, "/p"}}, "dev", 7};
  AppPrefs prefs;
  prefs.pin = PinRecord{"s", "h", 1, -1};
  const std::string inputs[] = {record::write(sends), record::write(prefs),
                                R"({"value":{"a":[1,2.5,"x",null,true]},"rev":1,"ts":-1,"writer":"w"})"};
  std::mt19937 rng(7);
  for (int i = 0; i < 4500; ++i) {
    const std::string text = mutate(inputs[i % 3], rng);
    switch (i % 3) {
      case 0:
        if (auto r = record::read<PendingSends>(text)) {
          ASSERT_EQ(record::read<PendingSends>(record::write(*r)).value(), *r);
        }
        break;
      case 1:
        if (auto r = record::read<AppPrefs>(text)) {
          ASSERT_EQ(record::read<AppPrefs>(record::write(*r)).value(), *r);
        }
        break;
      default:
        if (auto r = record::read<VersionedField>(text)) {
          ASSERT_EQ(record::write(record::read<VersionedField>(record::write(*r)).value()), record::write(*r));
        }
    }
  }
}

}  // namespace
}  // namespace pn
