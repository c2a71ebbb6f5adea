/*
 * Produces repeatable test data and seals it block by block the way a sender would. The same block
 * split feeds both the frames and the hashes in the offer's description, so the two agree for any
 * one source. Each frame is a length prefix followed by the sealed block.
 */
#pragma once
// A sender's side of the sealed block frame for unit tests (the black-box
// tests seal with python3-cryptography instead): blocks of a byte string,
// their hashes, and their frames.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "domain/crypto/primitives.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/offered_files.hpp"

namespace pn::test {

struct SealedSource {
  std::vector<std::uint8_t> data;
  std::uint32_t block_size = 0;
  std::array<std::uint8_t, 16> session{};
  std::array<std::uint8_t, 16> file_id{};
  crypto::SecretKey32 key;

  // Rounds up: 10 bytes in blocks of 4 give (10 + 3) / 4 = 3. Empty data still counts as one
  // block, so an empty file has a frame and a hash.
  std::size_t block_count() const { return data.empty() ? 1 : (data.size() + block_size - 1) / block_size; }
  std::span<const std::uint8_t> block(std::size_t i) const {
    const std::size_t start = i * block_size;
    // Reached by the single block of empty data and by an index past the end. Otherwise the span
    // points into data and holds only while data is not resized.
    if (start >= data.size()) return {};
    return std::span(data).subspan(start, std::min<std::size_t>(block_size, data.size() - start));
  }
  std::vector<crypto::Digest32> hashes() const {
    std::vector<crypto::Digest32> out;
    for (std::size_t i = 0; i < block_count(); ++i) out.push_back(crypto::sha256(block(i)));
    return out;
  }
  std::vector<std::uint8_t> frame(std::size_t i) const {
    const auto plain = block(i);
    const bool last = i + 1 == block_count();
    auto k = transfer::inband_engine::derive_file_key(key, file_id);
    auto nonce = transfer::inband_engine::block_nonce(i);
    // The position, the last flag and the plain length are passed in here, so a receiver has to
    // arrive at the same values to open the frame.
    auto aad = transfer::inband_engine::block_aad(session, file_id, i, last, static_cast<std::uint32_t>(plain.size()));
    auto body = crypto::aead::seal(k, nonce, aad, plain);
    // Big-endian length of the sealed body, not of the plain block: 272 bytes give 0, 0, 1, 16.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
                                  static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // The range excludes stop: frames(1, 3) joins frames 1 and 2.
  std::vector<std::uint8_t> frames(std::size_t first, std::size_t stop) const {
    std::vector<std::uint8_t> out;
    for (std::size_t i = first; i < stop; ++i) {
      auto f = frame(i);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
};

inline SealedSource sealed_source(std::size_t size, std::uint32_t block_size, std::uint8_t seed = 1) {
  SealedSource s;
  s.data.resize(size);
  // With seed 1 the bytes run 1, 32, 63 and so on, repeating every 256, so full blocks whose size
  // is a multiple of 256 share one content and one hash.
  for (std::size_t i = 0; i < size; ++i) s.data[i] = static_cast<std::uint8_t>(i * 31 + seed);
  s.block_size = block_size;
  s.session.fill(0x5a);
  s.file_id.fill(seed);
  s.key.span()[0] = seed;
  return s;
}

// The offer's description of a source, as a sender writes it.
inline transfer::FileDesc desc_of(const SealedSource& s, std::string name = "f.bin") {
  transfer::FileDesc d;
  d.file_id = encoding::to_hex(s.file_id);
  d.file_name = std::move(name);
  d.size = s.data.size();
  d.sha256 = encoding::to_hex(crypto::sha256(s.data));
  auto hashes = s.hashes();
  d.merkle_root = encoding::to_hex(crypto::merkle_root(hashes));
  for (auto& h : hashes) d.block_hashes.push_back(encoding::to_hex(h));
  d.block_size = s.block_size;
  return d;
}

}  // namespace pn::test
