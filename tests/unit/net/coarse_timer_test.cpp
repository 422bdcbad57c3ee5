// Tests of CoarseTimer: waits end at their time (never before, at most a grain
// after), in order however they were started or moved, and cancellation of
// any kind ends them as aborted.
#include "net/coarse_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using vireo::net::CoarseTimer;
using vireo::net::kTimerGrain;
using Clock = std::chrono::steady_clock;

namespace {

struct Ended {
  int id;
  boost::system::error_code ec;
  Clock::duration after;
};

// Timers started out of order, one moved later and one moved earlier, one
// cancelled and one destroyed while waiting: each ends once, the due ones in
// the order of their times and never early.
TEST(CoarseTimerTest, WaitsEndInTheOrderOfTheirTimesAndNeverEarly) {
  asio::io_context io;
  const auto start = Clock::now();
  std::vector<Ended> ended;
  std::vector<std::unique_ptr<CoarseTimer>> timers;
  auto wait = [&](int id, Clock::duration after) {
    timers.push_back(std::make_unique<CoarseTimer>(io.get_executor(), after));
    timers.back()->async_wait([&, id](const boost::system::error_code& ec) {
      ended.push_back({id, ec, Clock::now() - start});
    });
    return timers.back().get();
  };
  wait(3, 300ms);
  wait(1, 100ms);
  CoarseTimer* moved = wait(4, 50ms);
  wait(2, 200ms);
  CoarseTimer* earlier = wait(0, 1h);
  CoarseTimer* cancelled = wait(9, 150ms);
  wait(8, 250ms);
  // Moving aborts the pending wait; the new one counts from then.
  moved->expires_after(400ms);
  moved->async_wait([&](const boost::system::error_code& ec) { ended.push_back({4, ec, Clock::now() - start}); });
  earlier->expires_after(20ms);
  earlier->async_wait([&](const boost::system::error_code& ec) { ended.push_back({0, ec, Clock::now() - start}); });
  EXPECT_EQ(cancelled->cancel(), 1u);
  EXPECT_EQ(cancelled->cancel(), 0u);
  timers[6].reset();  // the 250 ms one, destroyed while it waits
  io.run_for(2s);

  std::vector<int> due;
  for (const Ended& e : ended) {
    if (e.ec) continue;
    due.push_back(e.id);
    const auto planned = std::vector<Clock::duration>{20ms, 100ms, 200ms, 300ms, 400ms}[static_cast<std::size_t>(e.id)];
    EXPECT_GE(e.after, planned) << e.id;
    EXPECT_LE(e.after, planned + kTimerGrain + 200ms) << e.id;  // the grain, and room for a loaded machine
  }
  EXPECT_EQ(due, (std::vector<int>{0, 1, 2, 3, 4}));
  // Aborted: the first waits of the two moved, the cancelled one, the destroyed one.
  EXPECT_EQ(ended.size(), 9u);
  for (const Ended& e : ended) {
    if (e.ec) {
      EXPECT_EQ(e.ec, asio::error::operation_aborted) << e.id;
    }
  }
}

// Raced against work, as the time limits are: the loser is cancelled through
// its own slot, whichever it is, and a time already passed ends at once.
TEST(CoarseTimerTest, RacedAgainstWorkTheLoserIsCancelled) {
  asio::io_context io;
  int outcome = -1;
  Clock::duration took{};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The work wins: the limit's wait ends as aborted and holds nothing.
        CoarseTimer quick(ex, 10ms);
        CoarseTimer limit(ex, 10s);
        auto r = co_await (quick.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(r.index(), 0u);
        EXPECT_EQ(limit.cancel(), 0u);
        // The limit wins over work that never ends.
        const auto start = Clock::now();
        CoarseTimer never(ex, CoarseTimer::time_point::max());
        CoarseTimer cut(ex, 60ms);
        auto s = co_await (never.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           cut.async_wait(asio::as_tuple(asio::use_awaitable)));
        took = Clock::now() - start;
        outcome = static_cast<int>(s.index());
        // Passed already: at once.
        CoarseTimer passed(ex, Clock::now() - 1s);
        auto [ec] = co_await passed.async_wait(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_EQ(outcome, 1);
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 1s);
}

}  // namespace
