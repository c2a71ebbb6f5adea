#include "transports/awdl_mux/dial_auth.hpp"

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "domain/named_mutex.hpp"

namespace pn::awdl_mux {

namespace asio = boost::asio;

namespace {
using Registry = std::map<asio::ip::tcp::endpoint, DialToken>;
Mutex<Registry>& registry() {
  static Mutex<Registry> r{"awdl dial-token registry lock"};
  return r;
}
}  // namespace

void register_dial_token(const asio::ip::tcp::endpoint& addr, const DialToken& token) {
  (*registry().lock())[addr] = token;
}

void forget_dial_token(const asio::ip::tcp::endpoint& addr) { registry().lock()->erase(addr); }

std::optional<DialToken> dial_token_for(const asio::ip::tcp::endpoint& addr) {
  auto r = registry().lock();
  auto it = r->find(addr);
  if (it == r->end()) return std::nullopt;
  return it->second;
}

asio::awaitable<boost::system::error_code> write_dial_token(asio::ip::tcp::socket& stream, const DialToken& token) {
  // async_write turns a write that takes no byte into an error of its own.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(token), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace pn::awdl_mux
