#pragma once
// The JSON inside roster.bin (after "PNRS" and the 16-bit format version).

#include <cstdint>
#include <string>
#include <vector>

#include "domain/record/record.hpp"

namespace pn::roster_wire {

template <class T>
struct WireVf {
  T value{};
  std::uint64_t rev = 0;
  std::int64_t ts = 0;
  std::string writer;
};

struct WireEntry {
  std::string device_id;
  WireVf<std::string> name;
  WireVf<std::int64_t> last_active;
  std::string device_pub;  // hex
  std::string cert_cbor;   // hex
  std::string cert_sig;    // hex
};

struct WireRoster {
  WireVf<std::uint64_t> version;
  std::vector<WireEntry> entries;
};

}  // namespace pn::roster_wire

template <class T>
struct pn::record::Describe<pn::roster_wire::WireVf<T>> {
  using R = pn::roster_wire::WireVf<T>;
  static constexpr auto record = make_record<R>("WireVf", required("value", &R::value), required("rev", &R::rev),
                                                required("ts", &R::ts), required("writer", &R::writer));
};

template <>
struct pn::record::Describe<pn::roster_wire::WireEntry> {
  using R = pn::roster_wire::WireEntry;
  static constexpr auto record =
      make_record<R>("WireEntry", required("device_id", &R::device_id), required("name", &R::name),
                     required("last_active", &R::last_active), required("device_pub", &R::device_pub),
                     required("cert_cbor", &R::cert_cbor), required("cert_sig", &R::cert_sig));
};

template <>
struct pn::record::Describe<pn::roster_wire::WireRoster> {
  using R = pn::roster_wire::WireRoster;
  static constexpr auto record =
      make_record<R>("WireRoster", required("version", &R::version), required("entries", &R::entries));
};
