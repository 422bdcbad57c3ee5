// Warm node connections: the ready connections of each port, their sizing,
// their dials and their upkeep.
//
// A ready connection stays the socket its dial made, registered with the
// event set of the worker that dialled it, and only that worker's thread
// touches the socket: a client connection on the same worker takes it over
// as it is (no system call), one on another worker has the owner give up the
// descriptor first; closing is posted to the owner. Any thread may check the
// descriptor with a system call of its own, under the port's lock while the
// connection is in the pool.
#include "port/warm_connections.hpp"

#include "base/counters.hpp"
#include "base/immortal.hpp"
#include "net/sockets.hpp"
#include "port/descriptor_budget.hpp"
#include "port/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vireo::port {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = WarmClock;
using std::chrono::seconds;

constexpr int kRateSeconds = 10;                      // the rate is taken over this window
constexpr auto kCheckEvery = seconds(1);              // ready connections are checked this often
constexpr auto kShortestLife = seconds(1);            // a node's idle life never shrinks below this
constexpr auto kGrowBy = seconds(1);                  // a life that was cut grows back by this
constexpr auto kPauseAfterFailure = seconds(1);       // no warm dial for a port whose last one failed
constexpr auto kLongestPause = seconds(60);           // the longest pause of a node that drops ready ones
constexpr int kMaxDialsPerReady = 4;                  // dials under way: at most this times the cap
constexpr auto kTakesStopped = seconds(1);            // no take for this long: the load has stopped
constexpr double kBusyPort = 1.0;                     // new node connections a second: one kept per worker
constexpr auto kUpkeepRound = std::chrono::milliseconds(300);  // the upkeep's round (250 ms), with room

struct Ready {
  std::unique_ptr<tcp::socket> socket;
  asio::any_io_executor owner;  // the worker it is registered with
  int fd = -1;                  // socket->native_handle(), for checks from any thread
  Clock::time_point bornAt;
  Clock::time_point checkedAt;
  // Whether a check has found it open since its sign-in.
  bool SeenAlive() const { return checkedAt != bornAt; }
};

