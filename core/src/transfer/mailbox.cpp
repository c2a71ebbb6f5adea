/*
 * Packs a file into an envelope of numbered blocks and opens the first one again on the receiving
 * side. Block 0 carries the wrapped envelope key, the sealed metadata with a hash per data block,
 * and an optional sender signature; blocks 1 and up are sealed frames of the file. build_envelope
 * reads the source twice, first to hash it and then to seal it, and later block requests read and
 * seal from the source again, so the source must stay unchanged until the last block is sent.
 * record_of and restore_envelope carry an envelope through a compact record, and verify_sender
 * works on what open_block0 returns.
 */
#include "transfer/mailbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"
#include "domain/panic.hpp"
#include "domain/record/json_value.hpp"
#include "domain/record/json_writer.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/thread/os_thread.hpp"
#include "transfer/block_seal.hpp"

namespace pn::mailbox {

namespace {

namespace cm = crypto::mailbox;

// Block 0 is N, the wrap record, S, the S bytes of sealed metadata, the optional proof, then zeros
// up to the block size. N does not count its own 4 bytes, so the sealed metadata starts at byte 4
// + 84 = 88.
constexpr std::size_t kHeaderFixed = 84;  // N counts the wrap record (80) and S's 4 bytes
// The sender's proof after the sealed metadata: its length, a version, the signature.
constexpr std::uint8_t kProofVersion = 1;
// 69 bytes in all. The length field inside the proof does not count itself, so it holds 65.
constexpr std::size_t kProofLen = 4 + 1 + 64;

// Big-endian, the counterpart of get_u32: 65 is written as the bytes 0, 0, 0, 65. The caller makes
// sure that four bytes are there, as neither function checks a bound.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads errno, so call it right after the failing call, before anything else can overwrite it.
std::string os_error() { return std::strerror(errno); }

using platform::posix::UniqueFd;

// Gives a bare descriptor that the caller must close; both callers put it into a UniqueFd at once.
Result<int> open_source(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, "open source: {}", os_error());
  return fd;
}

// Fills `out` from the offset by repeated reads until it is full or the file
// ends, without moving the file position, so that several threads may read
// one descriptor: the count read.
std::expected<std::size_t, std::string> read_full_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      // A signal cut the read off before any byte came, so the same range is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    // End of file is not an error here: the count stays below the size asked for, and the callers
    // compare it with the length they expect.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Work on numbered pieces spread over helper threads, taken up on the
// calling thread in order: `work(i, slot)` runs at most `depth` pieces ahead
// of `take(i, slot)`, each piece in slot i % depth. The first failure of
// either stops the rest and is returned. A hot path: the build reads and
// hashes or seals a whole file, and all but one running hash of it goes on
// other cores.
template <class Slot>
Status in_order(std::uint64_t count, std::size_t helpers, std::size_t depth,
                const std::function<Status(std::uint64_t, Slot&)>& work,
                const std::function<Status(std::uint64_t, Slot&)>& take) {
  // Guarded by `m`, except that the slots' contents are not: a slot belongs to the helper working
  // its piece until `done` names that piece, then to the calling thread until `next_take` moves
  // past it.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t next_work = 0;
    std::uint64_t next_take = 0;
    bool stop = false;
    std::vector<std::optional<std::uint64_t>> done;  // per slot: the piece it holds, worked
    std::vector<Status> verdict;
  } sh;
  std::vector<Slot> slots(depth);
  sh.done.resize(depth);
  sh.verdict.resize(depth);
  // The helpers' loop. It captures this function's locals by reference, so no helper may outlive
  // the call.
  auto run = [&] {
    for (;;) {
      std::uint64_t i = 0;
      {
        std::unique_lock lock(sh.m);
        // Piece i may start only when piece i - depth has been taken, since both use the same
        // slot. With a depth of 8 and nothing taken yet, pieces 0 to 7 may start, and piece 8
        // waits for piece 0 to leave slot 0.
        sh.cv.wait(lock, [&] { return sh.stop || sh.next_work >= count || sh.next_work < sh.next_take + depth; });
        if (sh.stop || sh.next_work >= count) return;
        i = sh.next_work++;
      }
      // Runs without the lock, or the helpers would work one at a time.
      Status verdict = work(i, slots[i % depth]);
      {
        std::lock_guard lock(sh.m);
        // Set under the lock after the work is finished, so that a calling thread that sees i here
        // also sees the slot's whole contents. A failed piece is marked too; otherwise the calling
        // thread would wait for it forever.
        sh.done[i % depth] = i;
        sh.verdict[i % depth] = std::move(verdict);
      }
      sh.cv.notify_all();
    }
  };
  std::vector<OsThread> threads;
  // A single piece gets no helper, as there would be nothing to run beside it; two pieces get at
  // most two helpers.
  for (std::size_t t = 0; t < std::min<std::uint64_t>(helpers, count > 1 ? count : 0); ++t) {
    auto th = spawn_os_thread("pn-mailbox-build", run);
    if (!th) break;  // fewer helpers: the others still do the work
    threads.push_back(std::move(*th));
  }
  if (threads.empty()) {
    // One piece, or no thread to be had: all of it here.
    for (std::uint64_t i = 0; i < count; ++i) {
      if (auto w = work(i, slots[0]); !w) return w;
      if (auto t = take(i, slots[0]); !t) return t;
    }
    return {};
  }
  Status out{};
  for (std::uint64_t i = 0; i < count && out; ++i) {
    Status verdict{};
    {
      std::unique_lock lock(sh.m);
      // The piece's number is compared, not just whether the slot is filled. An empty entry
      // compares unequal to every number.
      sh.cv.wait(lock, [&] { return sh.done[i % depth] == i; });
      verdict = std::move(sh.verdict[i % depth]);
    }
    // Without the lock as well: the slot cannot be reused before next_take advances below. A piece
    // whose work failed is not taken.
    if (verdict) verdict = take(i, slots[i % depth]);
    out = std::move(verdict);
    {
      std::lock_guard lock(sh.m);
      sh.done[i % depth].reset();
      // Only now may piece i + depth overwrite this slot. On a failure, stop is set under the same
      // lock, so no helper starts another piece.
      sh.next_take = i + 1;
      if (!out) sh.stop = true;
    }
    sh.cv.notify_all();
  }
  {
    std::lock_guard lock(sh.m);
    // Reached on success and on failure alike. Helpers still inside `work` finish that piece
    // first, and the joins wait for them, because `sh` and `slots` live on this stack frame.
    sh.stop = true;
  }
  sh.cv.notify_all();
  for (auto& t : threads) t.join();
  return out;
}

