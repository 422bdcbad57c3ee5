// Set-up of the upstream dialer: the way to the node (the direct forward
// dialer) and the SOCKS client built on it for each client connection.
#pragma once

#include "base/errors.hpp"
#include "upstream/socks_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <utility>

namespace vireo::upstream {

// Opens connections to a node. The string arguments must outlive the awaited
// operation.
class Forward {
 public:
  virtual ~Forward() = default;
  virtual boost::asio::awaitable<upstream::DialResult> Dial(std::string_view network,
                                                         std::string_view address) = 0;
};

// A forward dialer that can also give up when a context ends.
class ContextForward : public Forward {
 public:
  virtual boost::asio::awaitable<upstream::DialResult> DialContext(const upstream::Context& ctx,
                                                                std::string_view network,
                                                                std::string_view address) = 0;
};

// The direct forward dialer: a plain TCP connect with no time limit of its
// own, TCP keep-alive every 15 seconds and TCP_NODELAY on the node socket.
class DirectForward final : public ContextForward {
 public:
  boost::asio::awaitable<upstream::DialResult> Dial(std::string_view network,
                                                 std::string_view address) override;
  boost::asio::awaitable<upstream::DialResult> DialContext(const upstream::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) override;
};

// The process-wide direct forward dialer.
const std::shared_ptr<Forward>& Direct();

// A SOCKS dialer for the node at `address` (host:port) reached over `network`,
// speaking protocol `version` (5, or 6 for the service's variant). With
// `forward`, the node connection is opened through it; with `auth`, the
// dialer offers methods 0 and 2 and authenticates with copies of the
// credentials. The error is always empty.
std::pair<upstream::Dialer, base::Error> CustomizedSocks5(std::string_view network,
                                                      std::string_view address,
                                                      const upstream::UsernamePassword* auth,
                                                      std::shared_ptr<Forward> forward,
                                                      int version);

// The same with credentials given as user name and password.
std::pair<upstream::Dialer, base::Error> CustomizedSocks5(std::string_view network,
                                                      std::string_view address,
                                                      std::string_view user,
                                                      std::string_view password,
                                                      std::shared_ptr<Forward> forward,
                                                      int version);

// Runs `forward`'s plain Dial as a task of its own and returns the first of its
// result and the end of `ctx`. A connection that the abandoned task opens
// later is closed by the task.
boost::asio::awaitable<upstream::DialResult> dialContext(const upstream::Context& ctx,
                                                      std::shared_ptr<Forward> forward,
                                                      std::string_view network,
                                                      std::string_view address);

}  // namespace vireo::upstream
