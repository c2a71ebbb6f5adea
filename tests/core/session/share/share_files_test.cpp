// Sizing a share's files and streaming one blob: the file-count and name
// checks, one listing per folder with directories left out, and the stream
// that seals each 1 MiB chunk under its own nonce, reports every 8 chunks
// and stops with its own reason when the file shrank or cannot be read.
#include <gtest/gtest.h>

#include <fstream>

#include "domain/crypto/share_crypto.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/share/share_service.hpp"
#include "support/temp_dir.hpp"

namespace pn::share {
namespace {

void write_file(const std::filesystem::path& p, std::size_t n, char fill = 'x') {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it, so
  // the file has its full length before the caller goes on.
  std::ofstream(p, std::ios::binary) << std::string(n, fill);
}

// Counts the folder listings the sizing asks for.
class CountingStorage final : public StorageBackend {
 public:
  explicit CountingStorage(std::filesystem::path root) : inner_(std::move(root)) {}
  const std::filesystem::path& root() const override { return inner_.root(); }
  std::filesystem::path join(std::string_view n) const override { return inner_.join(n); }
  Result<std::vector<std::uint8_t>> read(const std::filesystem::path& p) override { return inner_.read(p); }
  Result<std::vector<std::uint8_t>> read_regular(const std::filesystem::path& p, std::uint64_t m) override {
    return inner_.read_regular(p, m);
  }
  Result<std::size_t> read_at(const std::filesystem::path& p, std::uint64_t o, std::span<std::uint8_t> b) override {
    return inner_.read_at(p, o, b);
  }
  Status write_at(const std::filesystem::path& p, std::uint64_t o, std::span<const std::uint8_t> b) override {
    return inner_.write_at(p, o, b);
  }
  Result<StorageMetadata> metadata(const std::filesystem::path& p) override { return inner_.metadata(p); }
  // Declaring this overload hides the ones inherited under the same name, so the using-declaration
  // after it is needed to keep them callable on this type.
  Status write_atomic(const std::filesystem::path& p, std::span<const std::uint8_t> b) override {
    return inner_.write_atomic(p, b);
  }
  using StorageBackend::write_atomic;
  Status create_dir_all(const std::filesystem::path& p) override { return inner_.create_dir_all(p); }
  Status remove_dir_all(const std::filesystem::path& p) override { return inner_.remove_dir_all(p); }
  Result<std::vector<StorageEntry>> list_dir(const std::filesystem::path& p) override {
    // Counted before the call is forwarded, so a listing that fails counts as well.
    ++listings;
    return inner_.list_dir(p);
  }
  Result<Placed> finalize(const std::filesystem::path& s, const std::filesystem::path& d) override {
    return inner_.finalize(s, d);
  }
  int listings = 0;

 private:
  platform::posix::FileStorage inner_;
};

std::string error_text(const ShareError& e) { return to_pn_error(e).display(); }

TEST(ShareFiles, SizingChecksCountNamesAndFolders) {
  test::TempDir dir;
  CountingStorage storage(dir.path());
  write_file(dir / "a.bin", 5);
  // One byte over 1 MiB, the smallest size that needs a second chunk.
  write_file(dir / "b.bin", 1'048'577);
  write_file(dir / "empty", 0);
  std::filesystem::create_directory(dir / "sub");
  const std::string d = dir.path().string();
  // One path over the limit, all in a folder that does not exist: the expected error is about the
  // count, so the count has to be checked before the folder is looked at.
  const std::vector<std::string> many(65, d + "/missing-folder/x");
  // Each row pairs the input paths with the whole displayed error. "sub" exists but is a
  // directory, so it fails with the same text as a name that is not there. In the last row one
  // empty file fails the whole call although a.bin is fine.
  const struct {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{}, "invalid argument: a share needs at least one file"},
      {many, "invalid argument: a share carries at most 64 files, got 65"},
      {{d + "/.."}, "invalid argument: unshareable file name"},
      {{d + "/"}, "invalid argument: unshareable file name"},
      {{d + "/sub"}, "io error: cannot read sub"},
      {{d + "/nothing"}, "io error: cannot read nothing"},
      {{d + "/a.bin", d + "/empty"}, "invalid argument: cannot share an empty file: empty"},
  };
  for (const auto& c : cases) {
    storage.listings = 0;
    auto r = size_files(storage, c.paths);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(error_text(r.error()), c.error);
    if (c.paths.size() > kMaxFiles) EXPECT_EQ(storage.listings, 0);
  }
  // A folder that is not there holds nothing; one that cannot be listed fails.
  auto missing = size_files(storage, {d + "/gone/a.bin"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()), "io error: cannot read a.bin");
  // Here a.bin, a regular file, stands where the folder should be, so the listing itself fails and
  // its system error is passed on instead of "cannot read x".
  auto unlistable = size_files(storage, {d + "/a.bin/x"});
  ASSERT_FALSE(unlistable);
  EXPECT_EQ(error_text(unlistable.error()), "io error: list the shared folder: Not a directory");

