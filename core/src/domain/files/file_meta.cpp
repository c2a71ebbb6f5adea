#include "domain/files/file_meta.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "domain/crypto/merkle.hpp"
#include "domain/record/text.hpp"

namespace pn::file_meta {
namespace fs = std::filesystem;

namespace {
// Reads of up to this much (within one block) are hashed at once.
constexpr std::uint64_t kDescribeChunk = 4 << 20;
constexpr std::size_t kSideBySideDescribe = 256 * 1024;
constexpr std::uint64_t kSmallDescribeChunk = 64 * 1024;
}  // namespace

std::optional<std::string> file_name_of(const fs::path& path) {
  // The last component that is neither empty nor "."; ".." names no file.
  const std::string s = path.generic_string();
  std::string_view rest = s;
  std::string_view last;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".." || !record::valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

Result<FileMeta> describe_file(const fs::path& path, std::uint32_t block_size, crypto::RandomSource& random,
                               EmptyFile empty) {
  if (block_size == 0) block_size = kDefaultBlockSize;
  FileMeta meta;
  auto name = file_name_of(path);
  if (!name) return fail(ErrorKind::InvalidArgument, "path has no file name");
  meta.file_name = std::move(*name);

  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
  if (fs::is_directory(status)) return fail(ErrorKind::InvalidArgument, "path is a directory");
  if (!fs::is_regular_file(status)) return fail(ErrorKind::InvalidArgument, "path is not a regular file");
  meta.size = fs::file_size(path, ec);
  if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
  if (meta.size == 0 && empty == EmptyFile::Refuse) return fail(ErrorKind::InvalidArgument, "empty file");
  if (block_size > kMaxBlockSize)
    return fail(ErrorKind::InvalidArgument, "block size must be at most {} bytes", kMaxBlockSize);

  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Io, "open: {}", errno ? std::strerror(errno) : "cannot open");
  crypto::Sha256 whole, block;
  // Not much larger than the file: a zeroed 4 MiB buffer for each of
  // thousands of small files was most of what describing them cost.
  std::vector<char> buf(
      std::min<std::uint64_t>({block_size, kDescribeChunk, std::max<std::uint64_t>(meta.size, kSmallDescribeChunk)}));
  std::uint64_t in_block = 0;
  while (true) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), block_size - in_block));
    in.read(buf.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return fail(ErrorKind::Io, "read: {}", errno ? std::strerror(errno) : "read failed");
    if (got == 0) break;
    const crypto::ByteView chunk(reinterpret_cast<const std::uint8_t*>(buf.data()), got);
    // The whole-file hash and the block's hash read the same bytes: on two
    // cores for a large piece, so describing costs one pass, not two.
    if (got >= kSideBySideDescribe) {
      std::thread side([&] { whole.update(chunk); });
      block.update(chunk);
      side.join();
    } else {
      whole.update(chunk);
      block.update(chunk);
    }
    in_block += got;
    if (in_block == block_size) {
      meta.block_hashes.push_back(block.finish());
      in_block = 0;
    }
    if (got < want) break;
  }
  // An empty file travels as one block of no bytes: a receiver sets up no
  // file without a block to commit.
  if (in_block > 0 || meta.block_hashes.empty()) meta.block_hashes.push_back(block.finish());
  meta.sha256 = whole.finish();
  meta.merkle_root = crypto::merkle_root(meta.block_hashes);
  meta.block_size = block_size;
  auto id = crypto::random_array<16>(random);
  if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
  meta.file_id = *id;
  return meta;
}

}  // namespace pn::file_meta
