#pragma once
// This device's preferred LAN address: the first IPv4 address of an
// interface that is up, not a loopback, in a private range when there is one.

#include <optional>

#include <boost/asio/ip/address_v4.hpp>

#include "ports/local_candidates.hpp"

namespace pn::platform::net {

std::optional<boost::asio::ip::address_v4> preferred_lan_ipv4();

// The LocalCandidateSource over the machine's interfaces.
class InterfaceCandidateSource final : public LocalCandidateSource {
 public:
  std::vector<Candidate> candidates(std::uint16_t port) override;
};

}  // namespace pn::platform::net
