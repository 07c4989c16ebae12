#include "connection_slots.h"

#include <sys/socket.h>
#include <cstring>
#include <utility>

namespace NorvaneDaemon {
namespace {

// Whether a whole request line waits to be read on `socket`. Request lines are short; one longer
// than the look counts as not there yet.
bool lineWaiting(int socket) {
  char bytes[4096];
  ssize_t n = ::recv(socket, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::memchr(bytes, '\n', static_cast<std::size_t>(n)) != nullptr;
}

}  // namespace

ConnectionSlots::Slot::~Slot() {
  if (slots_) slots_->release(key_);
}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), key_(other.key_) {}

void ConnectionSlots::Slot::established() {
  if (slots_) slots_->establish(key_);
}

ConnectionSlots::ConnectionSlots(std::size_t capacity, std::function<void(int socket)> refuse)
    : capacity_(capacity), refuse_(std::move(refuse)) {}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(int socket) {
  std::lock_guard lock(mutex_);
  if (held_.size() >= capacity_ && !evictLocked()) return std::nullopt;
  std::uint64_t key = nextKey_++;
  held_.emplace(key, Held{socket, false});
  return Slot(this, key);
}

bool ConnectionSlots::evictLocked() {
  // Keys grow with arrival: the first waiting one found has waited longest.
  for (auto held = held_.begin(); held != held_.end(); ++held) {
    if (held->second.established || lineWaiting(held->second.socket)) continue;
    refuse_(held->second.socket);
    // The descriptor stays open, and so valid, until its owner has given the slot up.
    ::shutdown(held->second.socket, SHUT_RDWR);
    held_.erase(held);
    ++evicted_;
    return true;
  }
  return false;
}

void ConnectionSlots::release(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  held_.erase(key);
}

void ConnectionSlots::establish(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  auto held = held_.find(key);
  if (held != held_.end()) held->second.established = true;
}

std::uint64_t ConnectionSlots::evicted() const {
  std::lock_guard lock(mutex_);
  return evicted_;
}

}  // namespace NorvaneDaemon