// Helper threads of a build, and the bytes of the pieces they may hold:
// each of its two passes is held up by one running hash, the other work
// of a block (its own hash, and in the second pass its sealing and its
// wire digest) spread over the helpers.
constexpr std::size_t kBuildHelpers = 4;
// A target rather than a strict limit: build_envelope divides it by the block size and clamps the
// result to between 4 and 8 slots.
constexpr std::size_t kBuildBytes = 8 * 1024 * 1024;

// 8 or 16 bytes written as lowercase hex. Uppercase digits are refused, so one id has one
// spelling.
bool valid_group_id(std::string_view id) {
  return (id.size() == 16 || id.size() == 32) && encoding::is_lower_hex(id);
}

// Cuts UTF-8 text to at most `max` bytes without splitting a character, by stepping back while the
// first byte left out is a continuation byte. For "aé" (3 bytes) and a max of 2, byte 2 is the
// tail of é, so the cut moves back to 1 and leaves "a".
std::size_t floor_to_char_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Every refusal of the metadata's text goes through here, so they share the Protocol kind and the
// "meta: " prefix.
PnError meta_fault(std::string what) { return PnError::protocol("meta: " + what); }

// One member's value of the wanted kind, or the reader's refusal.
Result<const record::Value*> member(const record::Value& obj, std::string_view key, bool required) {
  // An absent optional member gives a null pointer, not an error. The pointer given for a present
  // one leads into `obj` and is good only as long as that lives.
  const std::size_t n = obj.count(key);
  if (n > 1) return fail(meta_fault(fmt::format("duplicate field `{}`", key)));
  if (n == 0) {
    if (required) return fail(meta_fault(fmt::format("missing field `{}`", key)));
    return nullptr;
  }
  return obj.find(key);
}

