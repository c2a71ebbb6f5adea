// The master key in the desktop's Secret Service, through libsecret. Every
// exchange runs under a deadline that cancels it, so a hung bus or a prompt
// nobody answers never holds the caller for longer than the timeout.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/data_protection/secret_service.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::data_protection::detail {

namespace {

// The bus name both availability checks ask about: whether it has an owner now, and whether the
// bus could start it.
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Built once on first use, so the returned pointer stays valid for the life of the process. Lookup
// and store both go through it. With SECRET_SCHEMA_NONE the schema name is part of the match, so
// changing the name or the attribute would make keys already stored look absent.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema x{};
    x.name = "org.pellun.DataProtection";
    x.flags = SECRET_SCHEMA_NONE;
    x.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The entry without a name ends the attribute list.
    x.attributes[1] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return x;
  }();
  return &s;
}

// Cancels the wrapped GCancellable when the time runs out.
class Deadline {
 public:
  // The watcher starts in the constructor body, when the mutex, the condition variable and done_
  // already exist. One Deadline spans all calls given its cancellable: with 2000 ms, a first call
  // that takes 1500 leaves 500 for the rest.
  explicit Deadline(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, timeout] {
      std::unique_lock l(mutex_);
      // wait_for returns the predicate's value, so it is false only when time ran out with done_
      // still unset. The predicate also covers a destructor that finished before the wait began,
      // and spurious wakeups.
      if (!changed_.wait_for(l, timeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
    name_std_thread(watcher_, "pn-secret-wait");
  }
  // done_ changes under the mutex so the watcher cannot miss the wakeup. The join comes before the
  // unref because the watcher may still be cancelling the object.
  ~Deadline() {
    {
      std::lock_guard l(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  // The watcher thread holds `this`, so the object must stay where it was built.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Borrowed: valid only while this Deadline lives.
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread watcher_;
};

// Owns the GError a GLib call may set. GLib wants the pointer null on entry, so one holder can
// serve several calls only while each earlier one left no error.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// Whether the environment names a session bus we may use. An autolaunch
// address would start a bus of our own: never.
bool bus_configured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty address decides alone; the runtime folder is consulted only when the variable is
  // unset or empty.
  if (addr != nullptr && addr[0] != '\0') return std::strncmp(addr, "autolaunch:", 11) != 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st{};
  const std::string path = std::string(runtime) + "/bus";
  // This shows that a socket exists, not that a bus listens on it; the later connection finds that
  // out.
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Asks the bus daemon a yes/no question about kSecretsName. An error, a timeout or a cancelled
// call reads as "no". The call takes over the floating argument variant; the reply is ours to
// release.
bool call_bool(GDBusConnection* bus, const char* method, GCancellable* c, int timeout_ms) {
  ErrorHolder e;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, g_variant_new("(s)", kSecretsName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, c, &e.error);
  if (reply == nullptr) return false;
  // A gboolean is an int, wider than bool, and g_variant_get writes through the pointer, so the
  // type must match.
  gboolean value = FALSE;
  g_variant_get(reply, "(b)", &value);
  g_variant_unref(reply);
  return value != FALSE;
}

// Covers a service that is not running but that the bus can start on demand. A failed call counts
// as not found.
bool activatable(GDBusConnection* bus, GCancellable* c, int timeout_ms) {
  ErrorHolder e;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, c, &e.error);
  if (reply == nullptr) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  bool found = false;
  const gchar* name = nullptr;
  // "&s" borrows each string from the list, so there is no name to free.
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (std::strcmp(name, kSecretsName) == 0) found = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

// What a lookup found. Only a lookup that the service answered with "no such
// item" is Absent; an error or a cancelled call is Unavailable and an item we
// cannot read Unreadable, so neither is mistaken for room to store a new key.
struct Lookup {
  enum class Kind : std::uint8_t { Found, Absent, Unreadable, Unavailable } kind = Kind::Unavailable;
  std::optional<crypto::SecretKey32> key;
};

// libsecret returns null both for "no item" and for a failure. Only null with no error and no
// cancellation counts as Absent, since that answer lets the caller create a key.
Lookup lookup(GCancellable* c) {
  ErrorHolder e;
  gchar* text = secret_password_lookup_nonpageable_sync(schema(), c, &e.error, "purpose", "master-key", nullptr);
  if (text == nullptr) {
    if (e.error == nullptr && !g_cancellable_is_cancelled(c)) return {Lookup::Kind::Absent, std::nullopt};
    log::warn(log_targets::platform_data_protection, {{"error", e.text()}},
              "the Secret Service lookup of the master key failed");
    return {};
  }
  // Starts as Unreadable and becomes Found only if the text decodes to exactly 32 bytes, which is
  // 64 hex digits as to_hex writes them.
  Lookup out{Lookup::Kind::Unreadable, std::nullopt};
  if (auto bytes = encoding::from_hex_array<32>(text)) {
    out = {Lookup::Kind::Found, crypto::SecretKey32(*bytes)};
    crypto::secure_zero(bytes->data(), bytes->size());
  } else {
    log::warn(log_targets::platform_data_protection,
              "the Secret Service holds a master key item that does not read; it is left as it is");
  }
  // Text from the nonpageable lookup must go back through this call, which also wipes it.
  secret_password_free(text);
  return out;
}

}  // namespace

bool secret_service_available(std::chrono::milliseconds timeout) {
  if (!bus_configured()) return false;
  Deadline d(timeout);
  ErrorHolder e;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, d.get(), &e.error);
  if (bus == nullptr) return false;
  const int ms = static_cast<int>(timeout.count());
  // The owner check comes first; the activatable list is fetched only when nobody owns the name.
  // Each call may take up to `ms`, but the shared Deadline still bounds them together.
  const bool ok = call_bool(bus, "NameHasOwner", d.get(), ms) || activatable(bus, d.get(), ms);
  g_object_unref(bus);
  return ok;
}

// Looks up first and creates only on a clear Absent with `create` set and time left. `answered` is
// kept apart from the key: an absent item with `create` unset gives no key but answered = true.
MasterKey secret_service_master_key(bool create, std::chrono::milliseconds timeout) {
  if (!bus_configured()) return {};
  Deadline d(timeout);
  auto found = lookup(d.get());
  const bool answered = found.kind != Lookup::Kind::Unavailable;
  if (found.kind == Lookup::Kind::Found) return {std::move(found.key), true};
  if (found.kind != Lookup::Kind::Absent || !create || g_cancellable_is_cancelled(d.get())) return {std::nullopt, answered};
  auto fresh = crypto::random_array<32>();
  if (!fresh) return {std::nullopt, answered};
  std::string hex = encoding::to_hex(*fresh);
  // The raw bytes are wiped once the hex copy exists, and the hex copy once the SecretValue holds
  // its own.
  crypto::secure_zero(fresh->data(), fresh->size());
  // No replace flag: should an item have appeared since the lookup, it stays.
  ErrorHolder e;
  // These must be the same attributes lookup() searches for, or the stored key would not be found
  // again.
  GHashTable* attributes = secret_attributes_build(schema(), "purpose", "master-key", nullptr);
  SecretValue* value = secret_value_new(hex.c_str(), -1, "text/plain");
  crypto::secure_zero(hex.data(), hex.size());
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, d.get(), &e.error);
  SecretCollection* collection = nullptr;
  // Each step runs only if the one before gave an object, so the error holder is still empty when
  // reused. A missing default collection can come back as null with no error, which logs as
  // "unknown error".
  if (service != nullptr) {
    collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, d.get(),
                                                  &e.error);
    g_object_unref(service);
  }
  SecretItem* item = nullptr;
  if (collection != nullptr) {
    item = secret_item_create_sync(collection, schema(), attributes, "pellun data protection key", value,
                                   SECRET_ITEM_CREATE_NONE, d.get(), &e.error);
    g_object_unref(collection);
  }
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (item == nullptr) {
    log::warn(log_targets::platform_data_protection, {{"error", e.text()}},
              "the Secret Service refused to store a key; the key file is used instead");
    return {std::nullopt, answered};
  }
  g_object_unref(item);
  // Read back what the service holds, in case another process stored first.
  auto stored = lookup(d.get());
  // The key comes from this second lookup, not from `fresh`. If the deadline strikes here, the
  // result is no key and answered = false although an item was stored; a later call can find it.
  return {std::move(stored.key), stored.kind != Lookup::Kind::Unavailable};
}

}  // namespace pn::data_protection::detail
