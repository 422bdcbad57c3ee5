// The port-to-line table: each change and whom it tells.
#include "lines/port_table.hpp"

#include <memory>

namespace vireo::lines {

void PortTable::Store(std::int64_t port, Session line) {
  // Every bound line has its health, which its port's connections share.
  if (!line.Health) line.Health.p = std::make_shared<LineHealth>();
  // The port's ready node connections belong to the line it carried: they go
  // before the new line is found there, and so do those of every port the
  // line leaves, after it left.
  if (hooks_.bound) hooks_.bound(port, line);
  std::vector<std::pair<std::int64_t, Session>> left;
  const std::string sn = line.Sn;
  lines_.StoreAndDeleteOthers(port, std::move(line), [&sn, &left](std::int64_t other, const Session& s) {
    if (s.Sn != sn) return false;
    left.emplace_back(other, s);
    return true;
  });
  for (const auto& [other, s] : left) Left(other, s);
}

void PortTable::Left(std::int64_t port, const Session& line) const {
  if (hooks_.left) hooks_.left(port, line);
}

void PortTable::Changed() const {
  if (hooks_.changed) hooks_.changed();
}

void PortTable::Bind(std::int64_t port, Session line) {
  std::lock_guard lock(changeMu_);
  Store(port, std::move(line));
  Changed();
}

void PortTable::Restore(std::int64_t port, Session line) {
  std::lock_guard lock(changeMu_);
  Store(port, std::move(line));
}

std::optional<Session> PortTable::Release(std::int64_t port) {
  std::lock_guard lock(changeMu_);
  std::optional<Session> released = lines_.LoadAndDelete(port);
  if (released) Left(port, *released);
  Changed();
  return released;
}

std::vector<std::pair<std::int64_t, Session>> PortTable::ReleaseAll() {
  std::lock_guard lock(changeMu_);
  auto released = lines_.TakeAll();
  for (const auto& [port, line] : released) Left(port, line);
  Changed();
  return released;
}

}  // namespace vireo::lines
