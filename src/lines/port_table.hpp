// The port-to-line table: which line each local port carries now. The control
// plane changes it; a port only reads it, once per connection.
#pragma once

#include "base/concurrent_map.hpp"
#include "lines/session.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vireo::lines {

class PortTable {
 public:
  // Who else must know of a change: the node connections kept ready for a
  // port's line, and the state file. An empty hook is not called.
  struct Hooks {
    std::function<void(std::int64_t port, const Session& line)> bound;  // the port carries `line` now
    std::function<void(std::int64_t port, const Session& line)> left;   // the port no longer carries `line`
    std::function<void()> changed;                                      // the table changed for good
  };
  // Told when a port's line has died (the dials through it say so), from the
  // thread of that dial; it must return at once.
  using DiedHook = std::function<void(std::int64_t port)>;

  PortTable() = default;
  explicit PortTable(Hooks hooks) : hooks_(std::move(hooks)) {}
  PortTable(const PortTable&) = delete;
  PortTable& operator=(const PortTable&) = delete;

  // Every change below is one step for those who read the table, and tells
  // the hooks under the same lock as it makes the change, so that two
  // changes reach them in the order they were made. The hooks must not use
  // the table.

  // Binds `line` to `port` in place of whatever was there, and takes the same
  // line (by serial) off every other port: a connection never finds a bound
  // port empty, and overlapping binds of one line leave it on one port.
  void Bind(std::int64_t port, Session line);
  // As Bind, for a line read back from the state file: the file holds it
  // already, so `changed` is not called.
  void Restore(std::int64_t port, Session line);
  // Takes `port`'s line off, if it has one.
  std::optional<Session> Release(std::int64_t port);
  // Takes every port's line off: a line bound meanwhile is either among those
  // returned or stays.
  std::vector<std::pair<std::int64_t, Session>> ReleaseAll();

  // The line `port` carries now, a copy. Takes only the map's own lock: a
  // change under way holds it for the store alone.
  std::optional<Session> Load(std::int64_t port) const { return lines_.Load(port); }
  // A copy of every port's line, in no fixed order.
  std::vector<std::pair<std::int64_t, Session>> Entries() const { return lines_.Entries(); }
  std::size_t Size() const { return lines_.Size(); }

  // Who hears of dead lines. Set once, before any port serves.
  void OnLineDied(DiedHook hook) { died_ = std::move(hook); }
  void LineDied(std::int64_t port) const {
    if (died_) died_(port);
  }

 private:
  void Store(std::int64_t port, Session line);
  void Left(std::int64_t port, const Session& line) const;
  void Changed() const;

  Hooks hooks_;
  DiedHook died_;
  std::mutex changeMu_;  // held through each change and its hooks
  base::ConcurrentMap<std::int64_t, Session> lines_;
};

}  // namespace vireo::lines
