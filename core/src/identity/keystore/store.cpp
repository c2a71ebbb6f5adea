/*
 * Opens, holds and rewrites the sealed key file. A version 2 file carries its wrapped file key,
 * while a version 1 file relies on a key derived from the passphrase and is upgraded after it
 * opens. Changes to the material go through install_locked, which writes the file first and
 * updates memory after. install_lock_ keeps writers apart for a whole operation; key_state_ and
 * material_ are taken under it for short copies or swaps. A wipe marks the key for replacement,
 * and the next install draws a new salt and key before it writes.
 */
#include "identity/keystore/store.hpp"

#include <cstdlib>

#include "identity/keystore/key_wrap.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'P', 'N', 'K', 'S'};
constexpr std::string_view kRefused =
    "OS key store refused to unwrap the keystore key (different user, machine, or a tampered file); if this follows "
    "a password reset or profile rebuild the key is unrecoverable — restore keystore.bin.v1 if present, else "
    "re-provision this device";
// The key store holding the key was there but its lookup failed this time.
constexpr std::string_view kNotAnswered =
    "OS key store did not answer the request to unwrap the keystore key (nothing was changed); try again";

// The version follows the magic in little-endian order, so version 2 ends in 02 00. The same six
// bytes go into the associated data, so a file opens only with the header it was sealed under.
std::array<std::uint8_t, 6> header_for(std::uint16_t version) {
  return {kMagic[0], kMagic[1], kMagic[2], kMagic[3], static_cast<std::uint8_t>(version & 0xFF),
          static_cast<std::uint8_t>(version >> 8)};
}

// Borrows the string's bytes; the string must outlive the span.
std::span<const std::uint8_t> as_span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs the host key store probe, and once more when it fails.
void probe_twice() {
  if (!host_key_store::probe()) (void)host_key_store::probe();
}

}  // namespace

// A variable that is set but empty counts as not configured.
std::optional<std::string> fallback_passphrase_setting() {
  const char* v = std::getenv(kPassphraseSetting);
  if (v == nullptr || v[0] == '\0') return std::nullopt;
  return std::string(v);
}

Keystore::Keystore(std::filesystem::path data_dir, KeystoreOptions options)
    : data_dir_(std::move(data_dir)), options_(std::move(options)) {
  os_ = options_.os_protection ? options_.os_protection : data_protection::default_protection();
  auto ks = key_state_.lock();
  if (options_.passphrase) {
    ks->passphrase.emplace(options_.passphrase->begin(), options_.passphrase->end());
    // The copy in the options is no longer needed.
    std::fill(options_.passphrase->begin(), options_.passphrase->end(), '\0');
    options_.passphrase.reset();
  }
}

crypto::RandomSource& Keystore::random() const { return options_.random ? *options_.random : crypto::os_random(); }

// Copies the passphrase out so that the slow Argon2id run happens without key_state_ held. Callers
// must not hold that lock either, since it is taken here.
Result<crypto::SecretKey32> Keystore::passphrase_key(std::span<const std::uint8_t, 16> salt) const {
  std::optional<crypto::SecretBytes> pass;
  {
    auto ks = key_state_.lock();
    pass = ks->passphrase;
  }
  if (!pass)
    return fail(ErrorKind::Keystore, "argon2: the fallback passphrase is not configured (deployment setting {})",
                kPassphraseSetting);
  return keystore::derive_passphrase_key(*pass, salt);
}

