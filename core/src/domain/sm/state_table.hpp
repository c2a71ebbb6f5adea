#pragma once
// State tables: a named set of rows, one per subject, each with its state
// and the monotonic time it entered it. Every change yields a Transition;
// transitions are logged (target "pn::sm", "state table transition") once
// the table lock is released, and an event naming a row the table does not
// hold is logged as the unknown-row line and not applied.
//
// A table is declared by a spec type:
//   struct MySpec {
//     static constexpr std::string_view kName = "my_table";
//     enum class State : std::uint8_t { A, B };
//     static std::string_view state_name(State);
//     using Role = NoRole;          // or an enum with role_text(Role)
//     using Session = NoSession;    // or std::string / std::uint64_t
//     struct Extras {};             // per-row extras
//     static void merge(Extras& stored, Extras&& incoming) { stored = std::move(incoming); }
//   };
//   StateTable<MySpec> table(clock);
//   table.apply_logged(key, MySpec::State::B, {}, "cause");

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock/clock.hpp"

namespace pn::sm {

inline constexpr std::string_view kTarget = "pn::sm";
inline constexpr std::string_view kTransitionMessage = "state table transition";
inline constexpr std::string_view kUnknownRowMessage = "state table event names a row this table is not holding";

struct NoRole {
  bool operator==(const NoRole&) const = default;
};
struct NoSession {
  bool operator==(const NoSession&) const = default;
};

template <class Role, class Session>
struct RowKey {
  std::string id;
  Role role{};
  Session session{};
  bool operator==(const RowKey&) const = default;
};

std::string session_text(NoSession);
std::string session_text(const std::string& s);
std::string session_text(std::uint64_t s);

// now - since, saturating at the signed 64-bit limits.
std::int64_t held_between(std::int64_t since_ms, std::int64_t now_ms);

// The two uniform lines; id cut to 16 characters, session to 12.
void log_transition_line(std::string_view table, std::string_view id, std::string_view role,
                         std::string_view session, std::string_view from, std::string_view to, std::int64_t held_ms,
                         std::string_view cause);
void log_unknown_row_line(std::string_view table, std::string_view id, std::string_view session,
                          std::string_view cause);

namespace detail {
inline void hash_mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }
inline std::size_t hash_part(NoRole) { return 0; }
inline std::size_t hash_part(NoSession) { return 0; }
template <class T>
std::size_t hash_part(const T& v) {
  return std::hash<T>{}(v);
}
inline std::string_view role_text_of(NoRole) { return ""; }
template <class Spec, class Role>
std::string_view role_text_of(const Role& r) {
  if constexpr (std::is_same_v<Role, NoRole>) {
    return "";
  } else {
    return Spec::role_text(r);
  }
}
}  // namespace detail

template <class Spec>
class StateTable {
 public:
  using State = typename Spec::State;
  using Role = typename Spec::Role;
  using Session = typename Spec::Session;
  using Extras = typename Spec::Extras;
  using Key = RowKey<Role, Session>;

  struct Row {
    State state;
    std::int64_t since_ms;
    Extras extras;
  };

  struct Transition {
    Key key;
    std::string cause;
    std::int64_t held_ms = 0;
    std::optional<State> from;
    std::optional<State> to;
  };

  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = std::hash<std::string>{}(k.id);
      detail::hash_mix(h, detail::hash_part(k.role));
      detail::hash_mix(h, detail::hash_part(k.session));
      return h;
    }
  };
  using Rows = std::unordered_map<Key, Row, KeyHash>;

  // The rows while the table lock is held.
  class Locked {
   public:
    // Sets the row of key to state; the extras merge into a present row.
    std::optional<Transition> apply(const Key& key, State state, Extras extras, std::string_view cause) {
      const std::int64_t now = table_->clock_->monotonic_ms();
      auto it = rows_->find(key);
      if (it == rows_->end()) {
        rows_->emplace(key, Row{state, now, std::move(extras)});
        return Transition{key, std::string(cause), 0, std::nullopt, state};
      }
      Row& row = it->second;
      const State from = row.state;
      const std::int64_t held = held_between(row.since_ms, now);
      if (state != from) row.since_ms = now;
      row.state = state;
      Spec::merge(row.extras, std::move(extras));
      if (state == from) return std::nullopt;
      return Transition{key, std::string(cause), held, from, state};
    }

    std::optional<Transition> remove(const Key& key, std::string_view cause) {
      const std::int64_t now = table_->clock_->monotonic_ms();
      auto it = rows_->find(key);
      if (it == rows_->end()) return std::nullopt;
      Transition t{key, std::string(cause), held_between(it->second.since_ms, now), it->second.state, std::nullopt};
      rows_->erase(it);
      return t;
    }

    const Row* find(const Key& key) const {
      auto it = rows_->find(key);
      return it == rows_->end() ? nullptr : &it->second;
    }
    // For extras that change without a transition.
    Row* find_mut(const Key& key) {
      auto it = rows_->find(key);
      return it == rows_->end() ? nullptr : &it->second;
    }
    const Rows& rows() const { return *rows_; }
    std::int64_t now_ms() const { return table_->clock_->monotonic_ms(); }

   private:
    friend class StateTable;
    Locked(StateTable* table) : table_(table), lock_(table->mutex_), rows_(&table->rows_) {}
    Locked(StateTable* table, std::unique_lock<std::mutex> held)
        : table_(table), lock_(std::move(held)), rows_(&table->rows_) {}
    StateTable* table_;
    std::unique_lock<std::mutex> lock_;
    Rows* rows_;
  };

  explicit StateTable(std::shared_ptr<Clock> clock = system_clock()) : clock_(std::move(clock)) {}
  StateTable(const StateTable&) = delete;
  StateTable& operator=(const StateTable&) = delete;

  static constexpr std::string_view name() { return Spec::kName; }
  Clock& clock() { return *clock_; }

  Locked lock() { return Locked(this); }
  // For readers that must never wait (the journal's state provider).
  std::optional<Locked> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Locked(this, std::move(l));
  }

  // Under the lock, without logging: the caller logs once it has released it.
  std::optional<Transition> apply(const Key& key, State state, Extras extras, std::string_view cause) {
    return lock().apply(key, state, std::move(extras), cause);
  }
  std::optional<Transition> remove(const Key& key, std::string_view cause) { return lock().remove(key, cause); }

  std::optional<Transition> apply_logged(const Key& key, State state, Extras extras, std::string_view cause) {
    auto t = apply(key, state, std::move(extras), cause);
    if (t) log_transition(*t);
    return t;
  }
  std::optional<Transition> remove_logged(const Key& key, std::string_view cause) {
    auto t = remove(key, cause);
    if (t) log_transition(*t);
    return t;
  }

  std::optional<Row> get(const Key& key) {
    auto l = lock();
    const Row* r = l.find(key);
    return r ? std::optional<Row>(*r) : std::nullopt;
  }
  std::size_t size() { return lock().rows().size(); }

  static std::string state_text(const std::optional<State>& s) {
    return s ? "Some(" + std::string(Spec::state_name(*s)) + ")" : std::string("None");
  }

  static void log_transition(const Transition& t) {
    log_transition_line(Spec::kName, t.key.id, detail::role_text_of<Spec>(t.key.role), session_text(t.key.session),
                        state_text(t.from), state_text(t.to), t.held_ms, t.cause);
  }
  static void log_unknown_row(const Key& key, std::string_view cause) {
    log_unknown_row_line(Spec::kName, key.id, session_text(key.session), cause);
  }

 private:
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  Rows rows_;
};

}  // namespace pn::sm
