#include "engine/KeptConnections.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "net/NetWinsock.h"

namespace quarrion {

// Each kept handle counts as a user of the socket interface: the interface
// closes every socket when its last user goes, and between two items of a slot
// there may be no client alive at all.

TKeptConnections::TKeptConnections(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

TKeptConnections::~TKeptConnections() {
  Clear();
}

void TKeptConnections::CloseKept(platform::SOCKET handle) {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  winsock::closesocket(handle);
  ReleaseInterface();
}

void TKeptConnections::ReleaseInterface() {
  std::lock_guard<std::recursive_mutex> lock(WinsockLock());
  DecWinsockUsers();
  if (WinsockUsers() < 1) UnloadWinsock();
}

void TKeptConnections::TakeOlderThan(std::chrono::steady_clock::duration age,
                                     std::vector<platform::SOCKET>& taken) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->Since > age) {
      taken.push_back(it->Handle);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void TKeptConnections::Put(const std::string& key, platform::SOCKET handle) {
  if (handle == platform::INVALID_SOCKET) return;
  IncWinsockUsers();
  platform::SOCKET dropped = platform::INVALID_SOCKET;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.size() >= capacity_) {
      dropped = entries_.front().Handle;
      entries_.pop_front();
    }
    entries_.push_back({key, handle, std::chrono::steady_clock::now()});
  }
  if (dropped != platform::INVALID_SOCKET) CloseKept(dropped);
}

platform::SOCKET TKeptConnections::Take(const std::string& key) {
  std::vector<platform::SOCKET> stale;
  platform::SOCKET found = platform::INVALID_SOCKET;
  {
    std::lock_guard<std::mutex> guard(lock_);
    TakeOlderThan(kMaxIdle, stale);
    while (found == platform::INVALID_SOCKET) {
      const auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                                   [&](const TEntry& entry) { return entry.Key == key; });
      if (it == entries_.rend()) break;
      const platform::SOCKET handle = it->Handle;
      entries_.erase(std::next(it).base());
      // An idle connection has nothing to read: a close or stray bytes mean it
      // is of no use.
      char probe = 0;
      const int n = winsock::recv(handle, &probe, 1, MSG_PEEK);
      if (n == platform::SOCKET_ERROR && winsock::WSAGetLastError() == platform::WSAEWOULDBLOCK)
        found = handle;
      else
        stale.push_back(handle);
    }
  }
  for (platform::SOCKET handle : stale) CloseKept(handle);
  if (found == platform::INVALID_SOCKET) return found;
  // The taker's own socket now holds the interface.
  ReleaseInterface();
  return found;
}

void TKeptConnections::Clear() {
  std::deque<TEntry> entries;
  {
    std::lock_guard<std::mutex> guard(lock_);
    entries.swap(entries_);
  }
  for (const TEntry& entry : entries) CloseKept(entry.Handle);
}

void TKeptConnections::DropIdle(std::chrono::milliseconds age) {
  std::vector<platform::SOCKET> idle;
  {
    std::lock_guard<std::mutex> guard(lock_);
    TakeOlderThan(age, idle);
  }
  for (platform::SOCKET handle : idle) CloseKept(handle);
}

size_t TKeptConnections::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

}  // namespace quarrion
