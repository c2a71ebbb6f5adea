// User data protection on Linux: a per-user master key (Secret Service, else
// a 0600 key file in the configuration directory) seals the secret with
// ChaCha20-Poly1305; the backend, the user id and the entropy are bound in as
// associated data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/data_protection/data_protection.hpp"
#include "platform/data_protection/secret_service.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::data_protection {

namespace {

constexpr std::array<std::uint8_t, 4> kBlobMagic{'P', 'N', 'D', 'P'};
constexpr std::uint8_t kBlobVersion = 1;
constexpr std::string_view kAadLabel = "pellun/data-protection/v1";
constexpr std::array<std::uint8_t, 4> kKeyMagic{'P', 'N', 'M', 'K'};
constexpr std::uint8_t kKeyVersion = 1;
constexpr std::size_t kKeyFileSize = 4 + 1 + 32;
constexpr std::size_t kHeaderSize = 4 + 1 + 1 + crypto::aead::kNonceLen;
// The secrets we wrap are keys; anything larger is a caller's mistake.
constexpr std::size_t kMaxData = 4096;

crypto::Bytes aad_for(Backend backend, std::uint32_t uid, std::span<const std::uint8_t> entropy) {
  crypto::Bytes aad(kAadLabel.begin(), kAadLabel.end());
  aad.push_back(static_cast<std::uint8_t>(backend));
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

// Reads the key file; refuses one that another user owns or others may read.
std::optional<crypto::SecretKey32> read_key_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  fs_util::File f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    log::warn(log_targets::platform_data_protection,
              "the data protection key file is not private to this user; it is not used");
    return std::nullopt;
  }
  crypto::SecretBytes buf(kKeyFileSize + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != kKeyFileSize || !std::equal(kKeyMagic.begin(), kKeyMagic.end(), buf.begin()) || buf[4] != kKeyVersion)
    return std::nullopt;
  crypto::SecretKey32 key;
  std::copy(buf.begin() + 5, buf.begin() + 5 + 32, key.data());
  return key;
}

// The key file's key, made (atomically: link() refuses an existing name) when
// `create` is set and none exists yet.
std::optional<crypto::SecretKey32> key_file_master_key(const std::filesystem::path& config_dir, bool create) {
  const auto path = key_file_path(config_dir);
  if (auto key = read_key_file(path)) return key;
  if (!create) return std::nullopt;
  if (auto ec = fs_util::create_private_directories(path.parent_path())) {
    log::warn(log_targets::platform_data_protection, {{"error", ec.message()}},
              "the data protection key directory could not be created");
    return std::nullopt;
  }
  fs_acl::restrict_to_user_and_system(path.parent_path());
  auto fresh = crypto::random_array<32>();
  if (!fresh) return std::nullopt;
  crypto::SecretKey32 key(*fresh);
  crypto::secure_zero(fresh->data(), fresh->size());
  crypto::SecretBytes content(kKeyMagic.begin(), kKeyMagic.end());
  content.push_back(kKeyVersion);
  content.insert(content.end(), key.data(), key.data() + 32);
  const auto temp = path.parent_path() / fs::atomic_temp_name(path.filename().string());
  auto file = fs_util::create_private_file(temp);
  if (!file) return std::nullopt;
  const bool written = !file->write_all(content) && !file->sync() && !file->close();
  const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
  (void)fs_util::remove_file(temp);
  fs_util::sync_directory(path.parent_path());
  if (linked) return key;
  // Another process made one first: use what is there.
  return read_key_file(path);
}

class UserProtection final : public DataProtection {
 public:
  explicit UserProtection(UserOptions o) : options_(std::move(o)) {}

