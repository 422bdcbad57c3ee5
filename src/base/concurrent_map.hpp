// A map that any thread may use, each operation atomic by itself.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vireo::base {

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

  // Empties the map and returns what it held, in one step: an entry stored
  // meanwhile is either among those returned or stays.
  std::vector<std::pair<Key, Value>> TakeAll() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Key, Value>> all(std::make_move_iterator(map_.begin()), std::make_move_iterator(map_.end()));
    map_.clear();
    return all;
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

}  // namespace vireo::base