Result<std::shared_ptr<Keystore>> Keystore::open(const std::filesystem::path& data_dir, KeystoreOptions options) {
  if (auto ec = fs_util::create_private_directories(data_dir)) return fail(ErrorKind::Keystore, "mkdir: {}", ec.message());
  fs_acl::restrict_to_user_and_system(data_dir);
  auto ks = std::make_shared<Keystore>(data_dir, std::move(options));
  const auto path = data_dir / std::string(kKeystoreFile);
  auto bytes = fs_util::read_file(path);

  // Only a missing file starts a fresh store; other read errors are returned, so an existing file
  // that cannot be read is not taken for a first start. Nothing is written here: the key waits in
  // memory and the file appears with the first install.
  if (!bytes && bytes.error() == std::errc::no_such_file_or_directory) {
    auto salt = keystore::random_salt(ks->random());
    if (!salt) return fail(salt.error());
    probe_twice();
    // The salt doubles as the wrapping entropy, so the file must carry this same salt for the key
    // to unwrap later.
    auto wrapped = key_wrap::wrap_new_key(*salt, *ks->os_, ks->random());
    if (wrapped) {
      auto state = ks->key_state_.lock();
      state->salt = *salt;
      state->file_key = wrapped->key;
      state->wrapped_key = std::move(wrapped->wrapped);
    } else {
      // Without a protector the passphrase has to supply the key. An unset wrapped_key is what
      // later tells install_locked and write_file to use the version 1 form.
      auto key = ks->passphrase_key(*salt);
      if (!key) return fail(key.error());
      auto state = ks->key_state_.lock();
      state->salt = *salt;
      state->file_key = *key;
    }
    return ks;
  }
  if (!bytes) return fail(ErrorKind::Keystore, "read keystore: {}", bytes.error().message());

  fs_acl::restrict_to_user_and_system(path);
  const auto file = as_span(*bytes);
  // Must come before the test below, which reads bytes 4 and 5.
  if (file.size() < 6) return fail(ErrorKind::Keystore, "truncated keystore file");
  if (!std::equal(kMagic.begin(), kMagic.end(), file.begin()) || file[5] != 0 || (file[4] != 1 && file[4] != 2))
    return fail(ErrorKind::Keystore, "bad keystore magic/version");
  probe_twice();

  if (file[4] == 2) {
    auto parsed = parse_v2(file);
    if (!parsed) return fail(parsed.error());
    auto key = key_wrap::unwrap_key(*parsed->wrapped_key, parsed->salt, *ks->os_);
    // The two causes need different advice: a lookup that did not answer can be tried again, while
    // a refusal may be final.
    if (!key)
      return fail(ErrorKind::Keystore, std::string(key.error() == data_protection::UnprotectFailure::NotAnswered
                                                       ? kNotAnswered
                                                       : kRefused));
    // Header and salt are authenticated along with the record, so a change to either makes this
    // fail even with the right key.
    auto material = keystore_blob::open(key->span(), parsed->header, parsed->salt, parsed->nonce, parsed->ciphertext,
                                        ks->random());
    if (!material) return fail(material.error());
    {
      auto state = ks->key_state_.lock();
      state->file_key = *key;
      state->salt = parsed->salt;
      state->wrapped_key = std::move(parsed->wrapped_key);
    }
    *ks->material_.lock() = std::move(*material);
    // The backup goes once the wrapped file has been unwrapped and decoded. The error returns
    // above leave it in place, where the refusal message points the user to it.
    remove_backup(data_dir);
    return ks;
  }

  auto parsed = parse_v1(file);
  if (!parsed) return fail(parsed.error());
  auto key = ks->passphrase_key(parsed->salt);
  if (!key) return fail(key.error());
  auto material =
      keystore_blob::open(key->span(), parsed->header, parsed->salt, parsed->nonce, parsed->ciphertext, ks->random());
  if (!material) return fail(material.error());
  {
    // Key state and material must both be set before the upgrade below, which encodes the material
    // from memory and reuses this salt.
    auto state = ks->key_state_.lock();
    state->file_key = *key;
    state->salt = parsed->salt;
    state->wrapped_key.reset();
  }
  *ks->material_.lock() = std::move(*material);
  // A failed upgrade leaves the passphrase form; it is tried again next open.
  (void)ks->upgrade_to_wrapped();
  return ks;
}

// Layout: header at 0, salt at 6, nonce at 22, ciphertext from 34. A file of exactly 34 bytes
// passes with an empty ciphertext, which is left to keystore_blob::open to judge.
Result<Keystore::ParsedFile> Keystore::parse_v1(std::span<const std::uint8_t> file) {
  if (file.size() <= 33) return fail(ErrorKind::Keystore, "truncated keystore file");
  const auto header = header_for(1);
  if (!std::equal(header.begin(), header.end(), file.begin())) return fail(ErrorKind::Keystore, "bad keystore magic/version");
  ParsedFile p;
  p.header = header;
  std::copy_n(file.begin() + 6, 16, p.salt.begin());
  std::copy_n(file.begin() + 22, 12, p.nonce.begin());
  p.ciphertext.assign(file.begin() + 34, file.end());
  return p;
}