  std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data,
                                                   std::span<const std::uint8_t> entropy) override {
    if (data.size() > kMaxData) return std::nullopt;
    Backend backend = Backend::KeyFile;
    std::optional<crypto::SecretKey32> key;
    if (options_.use_secret_service && detail::secret_service_available(probe_timeout())) {
      key = detail::secret_service_master_key(true, options_.secret_service_timeout).key;
      if (key) backend = Backend::SecretService;
    }
    if (!key) key = key_file_master_key(options_.config_dir, true);
    if (!key) return std::nullopt;
    auto nonce = crypto::random_array<crypto::aead::kNonceLen>();
    if (!nonce) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + data.size() + crypto::aead::kTagLen);
    out.insert(out.end(), kBlobMagic.begin(), kBlobMagic.end());
    out.push_back(kBlobVersion);
    out.push_back(static_cast<std::uint8_t>(backend));
    out.insert(out.end(), nonce->begin(), nonce->end());
    const auto sealed = crypto::aead::seal(key->span(), *nonce, aad_for(backend, options_.uid, entropy), data);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  }

  std::optional<crypto::SecretBytes> unprotect(std::span<const std::uint8_t> wrapped,
                                               std::span<const std::uint8_t> entropy) override {
    auto plain = unprotect_or_why(wrapped, entropy);
    if (!plain) return std::nullopt;
    return std::move(*plain);
  }

  std::expected<crypto::SecretBytes, UnprotectFailure> unprotect_or_why(std::span<const std::uint8_t> wrapped,
                                                                        std::span<const std::uint8_t> entropy) override {
    const auto refused = std::unexpected(UnprotectFailure::Refused);
    const auto backend = backend_of(wrapped);
    if (!backend || wrapped.size() < kHeaderSize + crypto::aead::kTagLen) return refused;
    std::optional<crypto::SecretKey32> key;
    if (*backend == Backend::SecretService) {
      if (!options_.use_secret_service || !detail::secret_service_available(probe_timeout())) return refused;
      auto stored = detail::secret_service_master_key(false, options_.secret_service_timeout);
      // The service is there but the lookup failed (an error, a time-out):
      // the key may well come back next time.
      if (!stored.answered) return std::unexpected(UnprotectFailure::NotAnswered);
      key = std::move(stored.key);
    } else {
      key = key_file_master_key(options_.config_dir, false);
    }
    if (!key) return refused;
    std::array<std::uint8_t, crypto::aead::kNonceLen> nonce{};
    std::copy_n(wrapped.begin() + 6, nonce.size(), nonce.begin());
    auto plain = crypto::aead::open(key->span(), nonce, aad_for(*backend, options_.uid, entropy),
                                    wrapped.subspan(kHeaderSize));
    if (!plain) return refused;
    return std::move(*plain);
  }

 private:
  std::chrono::milliseconds probe_timeout() const {
    return std::min(options_.secret_service_timeout, std::chrono::milliseconds(2000));
  }

  UserOptions options_;
};

class Unavailable final : public DataProtection {
 public:
  std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t>,
                                                   std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
  std::optional<crypto::SecretBytes> unprotect(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return std::nullopt;
  }
};

}  // namespace

std::filesystem::path key_file_path(const std::filesystem::path& config_dir) {
  return config_dir / "pellun" / "data-protection.key";
}

std::optional<Backend> backend_of(std::span<const std::uint8_t> wrapped) {
  if (wrapped.size() < kHeaderSize || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), wrapped.begin()) ||
      wrapped[4] != kBlobVersion)
    return std::nullopt;
  if (wrapped[5] == static_cast<std::uint8_t>(Backend::KeyFile)) return Backend::KeyFile;
  if (wrapped[5] == static_cast<std::uint8_t>(Backend::SecretService)) return Backend::SecretService;
  return std::nullopt;
}

std::optional<UserOptions> options_from_environment() {
  UserOptions o;
  o.uid = static_cast<std::uint32_t>(::geteuid());
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    o.config_dir = xdg;
  } else if (home != nullptr && home[0] != '\0') {
    o.config_dir = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  return o;
}

std::shared_ptr<DataProtection> user_protection(UserOptions options) {
  return std::make_shared<UserProtection>(std::move(options));
}

std::shared_ptr<DataProtection> default_protection() {
  if (auto o = options_from_environment()) return user_protection(std::move(*o));
  return unavailable();
}

std::shared_ptr<DataProtection> unavailable() { return std::make_shared<Unavailable>(); }

}  // namespace pn::data_protection
