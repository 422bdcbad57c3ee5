// Binding a line to a local port, and the first-use request through the port.
#include "control/binding.hpp"

#include "base/md5.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "lines/exit_ip.hpp"
#include "lines/node_choice.hpp"
#include "port/client_access.hpp"
#include "service/cipher.hpp"
#include "service/curl_engine.hpp"
#include "settings.hpp"

namespace vireo::control {

namespace {

// A line's session id: the account's user name and the exit IP, hashed.
std::string SessionIdOf(std::string_view user, std::string_view ip) {
  return base::Md5(std::string(user) + std::string(ip));
}

}  // namespace

lines::Session NewSession(const lines::Account& account, std::string_view sn, std::string_view server,
                          std::string_view country, std::string_view city, std::string_view continents,
                          std::string_view ipTime, std::string_view ip, bool isStatic, std::int64_t staticNodePort,
                          const LineFacts& facts) {
  lines::Session session = lines::kSessionTemplate;
  if (isStatic) {
    session.ForwardIp = server;  // a static line names its own node
    session.ForwardPort = staticNodePort;
  } else {
    session.ForwardIp = lines::NodeFor(account, continents, country);
    session.ForwardPort = account.serverPort;
    session.Continent = continents;
  }
  session.Sn = sn;
  session.Server = server;
  session.Country = country;
  session.City = city;
  session.SessionId = SessionIdOf(account.userName, ip);
  session.IpTime = ipTime;
  session.Deduction = "1";
  session.Ip = ip;
  session.State = facts.state;
  session.Isp = facts.isp;
  session.Static = isStatic;
  session.BoundAt = facts.boundAt;
  if (facts.renew != nullptr && !isStatic) session.Renew = *facts.renew;
  session.Health.p = std::make_shared<lines::LineHealth>();
  return session;
}

std::pair<bool, std::string> PortAutoIp(const port::PortContext& ports, std::int64_t port, std::string_view sn,
                                        std::string_view server, std::string_view country, std::string_view city,
                                        std::string_view continents, std::string_view ipTime, std::string_view ip,
                                        std::int64_t ipType, std::string_view staticServerPort,
                                        const LineFacts& facts) {
  const bool isStatic = ipType != 1;
  std::int64_t staticNodePort = 0;
  if (isStatic) {
    // A static line's node port arrives enciphered.
    const std::string portText = service::MdDecode(staticServerPort, settings::kCipherKey13);
    if (portText.empty()) return {false, SessionIdOf(ports.account.userName, ip)};
    staticNodePort = base::ParseNumber(portText);
  }
  lines::Session session =
      NewSession(ports.account, sn, server, country, city, continents, ipTime, ip, isStatic, staticNodePort, facts);
  std::string sessionId = session.SessionId;
  std::shared_ptr<lines::LineHealth> health = session.Health.p;
  ports.table.Bind(port, std::move(session));
  DeductionTrigger(ports.settings.access, port, std::move(health));
  return {true, sessionId};
}

void DeductionTrigger(const port::ClientAccess& access, std::int64_t port,
                      std::shared_ptr<lines::LineHealth> health) {
  // The port as its clients reach it: at the address it listens on (loopback
  // for a listener on every address), sent from that same address, which the
  // access rules always let in, and with the port's credentials.
  const boost::asio::ip::address at =
      access.listen.is_unspecified() ? boost::asio::ip::address(boost::asio::ip::address_v4::loopback()) : access.listen;
  service::ProxySettings proxy;
  proxy.url = "http://" + base::JoinHostPort(at.to_string(), port);
  proxy.from = at.to_string();
  proxy.user = access.credentials.user;
  proxy.password = access.credentials.password;
  service::BodyCallback done;
  if (health) {
    // The page reports the exit IP the destinations see.
    done = [health = std::move(health)](std::string body, base::Error err) {
      if (err) return;
      if (std::optional<std::string> ip = lines::ExitIpOf(body)) health->SetExitIp(std::move(*ip));
    };
  }
  service::ThroughProxy(std::move(proxy)).GetDetached(settings::kFirstUseUrl, std::move(done));
}

}  // namespace vireo::control