// Same layout as version 1 up to byte 34, then a four-byte length, the wrapped key and the
// ciphertext.
Result<Keystore::ParsedFile> Keystore::parse_v2(std::span<const std::uint8_t> file) {
  if (file.size() <= 37) return fail(ErrorKind::Keystore, "truncated keystore file");
  const auto header = header_for(2);
  if (!std::equal(header.begin(), header.end(), file.begin())) return fail(ErrorKind::Keystore, "bad keystore magic/version");
  // Big-endian, unlike the version in the header: 00 00 01 20 gives 288, so the ciphertext starts
  // at 38 + 288 = 326. The 64-bit type keeps 38 + w from wrapping even for the largest length.
  const std::uint64_t w = (std::uint64_t{file[34]} << 24) | (std::uint64_t{file[35]} << 16) |
                          (std::uint64_t{file[36]} << 8) | std::uint64_t{file[37]};
  if (file.size() < 38 + w) return fail(ErrorKind::Keystore, "truncated keystore file");
  ParsedFile p;
  p.header = header;
  std::copy_n(file.begin() + 6, 16, p.salt.begin());
  std::copy_n(file.begin() + 22, 12, p.nonce.begin());
  p.wrapped_key.emplace(file.begin() + 38, file.begin() + 38 + static_cast<std::ptrdiff_t>(w));
  p.ciphertext.assign(file.begin() + 38 + static_cast<std::ptrdiff_t>(w), file.end());
  return p;
}

// Seals the plaintext and writes the whole file in the layout the parsers read. It touches no
// member state, so callers decide when memory follows the file.
Status Keystore::write_file(const std::filesystem::path& data_dir, std::span<const std::uint8_t, 16> salt,
                            std::span<const std::uint8_t, 32> file_key,
                            const std::optional<std::vector<std::uint8_t>>& wrapped_key,
                            std::span<const std::uint8_t> plaintext, crypto::RandomSource& random) {
  // One file key seals many writes, so the nonce has to be new for each of them.
  std::array<std::uint8_t, 12> nonce{};
  if (auto r = random.fill(nonce); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
  const auto header = header_for(wrapped_key ? 2 : 1);
  const auto sealed =
      crypto::aead::seal(file_key, nonce, keystore_blob::associated_data(header, salt), plaintext);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), salt.begin(), salt.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  if (wrapped_key) {
    const auto w = static_cast<std::uint32_t>(wrapped_key->size());
    // Highest byte first, to match parse_v2: a length of 288 is written as 00 00 01 20.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(w >> shift));
    out.insert(out.end(), wrapped_key->begin(), wrapped_key->end());
  }
  out.insert(out.end(), sealed.begin(), sealed.end());
  return fs::write_atomic(data_dir, kKeystoreFile, out);
}

void Keystore::remove_backup(const std::filesystem::path& data_dir) {
  (void)fs_util::remove_file(data_dir / std::string(kKeystoreBackupFile));
}

Status Keystore::install(KeyMaterial material) {
  auto guard = install_lock_.lock();
  return install_locked(std::move(material));
}

// The caller must hold install_lock_. If the write fails, the material in memory stays as it was,
// still matching the last successful install.
Status Keystore::install_locked(KeyMaterial material) {
  crypto::SecretKey32 file_key;
  std::array<std::uint8_t, 16> salt{};
  std::optional<std::vector<std::uint8_t>> wrapped;
  bool rekey = false;
  bool passphrase_form = false;
  {
    // The flags stay valid after this short lock, because wipe and upgrade_to_wrapped change them
    // under install_lock_.
    auto ks = key_state_.lock();
    rekey = ks->rekey_pending;
    passphrase_form = !ks->wrapped_key.has_value();
  }
  if (rekey) {
    // A new salt gives a new key even from the same passphrase, so what was sealed before the wipe
    // does not share a key with the new file.
    auto new_salt = keystore::random_salt(random());
    if (!new_salt) return fail(new_salt.error());
    if (passphrase_form) {
      auto key = passphrase_key(*new_salt);
      if (!key) return fail(key.error());
      auto ks = key_state_.lock();
      ks->salt = *new_salt;
      ks->file_key = *key;
      // Cleared before the file is written: if that write fails, the new key and salt stay in the
      // state and the next install uses them.
      ks->rekey_pending = false;
    } else {
      auto fresh = key_wrap::wrap_new_key(*new_salt, *os_, random());
      // There is no fallback to the passphrase here. rekey_pending stays set, so the next install
      // tries to wrap again.
      if (!fresh) return fail(ErrorKind::Keystore, "OS key store unavailable for re-key");
      auto ks = key_state_.lock();
      ks->salt = *new_salt;
      ks->file_key = fresh->key;
      ks->wrapped_key = std::move(fresh->wrapped);
      ks->rekey_pending = false;
    }
  }
  {
    auto ks = key_state_.lock();
    file_key = ks->file_key;
    salt = ks->salt;
    wrapped = ks->wrapped_key;
  }
  {
    // The block drops the encoded secrets as soon as they are sealed and written.
    const auto plaintext = keystore_blob::encode(material);
    if (auto r = write_file(data_dir_, salt, file_key.span(), wrapped, plaintext, random()); !r) return r;
  }
  *material_.lock() = std::move(material);
  return {};
}