  // 64 files of one folder: one listing, every occurrence its own entry.
  storage.listings = 0;
  // 63 repeats plus b.bin make exactly 64, the largest count accepted; repeats count towards the
  // limit and are not merged.
  std::vector<std::string> paths(63, d + "/a.bin");
  paths.push_back(d + "/b.bin");
  auto sized = size_files(storage, paths);
  ASSERT_TRUE(sized) << error_text(sized.error());
  EXPECT_EQ(storage.listings, 1);
  ASSERT_EQ(sized->size(), 64u);
  EXPECT_EQ(sized->front().size, 5u);
  EXPECT_EQ(sized->front().chunks, 1u);
  EXPECT_EQ(sized->back().name, "b.bin");
  EXPECT_EQ(sized->back().chunks, 2u);
  // Sealing adds 16 bytes per chunk: 5 + 16 = 21, a full chunk gives 1048592, and one byte more
  // costs a second 16, so 1048577 + 32 = 1048609.
  EXPECT_EQ(blob_size(5), 21u);
  EXPECT_EQ(blob_size(1'048'576), 1'048'592u);
  EXPECT_EQ(blob_size(1'048'577), 1'048'609u);
}

struct Reports final : ShareListener {
  void on_upload_progress(const std::string& id, std::uint64_t sent, std::uint64_t total) override {
    seen.push_back({id, sent, total});
  }
  struct Seen {
    std::string id;
    std::uint64_t sent, total;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

struct StreamFixture {
  // Declared first because the storage below is built from its path, and members are initialised
  // in declaration order.
  test::TempDir dir;
  std::shared_ptr<StorageBackend> storage = std::make_shared<platform::posix::FileStorage>(dir.path());
  // Shared with every stream made here, so a test can read the failure reason from outside the
  // stream.
  std::shared_ptr<ReadErrorSlot> slot = std::make_shared<ReadErrorSlot>();
  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  crypto::SecretKey32 key = crypto::share::file_key(crypto::SecretKey32{}, "7");

  // The size is what the caller claims, not what is on disk, which lets a test announce a file
  // that has shrunk or never existed.
  ShareUploadStream stream(const std::string& name, std::uint64_t size) {
    return ShareUploadStream(storage, (dir / name).string(), name, key, size, slot,
                             UploadProgress{"sh", reports, std::make_shared<std::atomic<std::uint64_t>>(100), 999});
  }
};

TEST(ShareUploadStream, SealsEachChunkUnderItsIndexAndReportsEveryEight) {
  StreamFixture f;
  // Nine full chunks and a 5-byte tail: ten pieces, enough to pass the eight-chunk report once but
  // not twice.
  const std::uint64_t size = 9 * kChunkLen + 5;
  write_file(f.dir / "big", size, 'q');
  auto stream = f.stream("big", size);
  std::uint64_t total = 0;
  for (std::uint64_t k = 0;; ++k) {
    auto piece = stream.next();
    ASSERT_TRUE(piece) << piece.error();
    // An empty piece marks the end of the body. It must come on the eleventh call, when k is 10.
    if (piece->empty()) {
      EXPECT_EQ(k, 10u);
      break;
    }
    const std::uint64_t want = k < 9 ? kChunkLen : 5;
    ASSERT_EQ(piece->size(), want + 16);
    // Opening piece k with the nonce of k fails if the stream repeats, skips or reorders an index.
    auto plain = crypto::share::open(f.key, crypto::share::chunk_nonce(k), *piece);
    ASSERT_TRUE(plain) << k;
    EXPECT_EQ(std::string(plain->begin(), plain->end()), std::string(want, 'q'));
    total += piece->size();
  }
  // 9437189 plain bytes plus 10 times 16 make 9437349, so the announced blob size matches what is
  // streamed.
  EXPECT_EQ(total, blob_size(size));
  // The counter started at 100 (earlier blobs): one report, after chunk 8.
  EXPECT_EQ(f.reports->seen, (std::vector<Reports::Seen>{{"sh", 100 + 8 * kSealedChunkLen, 999}}));
  EXPECT_FALSE(f.slot->take());
}

TEST(ShareUploadStream, AShrunkOrVanishedFileEndsTheBodyWithItsReason) {
  StreamFixture f;
  write_file(f.dir / "f", 2 * kChunkLen + 10);
  auto shrinking = f.stream("f", 2 * kChunkLen + 10);
  ASSERT_TRUE(shrinking.next());
  // The first chunk is already read. The next read starts at 1 MiB, where only 7 bytes are left of
  // the full chunk the claimed size calls for.
  std::filesystem::resize_file(f.dir / "f", kChunkLen + 7);
  auto cut = shrinking.next();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "f changed while being shared (read 7 of 1048576 bytes)");
  EXPECT_EQ(f.slot->take(), cut.error());
  // The error is returned once; a further call looks like a normal end, so the reason has to be
  // taken from the failed call or the slot.
  auto after = shrinking.next();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());

  // Building a stream for a missing file succeeds; the failure shows up at the first read.
  auto vanished = f.stream("gone", 10);
  auto failed = vanished.next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read gone: No such file or directory");
  EXPECT_EQ(f.slot->take(), failed.error());
}

}  // namespace
}  // namespace pn::share