bool SameContext(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

struct PortWarmth;
// The port has needed a node connection: the upkeep looks after it from now
// on. Caller holds its `mu`.
void Activate(PortWarmth& warmth);

// One port's ready connections and what sizes them. Guarded by `mu`.
struct PortWarmth {
  std::mutex mu;
  std::int64_t index = 0;
  bool active = false;             // among the ports the upkeep looks after
  std::optional<NodeLogin> login;  // the line bound now: no line, nothing kept
  std::uint64_t generation = 0;    // changes with the line
  std::deque<Ready> ready;         // oldest first
  int dialing = 0;
  Clock::time_point pausedUntil{};
  // Nonzero while the node drops ready connections at once (before the
  // first check, a second after the sign-in, could see them alive): the
  // pause after such a loss, doubled with each, and dials go one at a time
  // until a connection kept ready carries a request again.
  Clock::duration distrust{};
  // New node connections needed, per second of the last kRateSeconds.
  std::array<std::uint32_t, kRateSeconds> perSecond{};
  std::int64_t newestSecond = 0;
  Clock::time_point firstNeed{};
  Clock::time_point lastNeed{};
  double signInSeconds = 0;  // moving average of the warm dials' time
  WarmSettings settings;     // as the port's latest take was given them
  ProxyWorkers* workers = nullptr;  // those of the port's latest take
  base::Traffic* counters = nullptr;

  void CountNeed(Clock::time_point now) {
    const std::int64_t second = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    Advance(second);
    ++perSecond[static_cast<std::size_t>(second % kRateSeconds)];
    if (firstNeed == Clock::time_point{}) firstNeed = now;
    lastNeed = now;
    if (!active) Activate(*this);
  }

  // Moves the window so that `second` is its newest slot.
  void Advance(std::int64_t second) {
    if (second <= newestSecond) return;
    const std::int64_t gap = std::min<std::int64_t>(second - newestSecond, kRateSeconds);
    for (std::int64_t s = second - gap + 1; s <= second; ++s) perSecond[static_cast<std::size_t>(s % kRateSeconds)] = 0;
    newestSecond = second;
  }

  WarmNeed Need(Clock::time_point now, const WarmSettings& settings) {
    // Quiet a round early, so that nothing is held once the time is up.
    const bool quiet = !login || lastNeed == Clock::time_point{} || now - lastNeed >= settings.quietAfter - kUpkeepRound;
    if (quiet) return {};
    Advance(std::chrono::duration_cast<seconds>(now.time_since_epoch()).count());
    std::uint64_t needs = 0;
    for (const std::uint32_t n : perSecond) needs += n;
    // A port younger than the window has its rate over the time it has lived,
    // but over two seconds at least: one client alone (a port's first-use
    // request, say) is no busy port, and costs one connection kept ready, not
    // one per worker.
    const double window = std::clamp(std::chrono::duration<double>(now - firstNeed).count() + 1.0, 2.0,
                                     static_cast<double>(kRateSeconds));
    return SizeWarm(static_cast<double>(needs) / window, signInSeconds, false, settings.max,
                    static_cast<int>(workers->Size()));
  }

  // Takes every ready connection out of the pool. Caller holds `mu`.
  std::deque<Ready> TakeAllReady() {
    std::deque<Ready> all;
    all.swap(ready);
    counters->warmReady.fetch_sub(static_cast<std::int64_t>(all.size()), std::memory_order_relaxed);
    return all;
  }

  // Dials to start now; counted as under way. A take or a miss aims at the
  // whole need, dials under way included; the upkeep only keeps the ready
  // part, so that nothing piles up once the takes stop.
  int DialsToStart(Clock::time_point now, const WarmSettings& settings, bool forTake) {
    if (!login || now < pausedUntil) return 0;
    const WarmNeed need = Need(now, settings);
    const int have = static_cast<int>(ready.size()) + dialing;
    int want = forTake ? need.total : need.ready;
    // While the node is not trusted to keep them, the upkeep keeps one on
    // trial; a take starts none, as the one it took may turn out closed too.
    if (distrust > Clock::duration::zero()) want = forTake ? 0 : std::min(want, 1);
    const int start = std::max(0, want - have);
    dialing += start;
    return start;
  }

  // A ready connection was found closed by the node before any check had
  // seen it alive: no more are dialled ahead for a while, a longer one each
  // time (losses found during a pause are the same news), and the others
  // kept ready go too (returned, to be closed). Caller holds `mu`.
  std::deque<Ready> DroppedYoung(Clock::time_point now) {
    if (now >= pausedUntil || distrust == Clock::duration::zero()) {
      distrust = distrust == Clock::duration::zero() ? Clock::duration(kPauseAfterFailure)
                                                     : std::min<Clock::duration>(distrust * 2, kLongestPause);
      pausedUntil = std::max(pausedUntil, now + distrust);
    }
    return TakeAllReady();
  }
};

std::atomic<std::int64_t> warmDescriptors{0};

// Descriptors held by ready connections and by the dials under way for them.
std::int64_t WarmDescriptors() { return warmDescriptors.load(std::memory_order_relaxed); }
// Closes the ready connections of every port; how many.
std::int64_t DropAllWarm();
// The descriptor reserve counts them, and gives them up first.
constexpr SpareHolder kWarmSpares{&WarmDescriptors, &DropAllWarm};

class WarmTable {
 public:
  WarmTable() { RegisterSpareHolder(&kWarmSpares); }

  PortWarmth& Of(std::int64_t index) {
    std::lock_guard lock(mu_);
    std::unique_ptr<PortWarmth>& slot = ports_[index];
    if (!slot) {
      slot = std::make_unique<PortWarmth>();
      slot->index = index;
      slot->counters = &base::PortTraffic(index);
    }
    return *slot;
  }

  // The port's pool, if it has one.
  PortWarmth* Find(std::int64_t index) {
    std::lock_guard lock(mu_);
    auto it = ports_.find(index);
    return it == ports_.end() ? nullptr : it->second.get();
  }

  // The ports that need the upkeep: those that have needed a node connection
  // and still hold ready ones, dials under way, or a need within the quiet
  // time. Each port joins (and leaves) under its own lock.
  void Join(PortWarmth* warmth) {
    std::lock_guard lock(activeMu_);
    active_.push_back(warmth);
  }
  void Leave(PortWarmth* warmth) {
    std::lock_guard lock(activeMu_);
    std::erase(active_, warmth);
  }
  std::vector<PortWarmth*> Active() {
    std::lock_guard lock(activeMu_);
    return active_;
  }

  // Entries are never removed: the addresses stay valid for dials under way.
  std::vector<std::pair<std::int64_t, PortWarmth*>> All() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::int64_t, PortWarmth*>> out;
    out.reserve(ports_.size());
    for (auto& [index, warmth] : ports_) out.emplace_back(index, warmth.get());
    return out;
  }

  // The idle life of ready connections to `node`, `life` unless the node
  // has been seen to close them sooner.
  Clock::duration LifeOf(const std::string& node, Clock::duration life) {
    std::lock_guard lock(mu_);
    auto it = lives_.find(node);
    return it == lives_.end() ? life : it->second;
  }
  // A ready connection to `node` was found closed at `age`: later ones are
  // closed by us before that age.
  void ClosedByNode(const std::string& node, Clock::duration age, Clock::duration life) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = lives_.try_emplace(node, life);
    it->second = std::min(it->second, std::max<Clock::duration>(kShortestLife, age * 3 / 4));
  }
  // A ready connection to `node` lived its whole life: a life that was cut
  // grows back towards `life`.
  void OutlivedLife(const std::string& node, Clock::duration life) {
    std::lock_guard lock(mu_);
    auto it = lives_.find(node);
    if (it == lives_.end()) return;
    it->second += kGrowBy;
    if (it->second >= life) lives_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::int64_t, std::unique_ptr<PortWarmth>> ports_;
  std::unordered_map<std::string, Clock::duration> lives_;
  std::mutex activeMu_;  // after a port's own lock, never before
  std::vector<PortWarmth*> active_;
};

