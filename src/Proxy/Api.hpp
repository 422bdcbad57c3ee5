// The control API's handlers, the port session table, the choice of upstream
// node and the first-use request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vireo::Proxy {

// One bound line. Readers always work on their own copy.
struct Session {
  std::string Sn;           // the line's serial; one line lives on at most one port
  std::string Server;
  std::string Country;      // letter case as the service sent it
  std::string City;
  std::string SessionId;    // Md5(user name + exit IP), lower-case hex
  std::string IpTime;       // line life in seconds: "7200" or "86400"
  std::string ForwardIp;    // upstream node host
  std::int64_t ForwardPort = 0;
  std::string Deduction;
  std::string Ip;           // exit IP exactly as the service sent it
  std::string MacAdd;
  std::int64_t MacTime = 0;
  std::string Extend;
  std::int64_t ClientType = 0;
  std::int64_t UseType = 0;
  // Shown in the port listing only; none of these reaches the node.
  std::string State;         // as the service sent them
  std::string Isp;
  bool Static = false;       // a static line (its IpTime reads as a one-day line)
  std::int64_t BoundAt = 0;  // Unix second at which the line was bound to the port

  bool operator==(const Session&) const = default;
};

// The fields every bound line shares; `PortAutoIp` starts from a copy.
inline const Session kSessionTemplate = [] {
  Session s;
  s.MacAdd = "";
  s.MacTime = 0;
  s.Extend = "api_";
  s.ClientType = 2;
  s.UseType = 0;
  return s;
}();

// A map that any thread may use. Each operation is atomic by itself; none
// spans several calls. Values go in and come out by copy.
template <class Key, class Value>
class ConcurrentMap {
 public:
  std::optional<Value> Load(const Key& key) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  // Inserts or replaces in one step: there is no moment with no entry.
  void Store(const Key& key, Value value) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }

  // True when there was an entry.
  bool Delete(const Key& key) {
    std::lock_guard lock(mu_);
    return map_.erase(key) > 0;
  }

  std::optional<Value> LoadAndDelete(const Key& key) {
    std::lock_guard lock(mu_);
    auto node = map_.extract(key);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }

  // Deletes every entry for which pred(key, value) holds; returns how many.
  // `pred` runs under the map's lock and must not use this map.
  template <class Pred>
  std::size_t DeleteIf(Pred pred) {
    std::lock_guard lock(mu_);
    return std::erase_if(map_, [&](const auto& entry) { return pred(entry.first, entry.second); });
  }

  // Stores `value` under `key` and, in the same step, deletes every other
  // entry for which pred(key, value) holds. `pred` runs under the map's lock
  // and must not use this map.
  template <class Pred>
  void StoreAndDeleteOthers(const Key& key, Value value, Pred pred) {
    std::lock_guard lock(mu_);
    std::erase_if(map_, [&](const auto& entry) { return entry.first != key && pred(entry.first, entry.second); });
    map_.insert_or_assign(key, std::move(value));
  }

  void Clear() {
    std::lock_guard lock(mu_);
    map_.clear();
  }

  // A copy of all entries, in no fixed order, for a walk that may use the map.
  std::vector<std::pair<Key, Value>> Entries() const {
    std::lock_guard lock(mu_);
    return {map_.begin(), map_.end()};
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return map_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Key, Value> map_;
};

// Local port -> the line bound to it.
inline ConcurrentMap<std::int64_t, Session> SessionPortMap;
// "<user>-<ip_time>" -> Unix second until which a zero balance is remembered.
inline ConcurrentMap<std::string, std::int64_t> UserBalanceCache;

// What the port listing shows of a line beyond what it is dialled with.
struct LineFacts {
  std::string_view state;
  std::string_view isp;
  std::int64_t boundAt = 0;  // Unix second of the bind
};

// Binds a line to local `port`: chooses its upstream node, stores its session
// under the port (replacing whatever was there), removes the same line from
// every other port, and starts the first-use request through the port.
// `ipType` 1 is an ordinary line, node chosen from `continents` and `country`;
// any other is a static line, dialled at `server` on the port that
// `staticServerPort` (enciphered) holds. Returns (false, id) and changes
// nothing when that port deciphers to empty text, else (true, id); id is the
// session id.
std::pair<bool, std::string> PortAutoIp(std::int64_t port, std::string_view sn, std::string_view server,
                                        std::string_view country, std::string_view city,
                                        std::string_view continents, std::string_view ipTime,
                                        std::string_view User, std::string_view ip, std::int64_t ipType,
                                        std::string_view staticServerPort, const LineFacts& facts = {});

// Starts one GET of the first-use page through the local port and returns at
// once. The answer and any failure are dropped.
void DeductionTrigger(std::int64_t port);

// ---------------------------------------------------------------------------
// Control handlers. Each gives the whole plain-text body of a 200 answer.
// GetIp and Static are coroutines on the control API's I/O thread: their
// service calls (up to 30 s each) suspend them, and no other request waits
// for them. They log nothing themselves; each port listener they start logs
// its start.
// ---------------------------------------------------------------------------

class QueryParams;

// Where the handlers reach the service, and their clock.
struct ApiEnv {
  std::string accountApi;              // scheme and host of the account API
  std::string resourceApi;             // scheme and host of the resource API
  std::function<std::int64_t()> now;   // Unix time in whole seconds
};

// The service's own hosts over HTTPS and the system clock.
const ApiEnv& DefaultApiEnv();

// GET /api/get_ip: checks the balance, asks for lines and binds each usable
// one to the next local port this process can serve, from "port" up. Answers
// one "IntIp:port\r\n" per bound port, or a fixed failure text.
boost::asio::awaitable<std::string> GetIp(const QueryParams& query);
// GET /api/static: binds the account's static lines the same way.
boost::asio::awaitable<std::string> Static(const QueryParams& query);
// GET /api/port_free: releases one port's line, or every port's when "port"
// reads as 0. Listeners stay. Always "Success". Never waits.
std::string PortFree(const QueryParams& query);

// The same handlers against another service and clock (tests). `query` and
// `env` must outlive the coroutine.
boost::asio::awaitable<std::string> GetIpWith(const QueryParams& query, const ApiEnv& env);
boost::asio::awaitable<std::string> StaticWith(const QueryParams& query, const ApiEnv& env);

}  // namespace vireo::Proxy
