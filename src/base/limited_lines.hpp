// Log lines of events that can come in floods (refusals, accept failures),
// told without flooding the log.
#pragma once

#include "base/logger.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vireo::base {

using LimitClock = std::chrono::steady_clock;

// A table the sweeper visits.
class SweptLines {
 public:
  virtual ~SweptLines() = default;
  // Tells what is due at `now` and forgets the keys that have gone quiet;
  // true while keys remain to be looked at again.
  virtual bool Sweep(LimitClock::time_point now) = 0;
  // Tells at once whatever events are still untold.
  virtual void TellLeftOut(LimitClock::time_point now) = 0;
};

// The sweeper: a thread of the process's own that visits the tables that ask
// for it once a second while they hold keys, and sleeps while none does.
void SweepSoon(SweptLines& table);
void StopSweeping(SweptLines& table);
// Tells every untold event of the swept tables now: for a stop.
void TellLeftOutNow();

// Events of one key (a port and a kind of event, say) are told at most once an
// interval:
//   - the first event after a quiet interval is told at once, alone;
//   - those after it within the interval are counted into the key's tally and
//     told together, in one line with their count, once the interval is over:
//     by the next event of the key, or by the sweeper.
// So a flood costs a line an interval per key, and no event goes uncounted.
//
// Tally is what one line tells of the events it covers: default-constructible,
// filled by the caller's `count` for each event, and read by
// `std::string Line(std::uint64_t events) const`, the message of a line that
// covers `events` events (1: an event told alone). Each line starts a new tally.
template <class Tally>
class LimitedLines final : public SweptLines {
 public:
  using Sink = std::function<void(const std::string& message)>;
  struct Key {
    std::int64_t port = 0;
    std::string kind;
    auto operator<=>(const Key&) const = default;
  };

  // The lines go to `sink`, and the table is swept by hand (Sweep). With no
  // sink they go to the process's log, and the sweeper sweeps the table.
  explicit LimitedLines(Sink sink = {}, LimitClock::duration interval = std::chrono::seconds(1))
      : sink_(std::move(sink)), interval_(interval) {}
  ~LimitedLines() override {
    if (!sink_) StopSweeping(*this);
  }
  LimitedLines(const LimitedLines&) = delete;
  LimitedLines& operator=(const LimitedLines&) = delete;

  // Counts one event of `key` into its tally with `count(Tally&)`, and tells
  // it now or later.
  template <class Count>
  void Note(const Key& key, Count&& count, LimitClock::time_point now = LimitClock::now()) {
    bool askSweep = false;
    {
      std::lock_guard lock(mu_);
      auto [at, added] = entries_.try_emplace(key);
      Entry& e = at->second;
      std::forward<Count>(count)(e.tally);
      ++e.events;
      if (added || now - e.toldAt >= interval_) Tell(e, now);
      // Every key is looked at again: to tell what this line left out, or to
      // forget it once it has gone quiet.
      askSweep = !sweepAsked_ && !sink_;
      sweepAsked_ = true;
    }
    if (askSweep) SweepSoon(*this);
  }

  bool Sweep(LimitClock::time_point now) override {
    std::lock_guard lock(mu_);
    for (auto at = entries_.begin(); at != entries_.end();) {
      Entry& e = at->second;
      if (now - e.toldAt < interval_) {
        ++at;
      } else if (e.events > 0) {
        Tell(e, now);
        ++at;
      } else {
        at = entries_.erase(at);
      }
    }
    sweepAsked_ = !entries_.empty();
    return sweepAsked_;
  }

  void TellLeftOut(LimitClock::time_point now) override {
    std::lock_guard lock(mu_);
    for (auto& [key, e] : entries_) {
      if (e.events > 0) Tell(e, now);
    }
  }

  // Keys held now.
  std::size_t Keys() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    Tally tally;
    std::uint64_t events = 0;  // counted and not yet told
    LimitClock::time_point toldAt{};
  };

  void Tell(Entry& e, LimitClock::time_point now) {
    const std::string message = e.tally.Line(e.events);
    if (sink_) {
      sink_(message);
    } else {
      Logger().Info(message);
    }
    e.tally = Tally{};
    e.events = 0;
    e.toldAt = now;
  }
  const Sink sink_;
  const LimitClock::duration interval_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  bool sweepAsked_ = false;
};

// What makes two events told by a text the same: such a text is a fixed text,
// then, after a colon, the particulars (an error, an excerpt of what a client
// sent). The fixed part up to that colon is the kind; a text without a colon
// is a kind of its own.
inline std::string_view KindOfText(std::string_view text) { return text.substr(0, text.find(':')); }

// A tally of events that are all told by the text of the last one: "<text>"
// alone, "<text> (<n> <what> since the last line)" for several.
struct LastText {
  std::string text;
  std::string what;  // what is counted, in the plural
  std::string Line(std::uint64_t events) const;
};

}  // namespace vireo::base