WarmTable& Table() {
  // Dials may still end while the process exits.
  static base::Immortal<WarmTable> table;
  return *table;
}

void Activate(PortWarmth& warmth) {
  warmth.active = true;
  Table().Join(&warmth);
}

void Count(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

// Closed on the thread of the worker it is registered with. A ready
// connection carries nothing either way until its request, so it is reset:
// no TIME_WAIT of it stays on this side.
void CloseReady(Ready& r) {
  warmDescriptors.fetch_sub(1, std::memory_order_relaxed);
  asio::post(r.owner, [socket = std::move(r.socket)]() mutable {
    if (socket) net::CloseWithReset(*socket);
  });
}

// Closes connections taken out of a port's pool unused.
template <class Batch>
void CloseExpired(PortWarmth& warmth, Batch& batch) {
  Count(warmth.counters->warmExpired, batch.size());
  for (Ready& r : batch) CloseReady(r);
}

// A ready connection is still ready when nothing waits to be read on it: a
// byte, an end of stream and an error all mean the node is done with it.
bool StillReady(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<void> WarmDial(PortWarmth* warmth, NodeLogin login, std::uint64_t generation) {
  const auto self = co_await asio::this_coro::executor;
  auto dialer = NodeDialer(login);
  const auto started = Clock::now();
  upstream::DialResult dialed = co_await dialer.SignIn();
  const auto now = Clock::now();
  Ready r{nullptr, self, -1, now, now};
  if (!dialed.err) {
    r.fd = dialed.conn.native_handle();
    r.socket = std::make_unique<tcp::socket>(std::move(dialed.conn));
  }
  const bool room = MayHoldSpare();
  bool kept = false;
  {
    std::lock_guard lock(warmth->mu);
    --warmth->dialing;
    if (r.fd < 0) {
      warmth->pausedUntil = std::max(warmth->pausedUntil, now + kPauseAfterFailure);
    } else {
      const double took = std::chrono::duration<double>(now - started).count();
      warmth->signInSeconds = warmth->signInSeconds == 0 ? took : 0.8 * warmth->signInSeconds + 0.2 * took;
      kept = room && warmth->generation == generation && warmth->login == login;
      if (kept) {
        warmth->ready.push_back(std::move(r));
        warmth->counters->warmReady.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  if (kept) co_return;
  if (r.socket) net::CloseWithReset(*r.socket);  // on its own worker: this one
  warmDescriptors.fetch_sub(1, std::memory_order_relaxed);
}

void StartDials(PortWarmth& warmth, int count, const NodeLogin& login, std::uint64_t generation,
                const asio::any_io_executor& ex) {
  if (count <= 0) return;
  warmDescriptors.fetch_add(count, std::memory_order_relaxed);
  Count(warmth.counters->warmDialled, static_cast<std::uint64_t>(count));
  // Posted, so that a client that is dialling too has its own dial under way first.
  asio::post(ex, [&warmth, count, login, generation, ex] {
    for (int i = 0; i < count; ++i) asio::co_spawn(ex, WarmDial(&warmth, login, generation), asio::detached);
  });
}

// Starts the dials a port lacks, on the worker that keeps it topped up.
void TopUp(std::int64_t index, PortWarmth& warmth, ProxyWorkers& workers) {
  auto ex = workers.At(static_cast<std::size_t>(index) % workers.Size()).get_executor();
  asio::post(ex, [&warmth, ex] {
    int count = 0;
    NodeLogin login;
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(warmth.mu);
      if (!MayHoldSpare()) return;
      count = warmth.DialsToStart(Clock::now(), warmth.settings, false);
      if (count == 0) return;
      login = *warmth.login;
      generation = warmth.generation;
    }
    StartDials(warmth, count, login, generation, ex);
  });
}

}  // namespace

WarmNeed SizeWarm(double perSecond, double signInSeconds, bool quiet, int max, int workers) {
  if (quiet || max <= 0) return {};
  // By Little's law, dials under way to keep up with the takes: rate x time.
  const double busy = std::max(0.0, perSecond) * std::max(0.0, signInSeconds);
  const int underWay = static_cast<int>(std::min<double>(std::round(busy), kMaxDialsPerReady * max));
  // A busy port keeps one ready on each worker, since each taken one is
  // replaced on the worker that took it: clients mostly find one of their own
  // worker's, which needs no hand-over between threads.
  const int floor = perSecond >= kBusyPort ? std::max(1, workers) : 1;
  const int ready = std::clamp(std::max(underWay, floor), 1, max);
  return {ready, ready + underWay};
}

void WarmLineChanged(std::int64_t index, const NodeLogin* login) {
  PortWarmth* warmth = login != nullptr ? &Table().Of(index) : Table().Find(index);
  if (warmth == nullptr) return;
  std::deque<Ready> closing;
  {
    std::lock_guard lock(warmth->mu);
    ++warmth->generation;
    warmth->distrust = Clock::duration::zero();  // a new line: its node gets a fresh start
    if (login != nullptr) {
      warmth->login = *login;
    } else {
      warmth->login.reset();
    }
    closing = warmth->TakeAllReady();
  }
  CloseExpired(*warmth, closing);
}

void WarmLineLeft(std::int64_t index, const NodeLogin& gone) {
  PortWarmth* warmth = Table().Find(index);
  if (warmth == nullptr) return;
  std::deque<Ready> closing;
  {
    std::lock_guard lock(warmth->mu);
    if (warmth->login != gone) return;
    ++warmth->generation;
    warmth->login.reset();
    closing = warmth->TakeAllReady();
  }
  CloseExpired(*warmth, closing);
}

WarmTaken TakeWarm(std::int64_t index, const NodeLogin& login, const asio::any_io_executor& ex,
                   const PortContext& context) {
  const WarmSettings& settings = context.settings.warm;
  PortWarmth* warmth = Table().Find(index);
  if (warmth == nullptr || settings.max <= 0) return {};
  const auto now = Clock::now();
  WarmTaken taken;
  int dials = 0;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(warmth->mu);
    if (warmth->login != login) return {};
    warmth->settings = settings;
    warmth->workers = &context.workers;
    warmth->CountNeed(now);
    // The oldest on this worker first: it is taken over without a system
    // call (one of another worker's costs two hops between the threads). It
    // is not checked again here: the upkeep checks each every second, and one
    // that the node closed since then is found out by its request and
    // replaced unseen.
    if (!warmth->ready.empty()) {
      auto it = std::find_if(warmth->ready.begin(), warmth->ready.end(),
                             [&](const Ready& r) { return SameContext(r.owner, ex); });
      if (it == warmth->ready.end()) it = warmth->ready.begin();
      Ready r = std::move(*it);
      warmth->ready.erase(it);
      warmth->counters->warmReady.fetch_sub(1, std::memory_order_relaxed);
      taken = WarmTaken{std::move(r.socket), std::move(r.owner), r.bornAt, r.SeenAlive(),
                        warmth->distrust > Clock::duration::zero()};
    }
    if (MayHoldSpare()) dials = warmth->DialsToStart(now, settings, true);
    generation = warmth->generation;
  }
  if (taken.socket) {
    Count(warmth->counters->warmTaken);
    warmDescriptors.fetch_sub(1, std::memory_order_relaxed);
  }
  StartDials(*warmth, dials, login, generation, ex);
  return taken;
}

namespace {

struct GivenUp {
  int fd = -1;
  bool v6 = false;
};

// On the owner's thread: gives the descriptor up, and tells its family.
asio::awaitable<GivenUp> GiveUp(std::unique_ptr<tcp::socket> socket) {
  boost::system::error_code ec;
  const bool v6 = net::ProtocolOf(*socket) == tcp::v6();
  const int fd = socket->release(ec);
  co_return GivenUp{ec ? -1 : fd, v6};
}

}  // namespace

asio::awaitable<tcp::socket> TakeOver(WarmTaken taken, asio::any_io_executor ex) {
  if (SameContext(taken.owner, ex)) co_return std::move(*taken.socket);
  const GivenUp given = co_await asio::co_spawn(taken.owner, GiveUp(std::move(taken.socket)), asio::use_awaitable);
  if (given.fd < 0) co_return tcp::socket(ex);
  boost::system::error_code ec;
  co_return net::AdoptNonBlocking(ex, given.v6 ? tcp::v6() : tcp::v4(), given.fd, ec);  // empty when it fails
}

namespace {

std::int64_t DropAllWarm() {
  std::int64_t dropped = 0;
  for (auto& [index, warmth] : Table().All()) {
    std::deque<Ready> closing;
    {
      std::lock_guard lock(warmth->mu);
      closing = warmth->TakeAllReady();
    }
    CloseExpired(*warmth, closing);
    dropped += static_cast<std::int64_t>(closing.size());
  }
  return dropped;
}

}  // namespace

void WarmFoundDead(std::int64_t index, const std::string& node, Clock::duration age, bool seenAlive,
                   const WarmSettings& settings) {
  Table().ClosedByNode(node, age, settings.life);
  PortWarmth* warmth = Table().Find(index);
  if (warmth == nullptr) return;
  Count(warmth->counters->warmDead);
  if (seenAlive) return;
  std::deque<Ready> dropped;
  {
    std::lock_guard lock(warmth->mu);
    dropped = warmth->DroppedYoung(Clock::now());
  }
  CloseExpired(*warmth, dropped);
}

void WarmCarried(std::int64_t index) {
  PortWarmth* warmth = Table().Find(index);
  if (warmth == nullptr) return;
  std::lock_guard lock(warmth->mu);
  warmth->distrust = Clock::duration::zero();
}

bool WarmUpkeep(Clock::time_point now) {
  // Only the ports that have needed node connections lately: an idle port
  // costs the upkeep nothing.
  for (PortWarmth* warmth : Table().Active()) {
    std::vector<Ready> expired;
    std::vector<Ready> dead;
    std::deque<Ready> dropped;
    std::string node;
    Clock::duration fullLife{};
    bool short_ = false;
    ProxyWorkers* workers = nullptr;
    {
      std::lock_guard lock(warmth->mu);
      const WarmSettings& settings = warmth->settings;
      fullLife = settings.life;
      workers = warmth->workers;
      node = warmth->login ? warmth->login->node : std::string();
      const WarmNeed need = warmth->Need(now, settings);
      // Nothing held, nothing under way, nothing needed: the port leaves the
      // upkeep until it needs a node connection again.
      if (warmth->ready.empty() && warmth->dialing == 0 && need.ready == 0) {
        warmth->active = false;
        Table().Leave(warmth);
        continue;
      }
      const Clock::duration life = node.empty() ? settings.life : Table().LifeOf(node, settings.life);
      // The oldest go first: past their life, or beyond what the port needs:
      // while takes go on, what they and the dials under way need; a second
      // after they stopped, only the part kept ready.
      const int keep = now - warmth->lastNeed < kTakesStopped ? need.total : need.ready;
      // One that goes before any check has seen it alive is looked at: if
      // the node closed it already, it was dropped at once.
      bool young = false;
      while (!warmth->ready.empty() &&
             (now - warmth->ready.front().bornAt >= life || static_cast<int>(warmth->ready.size()) > keep)) {
        Ready& oldest = warmth->ready.front();
        const bool droppedUnseen = !oldest.SeenAlive() && !StillReady(oldest.fd);
        young = young || droppedUnseen;
        (droppedUnseen ? dead : expired).push_back(std::move(oldest));
        warmth->ready.pop_front();
      }
      for (auto it = warmth->ready.begin(); it != warmth->ready.end();) {
        if (now - it->checkedAt < kCheckEvery) {
          ++it;
          continue;
        }
        const bool first = !it->SeenAlive();
        it->checkedAt = now;
        if (StillReady(it->fd)) {
          ++it;
          continue;
        }
        young = young || first;
        dead.push_back(std::move(*it));
        it = warmth->ready.erase(it);
      }
      warmth->counters->warmReady.fetch_sub(expired.size() + dead.size(), std::memory_order_relaxed);
      if (young) dropped = warmth->DroppedYoung(now);
      short_ = warmth->login && static_cast<int>(warmth->ready.size()) + warmth->dialing < need.ready &&
               now >= warmth->pausedUntil;
    }
    for (const Ready& r : expired) {
      if (!node.empty() && now - r.bornAt >= Table().LifeOf(node, fullLife)) Table().OutlivedLife(node, fullLife);
    }
    CloseExpired(*warmth, expired);
    CloseExpired(*warmth, dropped);
    for (Ready& r : dead) {
      if (!node.empty()) Table().ClosedByNode(node, now - r.bornAt, fullLife);
      CloseReady(r);
    }
    Count(warmth->counters->warmDead, dead.size());
    if (short_) TopUp(warmth->index, *warmth, *workers);
  }
  return !Table().Active().empty();
}

}  // namespace vireo::port
