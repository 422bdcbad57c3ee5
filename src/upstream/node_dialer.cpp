// The direct dialer to a node and the SOCKS client built on it.
#include "upstream/node_dialer.hpp"

#include "base/immortal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include <optional>
#include <string>

namespace vireo::upstream {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

asio::awaitable<upstream::DialResult> DirectForward::Dial(std::string_view network,
                                                       std::string_view address) {
  co_return co_await upstream::DialTCP(network, address);
}

asio::awaitable<upstream::DialResult> DirectForward::DialContext(const upstream::Context& ctx,
                                                              std::string_view network,
                                                              std::string_view address) {
  if (!ctx || ctx.IsBackground()) co_return co_await Dial(network, address);
  auto ex = co_await asio::this_coro::executor;
  auto r = co_await (Dial(network, address) || ctx.Done());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return upstream::DialResult{tcp::socket(ex), std::move(std::get<1>(r))};
}

const std::shared_ptr<Forward>& Direct() {
  // Port workers may still dial while the process exits.
  static base::Immortal<const std::shared_ptr<Forward>> direct(std::make_shared<DirectForward>());
  return *direct;
}

std::pair<upstream::Dialer, base::Error> CustomizedSocks5(std::string_view network,
                                                      std::string_view address,
                                                      const upstream::UsernamePassword* auth,
                                                      std::shared_ptr<Forward> forward,
                                                      int version) {
  upstream::Dialer d = upstream::NewDialer(network, address);
  d.version = static_cast<std::uint8_t>(version);
  if (forward) {
    if (auto cf = std::dynamic_pointer_cast<ContextForward>(forward)) {
      d.ProxyDial = [cf = std::move(cf)](const upstream::Context& ctx, std::string_view n,
                                         std::string_view a) { return cf->DialContext(ctx, n, a); };
    } else {
      d.ProxyDial = [f = std::move(forward)](const upstream::Context& ctx, std::string_view n,
                                             std::string_view a) {
        return dialContext(ctx, f, n, a);
      };
    }
  }
  if (auth) {
    d.AuthMethods = {upstream::AuthMethodNotRequired, upstream::AuthMethodUsernamePassword};
    d.Authenticate = [up = *auth](const upstream::Context& ctx, tcp::socket& rw,
                                  upstream::AuthMethod m) { return up.Authenticate(ctx, rw, m); };
  }
  return {std::move(d), base::Error()};
}

std::pair<upstream::Dialer, base::Error> CustomizedSocks5(std::string_view network,
                                                      std::string_view address,
                                                      std::string_view user,
                                                      std::string_view password,
                                                      std::shared_ptr<Forward> forward,
                                                      int version) {
  const upstream::UsernamePassword up{std::string(user), std::string(password)};
  return CustomizedSocks5(network, address, &up, std::move(forward), version);
}

asio::awaitable<upstream::DialResult> dialContext(const upstream::Context& ctx,
                                               std::shared_ptr<Forward> forward,
                                               std::string_view network,
                                               std::string_view address) {
  auto ex = co_await asio::this_coro::executor;
  if (!ctx || ctx.IsBackground()) co_return co_await forward->Dial(network, address);

  // Both sides run on this executor, so the hand-over needs no lock.
  struct Handover {
    explicit Handover(const asio::any_io_executor& ex) : ready(ex, asio::steady_timer::time_point::max()) {}
    std::optional<upstream::DialResult> result;
    bool abandoned = false;
    asio::steady_timer ready;  // cancelled when `result` is set
  };
  auto h = std::make_shared<Handover>(ex);

  asio::co_spawn(
      ex,
      [](std::shared_ptr<Forward> f, std::string n, std::string a,
         std::shared_ptr<Handover> h) -> asio::awaitable<void> {
        upstream::DialResult r = co_await f->Dial(n, a);
        if (h->abandoned) co_return;  // the caller gave up: r.conn closes here
        h->result.emplace(std::move(r));
        h->ready.cancel();
      }(forward, std::string(network), std::string(address), h),
      asio::detached);

  auto waitResult = [](std::shared_ptr<Handover> h) -> asio::awaitable<void> {
    if (!h->result) co_await h->ready.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto r = co_await (waitResult(h) || ctx.Done());
  if (r.index() == 0 && h->result) co_return std::move(*h->result);
  h->abandoned = true;
  base::Error why = ctx.Err();
  co_return upstream::DialResult{tcp::socket(ex), why ? std::move(why) : base::Error(std::string(upstream::kContextCanceled))};
}

}  // namespace vireo::upstream
