/*
 * Gathers candidate addresses from the device rows, the address book and the announces, then
 * filters them down to a short list for unicast adverts. pick collects in order of preference and
 * select_unicast_targets keeps the first that pass, so a source placed earlier wins when the cap
 * is reached. source wraps the picker for the advert loops, and each request picks afresh.
 */
#include "session/discovery/unicast_targets.hpp"

#include <algorithm>
#include <string>

#include "platform/net_bind/net_bind.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/lan_book/lan_book.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::discovery {

namespace {

namespace asio = boost::asio;

// The address of a row's "host:port" LAN control address, brackets and all.
std::optional<asio::ip::address> row_ip(const UnifiedDevice& r) {
  if (!r.lan_control_addr) return std::nullopt;
  const auto& text = *r.lan_control_addr;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The error_code form makes malformed text a skipped row instead of an exception.
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

class WeakSource final : public UnicastTargetSource {
 public:
  WeakSource(std::weak_ptr<UnicastTargets> targets, bool dark) : targets_(std::move(targets)), dark_(dark) {}
  std::vector<asio::ip::address> targets() override {
    auto t = targets_.lock();
    return t ? t->pick(dark_) : std::vector<asio::ip::address>{};
  }

 private:
  const std::weak_ptr<UnicastTargets> targets_;
  const bool dark_;
};

}  // namespace

std::vector<boost::asio::ip::address> select_unicast_targets(const std::vector<boost::asio::ip::address>& candidates,
                                                             const std::optional<boost::asio::ip::address_v4>& own) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& ip : candidates) {
    const auto cls = net_bind::classify_ip(ip);
    if (cls != 0 && cls != 1 && cls != 2 && cls != 4) continue;
    if (ip.is_v4() && ip.to_v4().to_bytes()[0] != 127 && own) {
      const auto a = ip.to_v4().to_bytes();
      const auto b = own->to_bytes();
      if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) continue;
    }
    // Repeats are dropped before they count towards the cap, so pick may add the same address from
    // several sources.
    if (std::find(out.begin(), out.end(), ip) != out.end()) continue;
    out.push_back(ip);
    if (out.size() == kUnicastTargetCap) break;
  }
  return out;
}


UnicastTargets::UnicastTargets(std::shared_ptr<DeviceDiscoveryContext> context,
                               std::shared_ptr<peers::Relations> relations, std::shared_ptr<unified::UnifiedHub> hub,
                               std::shared_ptr<lan_book::LanBookService> book,
                               std::shared_ptr<lan_discovery::LocalAddrSource> addrs)
    : context_(std::move(context)),
      relations_(std::move(relations)),
      hub_(std::move(hub)),
      book_(std::move(book)),
      addrs_(std::move(addrs)) {}

std::vector<asio::ip::address> UnicastTargets::pick(bool dark) {
  const auto rows = hub_->snapshot(relations_->revoked_devices());
  std::vector<asio::ip::address> candidates;
  const auto add_row = [&](const UnifiedDevice& r) {
    if (auto ip = row_ip(r)) candidates.push_back(*ip);
  };
  for (const auto& r : rows)
    if (r.paired || r.same_account) add_row(r);
  // Any relation is enough here, with or without dark; the announces below must be Paired or
  // SameAccount.
  for (const auto& [id, t] : book_->fresh_entries())
    if (relations_->classify(id)) candidates.push_back(t.ip);
  // A second pass puts friends behind the book's entries. It adds paired and own rows again, which
  // the selection drops as repeats.
  if (dark)
    for (const auto& r : rows)
      if (r.paired || r.same_account || r.friend_account_id) add_row(r);
  // Addresses announces named for this account's or a paired device: the
  // signed advert that goes there lets the device prove itself (and a dark
  // sibling, whose advert multicast is withheld, be found at all).
  for (const auto& named : context_->named_addresses()) {
    // The beacon already showed the account, so a device the relations do not know yet is still
    // reached.
    if (named.own_account) {
      candidates.push_back(named.ip);
      continue;
    }
    const auto rel = relations_->classify(named.device_id);
    if (rel == Relation::Paired || rel == Relation::SameAccount) candidates.push_back(named.ip);
  }
  return select_unicast_targets(candidates, addrs_->lan_ipv4());
}

std::shared_ptr<UnicastTargetSource> UnicastTargets::source(bool dark) {
  // weak_from_this needs this object to be owned by a shared_ptr; otherwise the source would give
  // no targets.
  return std::make_shared<WeakSource>(weak_from_this(), dark);
}

}  // namespace pn::discovery
