// The capture's table of UDP flows. A flow is a program's socket talking to one destination, (client,
// destination); its first datagram opens it and it lasts while datagrams pass either way. Each flow
// carries the engine's state for it (a Value). The table holds at most `capacity` flows: when it is full,
// a new flow takes the place of the least recently used one, a flow that never got an answer first, as a
// NAT drops its unanswered entries first. A flow ends after `answeredLife` without a datagram either way,
// or `unansweredLife` after its last datagram when nothing ever came back.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/proxy/tun/ip_packet.hpp"

namespace proxy {

struct UdpFlowKey {
  PacketEndpoint client;
  PacketEndpoint destination;

  bool operator==(const UdpFlowKey&) const = default;
};

// Flows wait in two lists, answered and unanswered, each in the order of their last use: a use moves a
// flow to the back, so expiry and eviction only ever look at the fronts, whatever the number of flows.
template <class Value>
class UdpFlowTable {
 public:
  using Clock = std::chrono::steady_clock;

  UdpFlowTable(std::size_t capacity, Clock::duration answeredLife, Clock::duration unansweredLife)
      : capacity_(capacity), answeredLife_(answeredLife), unansweredLife_(unansweredLife) {}

  // The flow's value, now used by a datagram from its client; nothing for a flow the table does not hold.
  Value* use(const UdpFlowKey& key, Clock::time_point now) { return touch(key, now, false); }
  // The same for a datagram back to the client: the flow is answered from now on.
  Value* answer(const UdpFlowKey& key, Clock::time_point now) { return touch(key, now, true); }

  // Adds a flow the table does not hold; with a capacity of 0 nothing is added. When the table was full,
  // returns the value of the flow that made room.
  std::optional<Value> add(const UdpFlowKey& key, Value value, Clock::time_point now) {
    std::optional<Value> evicted;
    if (capacity_ == 0) return evicted;
    if (index_.size() >= capacity_) evicted = evictOne();
    unanswered_.push_back(Entry{key, std::move(value), now, false});
    index_.emplace(key, std::prev(unanswered_.end()));
    return evicted;
  }

  // Removes the least recently used flow, an unanswered one first; nothing when the table is empty.
  std::optional<Value> evictOne() {
    std::list<Entry>& from = unanswered_.empty() ? answered_ : unanswered_;
    if (from.empty()) return std::nullopt;
    return take(from, from.begin());
  }

  // Removes every flow whose life is over, handing its key and value to `expired`.
  template <class Expired>
  void expire(Clock::time_point now, Expired&& expired) {
    for (auto [list, life] : {std::pair{&unanswered_, unansweredLife_}, std::pair{&answered_, answeredLife_}}) {
      while (!list->empty() && now - list->front().lastUse >= life) {
        const UdpFlowKey key = list->front().key;
        expired(key, take(*list, list->begin()));
      }
    }
  }

  // Removes every flow and returns their values.
  std::vector<Value> clear() {
    std::vector<Value> values;
    for (std::list<Entry>* list : {&unanswered_, &answered_}) {
      for (Entry& entry : *list) values.push_back(std::move(entry.value));
      list->clear();
    }
    index_.clear();
    return values;
  }

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    UdpFlowKey key;
    Value value;
    Clock::time_point lastUse;
    bool answered;
  };
  struct KeyHash {
    std::size_t operator()(const UdpFlowKey& key) const { return hashEndpoints(key.client, key.destination); }
  };
  using Position = typename std::list<Entry>::iterator;

  Value* touch(const UdpFlowKey& key, Clock::time_point now, bool answering) {
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    Entry& entry = *found->second;
    std::list<Entry>& from = entry.answered ? answered_ : unanswered_;
    entry.answered = entry.answered || answering;
    entry.lastUse = now;
    std::list<Entry>& to = entry.answered ? answered_ : unanswered_;
    to.splice(to.end(), from, found->second);
    return &entry.value;
  }

  Value take(std::list<Entry>& list, Position at) {
    Value value = std::move(at->value);
    index_.erase(at->key);
    list.erase(at);
    return value;
  }

  std::size_t capacity_;
  Clock::duration answeredLife_;
  Clock::duration unansweredLife_;
  std::list<Entry> unanswered_;
  std::list<Entry> answered_;
  std::unordered_map<UdpFlowKey, Position, KeyHash> index_;
};

}  // namespace proxy
