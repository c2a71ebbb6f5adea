/*
 * Does the field arithmetic for the key conversion with OpenSSL big numbers, reading and writing
 * 32-byte little-endian values.
 */
#include "domain/crypto/key_map.hpp"

#include <openssl/bn.h>

#include <array>
#include <cstdint>

#include "domain/panic.hpp"

namespace pn::crypto {

namespace {

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};
struct Bn {
  BIGNUM* v = BN_new();
  ~Bn() { BN_free(v); }
};

}  // namespace

PublicKey32 ed25519_pub_to_x25519(const PublicKey32& ed_pub) {
  std::array<std::uint8_t, 32> y_le = ed_pub;
  // The top bit is the sign of x. The result depends on y alone, so a point and its negative map
  // to the same key.
  y_le[31] &= 0x7f;
  BnCtx ctx;
  Bn p, y, one, num, den, inv, u;
  if (ctx.ctx == nullptr || p.v == nullptr || y.v == nullptr || one.v == nullptr || num.v == nullptr ||
      den.v == nullptr || inv.v == nullptr || u.v == nullptr)
    panic("BN_new");
  BN_set_bit(p.v, 255);
  BN_sub_word(p.v, 19);
  BN_lebin2bn(y_le.data(), 32, y.v);
  BN_one(one.v);
  BN_mod_add(num.v, one.v, y.v, p.v, ctx.ctx);
  BN_mod_sub(den.v, one.v, y.v, p.v, ctx.ctx);
  PublicKey32 out{};
  // Zero has no inverse, so this must come before BN_mod_inverse. The subtraction reduces mod p,
  // so an unreduced y of p + 1 ends here too.
  if (BN_is_zero(den.v)) return out;
  // p is prime and den is not zero below it: the inverse exists and u fits.
  if (BN_mod_inverse(inv.v, den.v, p.v, ctx.ctx) == nullptr) panic("BN_mod_inverse");
  BN_mod_mul(u.v, num.v, inv.v, p.v, ctx.ctx);
  if (BN_bn2lebinpad(u.v, out.data(), 32) != 32) panic("BN_bn2lebinpad");
  return out;
}

}  // namespace pn::crypto