// Replaces the passphrase-derived key with a random wrapped one and rewrites the file as version
// 2. The key state switches last, so after a failure it still matches the version 1 file and later
// installs keep that form.
Status Keystore::upgrade_to_wrapped() {
  auto guard = install_lock_.lock();
  crypto::SecretBytes plaintext;
  {
    auto m = material_.lock();
    // With nothing loaded there is nothing to reseal, which counts as success.
    if (!m->has_value()) return {};
    plaintext = keystore_blob::encode(**m);
  }
  std::array<std::uint8_t, 16> salt{};
  salt = key_state_.lock()->salt;
  probe_twice();
  auto fresh = key_wrap::wrap_new_key(salt, *os_, random());
  if (!fresh) {
    remove_backup(data_dir_);
    return fail(ErrorKind::Keystore, "OS key store unavailable");
  }
  // Keeps the passphrase form beside the new file until a later open has read the wrapped one. A
  // failed copy does not stop the upgrade.
  if (auto current = fs_util::read_file(data_dir_ / std::string(kKeystoreFile)))
    (void)fs::write_atomic(data_dir_, kKeystoreBackupFile, as_span(*current));
  std::optional<std::vector<std::uint8_t>> wrapped = fresh->wrapped;
  if (auto r = write_file(data_dir_, salt, fresh->key.span(), wrapped, plaintext, random()); !r) {
    remove_backup(data_dir_);
    return r;
  }
  auto ks = key_state_.lock();
  ks->file_key = fresh->key;
  ks->wrapped_key = std::move(fresh->wrapped);
  return {};
}

Status Keystore::replace_account_seed(std::span<const std::uint8_t, 32> seed) {
  auto guard = install_lock_.lock();
  // The lock lasts for this statement only; install_locked takes material_ again, so it must be
  // free by then.
  std::optional<KeyMaterial> copy = *material_.lock();
  if (!copy || !copy->has_account()) return fail(PnError::no_account());
  copy->account_seed = crypto::SecretKey32(seed);
  return install_locked(std::move(*copy));
}

Status Keystore::set_recovery(RecoveryRecord record) {
  auto guard = install_lock_.lock();
  std::optional<KeyMaterial> copy = *material_.lock();
  if (!copy || !copy->has_account()) return fail(PnError::no_account());
  // Replaces the whole record, so the caller must fill in its confirmed flag and escrow version
  // too.
  copy->recovery = std::move(record);
  return install_locked(std::move(*copy));
}

// Judged from the key state in memory. A host that reports no level is shown as the desktop
// keyring, as is the data protection layer.
KeyProtection Keystore::protection() const {
  if (!key_state_.lock()->wrapped_key) return KeyProtection::PassphraseWrappedFile;
  if (auto host = host_key_store::current()) {
    if (auto level = host->protection_level()) return *level;
  }
  return KeyProtection::DesktopOsKeyring;
}

bool Keystore::has_account() const {
  auto m = material_.lock();
  return m->has_value() && (*m)->has_account();
}

bool Keystore::rekey_pending() const { return key_state_.lock()->rekey_pending; }

std::optional<KeyMaterial> Keystore::material() const { return *material_.lock(); }

// Clears memory before touching the disk, so a failed file removal is reported with the secrets
// already gone from the store. Holding install_lock_ keeps an install from writing the file back
// halfway through.
Status Keystore::wipe() {
  auto guard = install_lock_.lock();
  {
    std::optional<KeyMaterial> dropped;
    // The swap keeps the lock short; the old material is destroyed, and its secrets zeroed, at the
    // end of the block.
    std::swap(dropped, *material_.lock());
  }
  std::optional<std::vector<std::uint8_t>> wrapped;
  {
    auto ks = key_state_.lock();
    ks->file_key = crypto::SecretKey32();
    // Stops the cleared key from sealing anything: install_locked must replace it first.
    // wrapped_key stays set, since its presence tells that install which form to use.
    ks->rekey_pending = true;
    wrapped = ks->wrapped_key;
  }
  if (wrapped) host_key_store::forget(*wrapped);
  remove_backup(data_dir_);
  if (auto ec = fs_util::remove_file(data_dir_ / std::string(kKeystoreFile)))
    return fail(ErrorKind::Keystore, "remove keystore: {}", ec.message());
  return {};
}

}  // namespace pn
