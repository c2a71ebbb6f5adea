#pragma once
// This device's own LAN candidates: one "lan-host" candidate with the
// preferred LAN address and the port, or none without such an address.

#include <cstdint>
#include <string>
#include <vector>

namespace pn {

class LocalCandidateSource {
 public:
  virtual ~LocalCandidateSource() = default;
  struct Candidate {
    std::string addr;  // "ip:port"
    std::string kind;  // "lan-host"
  };
  virtual std::vector<Candidate> candidates(std::uint16_t port) = 0;
};

}  // namespace pn