// An absent optional member reads as an empty string, so the caller cannot tell the two apart. A
// member that is present with another kind fails even when it is optional.
Result<std::string> text_member(const record::Value& obj, std::string_view key, bool required) {
  auto v = member(obj, key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return std::string{};
  if ((*v)->kind != record::Kind::String) return fail(meta_fault(fmt::format("invalid type for `{}`", key)));
  return (*v)->text;
}

// Empty only when an optional member is absent. With `required` set, a success always holds a
// value, which is why read_meta may dereference it without a check.
Result<std::optional<std::uint64_t>> unsigned_member(const record::Value& obj, std::string_view key, bool required,
                                                     std::uint64_t max) {
  auto v = member(obj, key, required);
  if (!v) return fail(v.error());
  if (*v == nullptr) return std::optional<std::uint64_t>{};
  if ((*v)->kind != record::Kind::Unsigned) return fail(meta_fault(fmt::format("invalid type for `{}`", key)));
  if ((*v)->unsigned_value > max) return fail(meta_fault(fmt::format("`{}` out of range", key)));
  return std::optional<std::uint64_t>((*v)->unsigned_value);
}

// Takes exactly 64 hex characters. The length is checked before the copy, since the copy writes as
// many bytes as were decoded into a 32-byte array.
Result<crypto::Digest32> hash32(std::string_view hex) {
  auto raw = encoding::from_hex(hex);
  if (!raw) return fail(ErrorKind::Protocol, "bad hex hash");
  if (raw->size() != 32) return fail(ErrorKind::Protocol, "hash wrong length");
  crypto::Digest32 out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

Result<SecretId16> id16(std::string_view hex) {
  auto raw = encoding::from_hex(hex);
  if (!raw) return fail(ErrorKind::Protocol, "bad hex id");
  if (raw->size() != 16) return fail(ErrorKind::Protocol, "id16 wrong length");
  SecretId16 out(std::span<const std::uint8_t, 16>(raw->data(), 16));
  // The id is kept in a secret type, so the plain decoded copy is wiped before its buffer is
  // freed.
  crypto::secure_zero(raw->data(), raw->size());
  return out;
}

// `index` is the envelope's block number, where 0 is the metadata block, so callers holding a data
// index add 1.
PnError changed_block(std::uint64_t index) {
  return PnError::io(fmt::format("source file changed during transfer (block {} differs from the envelope)", index));
}

// The plain bytes in data index i; only the last one may be shorter than the block size. A length
// of 300000 in blocks of 262144 gives 262144 for index 0, 37856 for index 1 and 0 for index 2.
std::uint64_t plain_length(const MailboxEnvelope& env, std::uint64_t i) {
  const std::uint64_t from = i * env.plain_block;
  return from >= env.length ? 0 : std::min<std::uint64_t>(env.length - from, env.plain_block);
}

// Data index i read from the open source, checked against its hash (unless
// its caller checks the sealed frame instead) and sealed, into a buffer of
// bytes or of text (what the HTTP client sends).
template <class Buffer>
Result<Buffer> data_block(const MailboxEnvelope& env, int fd, std::uint64_t i, bool check_plain = true) {
  const std::uint64_t len = plain_length(env, i);
  // The frame is built in one buffer: 4 bytes in front, the plain bytes read straight into their
  // final place, and room for the tag behind them. Sealing then needs no second copy.
  Buffer buffer(4 + len + crypto::aead::kTagLen, 0);
  const std::span<std::uint8_t> frame(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
  auto got = read_full_at(fd, frame.subspan(4, len), env.start_offset + i * env.plain_block);
  if (!got) return fail(ErrorKind::Io, "read source block: {}", got.error());
  if (*got != len) return fail(ErrorKind::Io, "read source block: short read ({} of {} bytes)", *got, len);
  const auto plain = std::span<const std::uint8_t>(frame).subspan(4, len);
  // Must come before the sealing: block 0 already promises this hash, and the same key and index
  // must not seal two different contents. A caller that passes check_plain as false has to compare
  // the sealed frame itself before using it.
  if (i >= env.block_hashes.size() || (check_plain && crypto::sha256(plain) != env.block_hashes[i]))
    return fail(changed_block(i + 1));
  Id16 sid{}, fid{};
  std::copy_n(env.session_id.data(), 16, sid.begin());
  std::copy_n(env.file_id.data(), 16, fid.begin());
  const crypto::SecretKey32 file_key = transfer::derive_file_key(env.envelope_key, fid);
  // The frame's position and whether it is the last one go into the sealing, so both must match
  // what the build used.
  const bool last = i + 1 == env.data_blocks;
  if (auto s = transfer::seal_frame_in_place(file_key, sid, fid, i, last, frame); !s) return fail(s.error());
  return buffer;
}

// Maps an envelope block number to its bytes: 0 is the stored block 0, and k is data index k - 1,
// so the valid numbers run from 0 to data_blocks inclusive. The source is opened anew on each
// call, and no descriptor stays open between blocks.
template <class Buffer>
Result<Buffer> block_at(const MailboxEnvelope& env, std::uint64_t index, bool check_plain = true) {
  if (index == 0) return Buffer(env.block0.begin(), env.block0.end());
  if (index > env.data_blocks)
    return fail(ErrorKind::InvalidArgument, "block index {} out of range (block_count {})", index, env.block_count);
  auto opened = open_source(env.source);
  if (!opened) return fail(opened.error());
  const UniqueFd fd(*opened);
  return data_block<Buffer>(env, fd.get(), index - 1, check_plain);
}

}  // namespace

// The group members are left out altogether without a group, while the other optional members are
// written even when empty or 0; read_meta takes an empty text and an absent one as the same.
std::string write_meta(const MetaJson& m) {
  record::Writer w;
  w.begin_object();
  w.key("v");
  w.unsigned_int(1);
  w.key("session_id");
  w.string(m.session_id_hex);
  w.key("file_id");
  w.string(m.file_id_hex);
  w.key("pb");
  w.unsigned_int(m.pb);
  w.key("file_size");
  w.unsigned_int(m.file_size);
  w.key("full_sha");
  w.string(m.full_sha_hex);
  w.key("filename");
  w.string(m.filename);
  w.key("mime");
  w.string(m.mime);
  w.key("block_hashes");
  w.begin_array();
  for (const auto& h : m.block_hashes_hex) w.string(h);
  w.end_array();
  w.key("file_offset");
  w.unsigned_int(m.file_offset);
  w.key("assembled_sha");
  w.string(m.assembled_sha_hex);
  w.key("from_device");
  w.string(m.from_device);
  if (m.group) {
    w.key("group_id");
    w.string(m.group->id);
    w.key("group_name");
    w.string(m.group->name);
  }
  w.end_object();
  return w.take();
}

// Strict about structure, lenient about optional content. Unknown members are ignored unless
// repeated, and a missing file_offset reads as 0, but a malformed from_device or group id is
// dropped without an error. The hashes and ids stay hex text here; their length and digits are
// checked where they are decoded.
Result<MetaJson> read_meta(std::string_view text) {
  auto doc = record::parse(text);
  if (!doc) return fail(meta_fault(doc.error().display()));
  if (doc->kind != record::Kind::Object) return fail(meta_fault("expected an object"));
  // Every repeated member fails, known or not.
  std::set<std::string_view> seen;
  for (const auto& mem : doc->members)
    if (!seen.insert(mem.key).second) return fail(meta_fault(fmt::format("duplicate field `{}`", mem.key)));
  MetaJson m;
  // Must be present and a number of some kind; the value itself is not compared.
  auto v = member(*doc, "v", true);
  if (!v) return fail(v.error());
  const auto k = (*v)->kind;
  if (k != record::Kind::Unsigned && k != record::Kind::Signed && k != record::Kind::Float)
    return fail(meta_fault("invalid type for `v`"));
  auto take_text = [&](std::string_view key, std::string& out, bool required) -> Status {
    auto t = text_member(*doc, key, required);
    if (!t) return fail(t.error());
    out = std::move(*t);
    return {};
  };
  if (auto s = take_text("session_id", m.session_id_hex, true); !s) return fail(s.error());
  if (auto s = take_text("file_id", m.file_id_hex, true); !s) return fail(s.error());
  auto pb = unsigned_member(*doc, "pb", true, UINT32_MAX);
  if (!pb) return fail(pb.error());
  m.pb = static_cast<std::uint32_t>(**pb);
  auto size = unsigned_member(*doc, "file_size", true, UINT64_MAX);
  if (!size) return fail(size.error());
  m.file_size = **size;
  if (auto s = take_text("full_sha", m.full_sha_hex, true); !s) return fail(s.error());
  if (auto s = take_text("filename", m.filename, true); !s) return fail(s.error());
  if (auto s = take_text("mime", m.mime, true); !s) return fail(s.error());
  auto hashes = member(*doc, "block_hashes", true);
  if (!hashes) return fail(hashes.error());
  if ((*hashes)->kind != record::Kind::Array) return fail(meta_fault("invalid type for `block_hashes`"));
  m.block_hashes_hex.reserve((*hashes)->items.size());
  for (const auto& h : (*hashes)->items) {
    if (h.kind != record::Kind::String) return fail(meta_fault("invalid type for `block_hashes`"));
    m.block_hashes_hex.push_back(h.text);
  }
  auto offset = unsigned_member(*doc, "file_offset", false, UINT64_MAX);
  if (!offset) return fail(offset.error());
  m.file_offset = offset->value_or(0);
  if (auto s = take_text("assembled_sha", m.assembled_sha_hex, false); !s) return fail(s.error());
  std::string from, gid, gname;
  if (auto s = take_text("from_device", from, false); !s) return fail(s.error());
  if (auto s = take_text("group_id", gid, false); !s) return fail(s.error());
  if (auto s = take_text("group_name", gname, false); !s) return fail(s.error());
  // An unusable device id leaves the field empty, so the item still opens, only without a named
  // device.
  if (from.size() == 64 && encoding::is_lower_hex(from)) m.from_device = std::move(from);
  if (valid_group_id(gid)) {
    // The name is cut rather than refused, and on a character boundary, so valid UTF-8 stays
    // valid.
    gname.resize(floor_to_char_boundary(gname, kGroupNameCap));
    m.group = EnvelopeGroup{std::move(gid), std::move(gname)};
  }
  return m;
}

// Picks the first block size, smallest first, whose block 0 can hold the metadata. Bigger blocks
// mean fewer hashes and also a larger block 0, so a source too long for one size may fit the next.
// A length of 300000 with short names needs 2 * 70 + 264 = 404 bytes plus the names, and takes
// 262144.
Result<std::uint32_t> choose_block_size(std::uint64_t length, std::size_t filename_len, std::size_t mime_len) {
  if (length == 0) return fail(ErrorKind::InvalidArgument, "empty source file");
  std::vector<std::uint64_t> candidates;
  // Block 0 is padded to the full block size, so a small file gets a small block: 100 bytes use
  // 4096 instead of 262144. That leaves 4116 - 334 = 3782 bytes for the file name and mime type;
  // longer ones move on to the next candidate.
  if (length <= 262'144) candidates.push_back(std::max<std::uint64_t>(length, 4096));
  candidates.insert(candidates.end(), {262'144, 1'048'576, kMaxPlainBlock});
  for (const std::uint64_t b : candidates) {
    if (b < 1 || b > kMaxPlainBlock) continue;
    // Rounds up, so a partial last block counts as a block and needs its own hash.
    const std::uint64_t n = (length + b - 1) / b;
    // Block 0 must hold about 70 bytes of metadata per block hash and the fixed fields.
    if (n * 70 + filename_len + mime_len + 264 <= b + 20) return static_cast<std::uint32_t>(b);
  }
  return fail(ErrorKind::InvalidArgument, "source too large for the mailbox envelope (>~512 GiB)");
}

Result<std::uint64_t> stat_source(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::Io, "stat source: {}", os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// The order is forced by the format: the metadata holds all block hashes and the whole-file hash,
// so the source is read once before block 0 can exist, and the envelope's hash starts with block
// 0, so the sealing pass comes last. A length of 300000 gives one block 0 of 262164 bytes and data
// frames of 262164 and 37876, a wire size of 562204.
Result<MailboxEnvelope> build_envelope(const EnvelopeSource& src, crypto::RandomSource& random) {
  auto b = choose_block_size(src.length, src.filename.size(), src.mime.size());
  if (!b) return fail(b.error());
  MailboxEnvelope env;
  env.source = src.path;
  env.start_offset = src.start_offset;
  env.length = src.length;
  env.plain_block = *b;
  env.data_blocks = static_cast<std::uint32_t>((src.length + *b - 1) / *b);
  env.block_count = env.data_blocks + 1;
  env.block_size = *b + 20;

  auto opened = open_source(src.path);
  if (!opened) return fail(opened.error());
  const UniqueFd fd(*opened);
  // The length the file holds past the start: it must be the one given, at
  // the start of the read and at its end.
  auto left_in_file = [&]() -> Result<std::uint64_t> {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, "read source: {}", os_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file cut shorter than the start offset counts as 0 bytes left; a plain subtraction would
    // wrap to a huge number.
    return size > src.start_offset ? size - src.start_offset : 0;
  };
  auto same_length = [&]() -> Status {
    auto left = left_in_file();
    if (!left) return fail(left.error());
    if (*left != src.length)
      return fail(ErrorKind::Io, "source length changed during read ({} != {})", *left, src.length);
    return {};
  };
  if (auto same = same_length(); !same) return fail(same.error());

  // The block hashes on the helpers, the whole-file hash here, in order.
  struct Chunk {
    std::vector<std::uint8_t> bytes;
    // Kept beside `bytes` because the slot's buffer always has the full block size, while the last
    // block may fill only part of it and the rest is left over from an earlier piece.
    std::size_t len = 0;
    crypto::Digest32 hash{};
  };
  crypto::Sha256 full;
  env.block_hashes.resize(env.data_blocks);
  // Blocks ahead of the running hashes: about kBuildBytes of them, and of
  // the largest blocks one per helper.
  const std::size_t depth = std::clamp<std::size_t>(kBuildBytes / env.plain_block, kBuildHelpers, 2 * kBuildHelpers);
  auto hashed = in_order<Chunk>(
      env.data_blocks, kBuildHelpers, depth,
      [&](std::uint64_t i, Chunk& c) -> Status {
        const std::uint64_t len = plain_length(env, i);
        c.bytes.resize(env.plain_block);
        auto got = read_full_at(fd.get(), std::span(c.bytes).first(len), src.start_offset + i * env.plain_block);
        if (!got) return fail(ErrorKind::Io, "read source: {}", got.error());
        if (*got != len) {
          // A short read most likely means the file was cut, so the length is checked again first
          // to give that clearer error.
          if (auto same = same_length(); !same) return same;
          return fail(ErrorKind::Io, "read source: {} of {} bytes at block {}", *got, len, i);
        }
        c.len = len;
        c.hash = crypto::sha256(std::span<const std::uint8_t>(c.bytes).first(len));
        return {};
      },
      [&](std::uint64_t i, Chunk& c) -> Status {
        // The running hash depends on byte order, so it is fed here, where pieces arrive in
        // sequence on one thread.
        full.update(std::span<const std::uint8_t>(c.bytes).first(c.len));
        env.block_hashes[i] = c.hash;
        return {};
      });
  if (!hashed) return fail(hashed.error());
  // Catches a file that grew during the pass: each block would have been read in full, and only
  // the length shows it.
  if (auto same = same_length(); !same) return fail(same.error());
  const crypto::Digest32 full_sha = full.finish();

  auto draw = [&](std::span<std::uint8_t> out) {
    // There is no way to go on without random bytes, since the key and the ids would keep
    // predictable values.
    if (!random.fill(out)) pn::panic("OS CSPRNG must be available");
  };
  draw(env.envelope_key.span());
  draw(env.session_id.span());
  draw(env.file_id.span());

  auto wrap = cm::wrap_envelope_key(env.envelope_key, src.recipient_key, random);
  if (!wrap) return fail(wrap.error());

  MetaJson meta;
  meta.session_id_hex = encoding::to_hex(env.session_id.span());
  meta.file_id_hex = encoding::to_hex(env.file_id.span());
  meta.pb = *b;
  meta.file_size = src.length;
  meta.full_sha_hex = encoding::to_hex(full_sha);
  meta.filename = src.filename;
  meta.mime = src.mime;
  for (const auto& h : env.block_hashes) meta.block_hashes_hex.push_back(encoding::to_hex(h));
  meta.file_offset = src.file_offset;
  meta.assembled_sha_hex = src.assembled_sha_hex;
  meta.from_device = src.from_device;
  meta.group = src.group;
  const std::string text = write_meta(meta);
  const crypto::Bytes sealed = cm::seal_meta(env.envelope_key, crypto::as_bytes(text));

  const std::size_t header = cm::kWrapRecordLen + 4 + sealed.size();
  const std::size_t content = header + (src.signer ? kProofLen : 0);
  // The block size was chosen from the length and the sizes of the two names alone, so the real
  // size is checked here, before anything is copied. The 4 is N itself.
  if (content + 4 > env.block_size)
    return fail(ErrorKind::Internal, "mailbox header does not fit block 0 (shape estimate too low)");
  env.block0.assign(env.block_size, 0);
  put_u32(env.block0.data(), static_cast<std::uint32_t>(content));
  std::copy(wrap->begin(), wrap->end(), env.block0.begin() + 4);
  put_u32(env.block0.data() + 4 + cm::kWrapRecordLen, static_cast<std::uint32_t>(sealed.size()));
  std::copy(sealed.begin(), sealed.end(), env.block0.begin() + 4 + kHeaderFixed);
  if (src.signer) {
    // Taken after the wrap record, S and the sealed metadata are in place. The signature covers
    // those bytes and the recipient's key, but not N, the proof or the padding; it reaches the
    // file's contents through the block hashes in the metadata.
    const auto signed_part = std::span<const std::uint8_t>(env.block0).subspan(4, header);
    const crypto::Signature64 sig = crypto::ed25519_sign(*src.signer, cm::sender_message(src.recipient_key, signed_part));
    std::uint8_t* proof = env.block0.data() + 4 + header;
    put_u32(proof, kProofLen - 4);
    proof[4] = kProofVersion;
    std::copy(sig.begin(), sig.end(), proof + 5);
  }

  // The data blocks sealed on the helpers, the envelope's hash taken here in order.
  crypto::Sha256 wire;
  wire.update(env.block0);
  env.wire_size = env.block0.size();
  struct Sealed {
    std::vector<std::uint8_t> frame;
    crypto::Digest32 digest{};
  };
  env.wire_digests.resize(env.data_blocks);
  auto sealed_all = in_order<Sealed>(
      env.data_blocks, kBuildHelpers, depth,
      [&](std::uint64_t i, Sealed& b) -> Status {
        // Reads the block a second time and checks it against the first pass, so a file edited
        // between the passes fails the build even if its length is the same.
        auto block = data_block<std::vector<std::uint8_t>>(env, fd.get(), i);
        if (!block) return fail(block.error());
        b.frame = std::move(*block);
        b.digest = crypto::sha256(b.frame);
        return {};
      },
      [&](std::uint64_t i, Sealed& b) -> Status {
        wire.update(b.frame);
        // Written by the calling thread only. The helpers read other fields of `env` at the same
        // time, so `take` must not change anything data_block uses.
        env.wire_size += b.frame.size();
        env.wire_digests[i] = b.digest;
        return {};
      });
  if (!sealed_all) return fail(sealed_all.error());
  env.envelope_hash = encoding::to_hex(wire.finish());
  return env;
}

Result<std::vector<std::uint8_t>> envelope_block(const MailboxEnvelope& env, std::uint64_t index) {
  return block_at<std::vector<std::uint8_t>>(env, index);
}

Result<std::string> envelope_wire_block(const MailboxEnvelope& env, std::uint64_t index) {
  return block_at<std::string>(env, index);
}

// Also gives the digest of the bytes to send. When the build's frame digests are at hand, the
// plain check is skipped, because comparing the sealed digest, which is needed anyway, proves the
// same. A restored envelope has no such digests, so its blocks are checked in plain form.
Result<WireBlock> envelope_put_block(const MailboxEnvelope& env, std::uint64_t index) {
  const bool recorded = index > 0 && env.wire_digests.size() == env.data_blocks;
  auto bytes = block_at<std::string>(env, index, !recorded);
  if (!bytes) return fail(bytes.error());
  WireBlock out{std::move(*bytes), {}};
  out.digest = crypto::sha256(crypto::as_bytes(out.bytes));
  if (recorded && out.digest != env.wire_digests[index - 1]) {
    // Sealed from other bytes under a nonce already used: wiped, never sent.
    crypto::secure_zero(out.bytes.data(), out.bytes.size());
    return fail(changed_block(index));
  }
  return out;
}

// The length is measured here and checked again against the open file in build_envelope, so a
// change in between fails. An empty file is refused there too.
Result<MailboxEnvelope> build_whole_file(const std::filesystem::path& path, const crypto::PublicKey32& recipient_key,
                                         std::string filename, std::string mime, std::string from_device,
                                         const crypto::SecretKey32& signer) {
  auto len = stat_source(path);
  if (!len) return fail(len.error());
  EnvelopeSource src;
  src.path = path;
  src.recipient_key = recipient_key;
  src.filename = std::move(filename);
  src.mime = std::move(mime);
  src.from_device = std::move(from_device);
  src.length = *len;
  src.signer = signer;
  return build_envelope(src);
}

// Sends a whole file, or what is left of it from `resume_offset`. A 1000-byte file resumed at 400
// is read from byte 400, and its metadata says file_size 600 and file_offset 400. The hash of the
// part already assembled goes along only for a remainder.
Result<MailboxEnvelope> build_friend_file(const std::filesystem::path& path, const crypto::PublicKey32& recipient_key,
                                          std::string filename, std::string from_device,
                                          std::optional<EnvelopeGroup> group, std::uint64_t resume_offset,
                                          std::string assembled_sha_hex, const crypto::SecretKey32& signer) {
  auto len = stat_source(path);
  if (!len) return fail(len.error());
  // Offset 0 is let through even for an empty file, which choose_block_size then refuses with its
  // own message.
  if (resume_offset != 0 && resume_offset >= *len)
    return fail(ErrorKind::InvalidArgument, "remainder offset {} at/past source EOF {}", resume_offset, *len);
  EnvelopeSource src;
  src.path = path;
  src.recipient_key = recipient_key;
  src.filename = std::move(filename);
  src.mime = "application/octet-stream";
  src.from_device = std::move(from_device);
  src.group = std::move(group);
  src.start_offset = resume_offset;
  src.length = *len - resume_offset;
  src.file_offset = resume_offset;
  if (resume_offset != 0) src.assembled_sha_hex = std::move(assembled_sha_hex);
  src.signer = signer;
  return build_envelope(src);
}

// Keeps block 0 only up to the end of its content, 4 + N bytes, as the rest is zeros that
// restore_envelope can put back. The block hashes are not stored apart, since they lie in the
// sealed metadata. The record holds the envelope key, so it must be kept as secret as the key.
EnvelopeRecord record_of(const MailboxEnvelope& env) {
  EnvelopeRecord r;
  const std::size_t content = 4 + std::size_t{get_u32(env.block0.data())};
  r.block0_content.assign(env.block0.begin(), env.block0.begin() + static_cast<std::ptrdiff_t>(content));
  r.source = env.source;
  r.envelope_key = env.envelope_key;
  r.session_id = env.session_id;
  r.file_id = env.file_id;
  r.start_offset = env.start_offset;
  r.length = env.length;
  r.block_size = env.block_size;
  r.wire_size = env.wire_size;
  r.envelope_hash = env.envelope_hash;
  return r;
}

// Rebuilds the envelope from the record alone, without opening the source; a changed source shows
// up when a data block is read. wire_digests stays empty, which makes envelope_put_block check the
// plain bytes instead.
Result<MailboxEnvelope> restore_envelope(const EnvelopeRecord& r) {
  auto bad = [](std::string_view why) { return fail(ErrorKind::Protocol, "restore mailbox envelope: {}", why); };
  const auto& c = r.block0_content;
  // At least 88 bytes are needed before N and S can be read at their fixed places. The block size
  // must also exceed 20, which with the comparison below keeps the plain block size above 0 for
  // the division at the end.
  if (c.size() < 4 + kHeaderFixed || r.block_size < c.size() || r.block_size <= 20) return bad("block 0 out of shape");
  const std::uint32_t n = get_u32(c.data());
  const std::uint32_t s = get_u32(c.data() + 4 + cm::kWrapRecordLen);
  // N must match the stored content exactly, as the record holds no padding. The sums are made in
  // std::size_t so that a huge N or S cannot wrap in 32 bits and pass.
  if (4 + std::size_t{n} != c.size() || std::size_t{s} + kHeaderFixed > n) return bad("block 0 out of shape");
  auto text = cm::open_meta(r.envelope_key, std::span(c).subspan(4 + kHeaderFixed, s));
  if (!text) return bad("its metadata does not open");
  auto meta = read_meta(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!meta) return bad(meta.error().message());
  if (meta->pb + std::uint64_t{20} != r.block_size || meta->file_size != r.length || meta->block_hashes_hex.empty())
    return bad("its metadata disagrees with the record");
  MailboxEnvelope env;
  // The zero fill restores the padding, which belongs to the block as it was hashed into the
  // envelope's hash.
  env.block0.assign(r.block_size, 0);
  std::copy(c.begin(), c.end(), env.block0.begin());
  env.source = r.source;
  env.envelope_key = r.envelope_key;
  env.session_id = r.session_id;
  env.file_id = r.file_id;
  env.start_offset = r.start_offset;
  env.length = r.length;
  env.plain_block = meta->pb;
  env.block_size = r.block_size;
  env.data_blocks = static_cast<std::uint32_t>(meta->block_hashes_hex.size());
  env.block_count = env.data_blocks + 1;
  env.wire_size = r.wire_size;
  env.envelope_hash = r.envelope_hash;
  for (const auto& h : meta->block_hashes_hex) {
    auto d = hash32(h);
    if (!d) return bad(d.error().message());
    env.block_hashes.push_back(*d);
  }
  // The number of hashes must be the number of blocks the length needs; block numbers and the
  // last-frame mark are derived from it.
  if ((env.length + env.plain_block - 1) / env.plain_block != env.data_blocks)
    return bad("its metadata disagrees with the record");
  return env;
}

namespace {

// `unwrapped` is set once the secret has opened the envelope key: a later
// failure is the item's, not the secret's.
Result<OpenedEnvelope> open_with(std::span<const std::uint8_t> block, const crypto::SecretKey32& secret,
                                 bool& unwrapped) {
  if (block.size() < 4) return fail(ErrorKind::VerificationFailed, "mailbox block 0 too short");
  const std::uint32_t n = get_u32(block.data());
  // Also makes sure that the wrap record and S lie inside the block: N of at least 84 and at most
  // size - 4 means at least 88 bytes.
  if (n < kHeaderFixed || n > block.size() - 4)
    return fail(ErrorKind::VerificationFailed, "mailbox header length out of range");
  auto key = cm::unwrap_envelope_key(block.subspan(4).first<cm::kWrapRecordLen>(), secret);
  if (!key) return fail(key.error());
  unwrapped = true;
  const std::uint32_t s = get_u32(block.data() + 4 + cm::kWrapRecordLen);
  // Added in 64 bits, so an S near the 32-bit maximum cannot wrap around and pass.
  if (n < std::uint64_t{s} + kHeaderFixed)
    return fail(ErrorKind::VerificationFailed, "mailbox sealed-meta length out of range");
  auto text = cm::open_meta(*key, block.subspan(4 + kHeaderFixed, s));
  if (!text) return fail(text.error());
  auto meta = read_meta(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!meta) return fail(meta.error());

  OpenedEnvelope out;
  out.envelope_key = *key;
  if (!meta->assembled_sha_hex.empty()) {
    auto a = hash32(meta->assembled_sha_hex);
    if (!a) return fail(a.error());
    out.assembled_sha = *a;
  }
  if (meta->group) {
    out.group_id = meta->group->id;
    out.group_name = meta->group->name;
  }
  auto sid = id16(meta->session_id_hex);
  if (!sid) return fail(sid.error());
  out.session_id = *sid;
  auto fid = id16(meta->file_id_hex);
  if (!fid) return fail(fid.error());
  out.file_id = *fid;
  auto full = hash32(meta->full_sha_hex);
  if (!full) return fail(full.error());
  out.full_sha = *full;
  out.block_hashes.reserve(meta->block_hashes_hex.size());
  for (const auto& h : meta->block_hashes_hex) {
    auto d = hash32(h);
    if (!d) return fail(d.error());
    out.block_hashes.push_back(*d);
  }
  if (!meta->from_device.empty()) out.from_device = meta->from_device;
  out.pb = meta->pb;
  out.file_size = meta->file_size;
  out.filename = std::move(meta->filename);
  out.mime = std::move(meta->mime);
  out.file_offset = meta->file_offset;
  // The proof sits after the sealed metadata, inside N.
  const std::size_t header = kHeaderFixed + s;
  const std::size_t rest = n - header;
  const std::uint8_t* proof = block.data() + 4 + header;
  // The checks run left to right, so the proof is read only when at least 69 bytes are there. A
  // longer proof is accepted and its extra bytes are ignored. One that is too short or has another
  // version counts as absent: the envelope still opens, with no signature set.
  if (rest >= kProofLen && get_u32(proof) >= kProofLen - 4 && get_u32(proof) <= rest - 4 && proof[4] == kProofVersion) {
    crypto::Signature64 sig{};
    std::copy_n(proof + 5, sig.size(), sig.begin());
    out.sender_sig = sig;
    // The message is rebuilt with the public key of the secret that opened the item, so a
    // signature made for another recipient does not match. Nothing is verified here; that is left
    // to verify_sender.
    const crypto::PublicKey32 own = crypto::x25519_from_secret(secret.span()).public_key;
    out.signed_message = cm::sender_message(own, block.subspan(4, header));
  }
  return out;
}

}  // namespace

// Tries the secrets in order and stops at the first that opens the block. If none does, an error
// from after the key was unwrapped wins over the others: when secret 1 unwraps the key but the
// metadata is bad, and secret 2 does not unwrap it, the caller hears about the metadata.
MailboxResult<OpenedEnvelope> open_block0(std::span<const std::uint8_t> block0,
                                          std::span<const crypto::SecretKey32> secrets) {
  if (secrets.empty()) return std::unexpected(MailboxError::no_unwrap_key());
  std::optional<PnError> last;
  std::optional<PnError> of_item;
  for (const auto& secret : secrets) {
    bool unwrapped = false;
    auto opened = open_with(block0, secret, unwrapped);
    if (opened) return std::move(*opened);
    // Copied before the next line moves the error away.
    if (unwrapped && !of_item) of_item = opened.error();
    last = std::move(opened.error());
  }
  // `last` is always set here, since an empty list of secrets returned at the top.
  return std::unexpected(MailboxError::of_envelope(std::move(of_item ? *of_item : *last)));
}

// A separate step after open_block0, which succeeds with or without a proof; call this before
// relying on who sent the item. A missing proof and a wrong one give different messages, and the
// account is named by the hash of its key.
Status verify_sender(const OpenedEnvelope& opened, const crypto::PublicKey32& account_key) {
  if (!opened.sender_sig) return fail(ErrorKind::VerificationFailed, "mailbox item carries no proof of its sender");
  if (!crypto::ed25519_verify(account_key, opened.signed_message, *opened.sender_sig))
    return fail(ErrorKind::VerificationFailed, "mailbox item is not signed by account {}",
                encoding::to_hex(crypto::sha256(account_key)));
  return {};
}

}  // namespace pn::mailbox
