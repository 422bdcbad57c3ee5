// Component tests of the port listeners: what an accepted socket inherits from
// its listener, and many clients at once served by every worker.
#include "base/traffic.hpp"
#include "port/listeners.hpp"
#include "port/port_harness.hpp"

namespace vireo::port {
namespace {

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// The accepted socket needs no option calls of its own: Linux copies the
// listener's keep-alive, its timers and TCP_NODELAY at accept. Should a
// kernel stop doing so, this fails and the options must be set per socket.
TEST(PortListenerTest, AcceptedSocketInheritsTheListenersOptions) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor listener = OpenPortListener(io, ClientAccess{}.listen, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  tcp::socket client(io);
  client.connect(listener.local_endpoint(), ec);
  ASSERT_FALSE(ec) << ec.message();
  tcp::socket accepted = listener.accept(ec);
  ASSERT_FALSE(ec) << ec.message();

  const int fd = accepted.native_handle();
  struct Case {
    const char* name;
    int level, option, want;
  };
  for (const Case& c : {Case{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1}, Case{"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 30},
                        Case{"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 30}, Case{"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 1}}) {
    EXPECT_EQ(IntOption(fd, c.level, c.option) != 0, c.want != 0) << c.name;
    if (c.want > 1) EXPECT_EQ(IntOption(fd, c.level, c.option), c.want) << c.name;
  }
}

class PortListenerServeTest : public ForwardTest {};

TEST_F(PortListenerServeTest, ManyClientsAtOnceAreAllServedAndCounted) {
  const std::string kGet = "GET http://192.0.2.1/ HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n";
  const int port = ListeningPort();
  const auto& all = base::AllConnections();
  const std::uint64_t openedBefore = all.opened.load();
  const std::uint64_t closedBefore = all.closed.load();
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
  for (auto& c : clients) ASSERT_TRUE(c->Send(kGet));
  // No line on the port: every client gets the refusal, so every one of them
  // was accepted, whichever worker took it.
  for (auto& c : clients) EXPECT_EQ(c->ReadAll(), Reply403("No IP selected for this port"));
  EXPECT_GE(all.opened.load() - openedBefore, static_cast<std::uint64_t>(kClients));
  clients.clear();
  // Each closed connection is counted closed once its last handle is gone.
  const auto deadline = Clock::now() + 10s;
  const auto closedNow = [&] { return all.closed.load() - closedBefore; };
  while (closedNow() < kClients && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(closedNow(), static_cast<std::uint64_t>(kClients));
}

}  // namespace
}  // namespace vireo::port
