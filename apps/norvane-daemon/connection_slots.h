// ConnectionSlots: the daemon's bounded number of connections, and which connection gives its
// slot up when they are all taken. A connection is "waiting" from its start until its request
// line has come, and "established" after: it is then answered at once, or refused and closed at
// once when its token is wrong, so it holds its slot only while a client with the token is
// served. Anyone on the machine can open connections without a token, so waiting connections
// must never keep an established client out: when every slot is taken, the connection that has
// waited longest is told {"error": "too many connections"} and shut down to make room (its thread
// then sees the end of the stream and ends). A waiting connection whose request line has already
// arrived, unread yet, is passed over: it is about to be served. Only when every slot is held by an
// established client, or one about to be, is a new connection refused.
//
// Thread-safe: slots are taken by the accepting thread and given up by the connections' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace NorvaneDaemon {

class ConnectionSlots {
 public:
  // One connection's slot, given up when the object goes. A default one belongs to no slots.
  class Slot {
   public:
    Slot() = default;
    ~Slot();
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;

    // Its client's request line has come: no longer to be shut down.
    void established();

   private:
    friend class ConnectionSlots;
    Slot(ConnectionSlots* slots, std::uint64_t key) : slots_(slots), key_(key) {}
    ConnectionSlots* slots_ = nullptr;
    std::uint64_t key_ = 0;
  };

  // `refuse` writes the refusal to a socket about to be shut down.
  // REQUIRES: capacity > 0.
  ConnectionSlots(std::size_t capacity, std::function<void(int socket)> refuse);

  // A slot for the connection on `socket`, making room as above; nothing when there is none.
  // REQUIRES: the socket stays open until its Slot goes.
  std::optional<Slot> take(int socket);

  // How many connections were shut down to make room.
  std::uint64_t evicted() const;

 private:
  struct Held {
    int socket;
    bool established;
  };

  void release(std::uint64_t key);
  void establish(std::uint64_t key);
  // Shuts the longest-waiting connection down; false when none may be.
  bool evictLocked();

  const std::size_t capacity_;
  const std::function<void(int)> refuse_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Held> held_;  // by key, in order of arrival; guarded by mutex_
  std::uint64_t nextKey_ = 0;           // guarded by mutex_
  std::uint64_t evicted_ = 0;           // guarded by mutex_
};

}  // namespace NorvaneDaemon
