// TKeptConnections: open HTTP connections that finished items left behind, kept
// for the next item to the same server so it need not open one of its own. A
// worker puts its client's connection here as it ends and the next worker takes
// it before its request; a handle is only ever in one place, so no two threads
// touch one connection at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinSock.h"

namespace quarrion {

class TKeptConnections {
 public:
  explicit TKeptConnections(size_t capacity = kDefaultCapacity);
  ~TKeptConnections();
  TKeptConnections(const TKeptConnections&) = delete;
  TKeptConnections& operator=(const TKeptConnections&) = delete;

  // Any thread. Keeps `handle` (an open, unselected connection) under `key`;
  // the longest kept one is closed when the store is full.
  void Put(const std::string& key, platform::SOCKET handle);
  // Any thread. The most recently kept connection under `key` the server has not
  // closed and sent nothing stray on; the caller owns it. INVALID_SOCKET when none.
  // Called while the caller has a socket of its own (its client), which keeps
  // the interface up once the store lets go of the handle.
  platform::SOCKET Take(const std::string& key);
  // Closes every kept connection.
  void Clear();
  // Closes the connections kept longer than `age`.
  void DropIdle(std::chrono::milliseconds age);
  size_t Count() const;

  static constexpr size_t kDefaultCapacity = 32;
  // Servers drop idle connections; one idle longer than this is not offered.
  static constexpr std::chrono::seconds kMaxIdle{30};

 private:
  struct TEntry {
    std::string Key;
    platform::SOCKET Handle;
    std::chrono::steady_clock::time_point Since;
  };
  static void CloseKept(platform::SOCKET handle);
  // Gives back the interface use a kept handle held.
  static void ReleaseInterface();
  // Moves the handles kept longer than `age` into `taken`; lock_ is held.
  void TakeOlderThan(std::chrono::steady_clock::duration age, std::vector<platform::SOCKET>& taken);

  mutable std::mutex lock_;
  std::deque<TEntry> entries_;  // oldest first
  size_t capacity_;
};

}  // namespace quarrion
