/*
 * Answers lookups from two maps, one keyed by name and one by dotted address. Both kinds go
 * through Answer, which counts calls and reads the script under the mutex but waits for gates and
 * delays without holding it. Other threads can therefore keep scripting and querying while a
 * lookup hangs. TGate is a one-way latch on a condition variable.
 */
#include "support/ScriptedResolver.h"

#include <arpa/inet.h>

#include <chrono>

namespace testsupport {

void TGate::Open() {
  {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
  }
  cv_.notify_all();
}

bool TGate::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  // The predicate covers spurious wakeups; once open, every later wait returns true at once.
  return cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return open_; });
}

void TScriptedResolver::Set(const std::string& name, TAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  names_[name] = std::move(answer);
}

void TScriptedResolver::SetReverse(const std::string& dottedAddr, TAnswer answer) {
  std::lock_guard<std::mutex> g(lock_);
  reverse_[dottedAddr] = std::move(answer);
}

int TScriptedResolver::Calls(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = calls_.find(key);
  return it == calls_.end() ? 0 : it->second;
}

int TScriptedResolver::Answered(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = answered_.find(key);
  return it == answered_.end() ? 0 : it->second;
}

int TScriptedResolver::Answer(const std::map<std::string, TAnswer>& table, const std::string& key,
                              platform::HOSTENT& entry, in_addr* reverse) {
  TAnswer answer;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Counted even for unknown keys, which return before any answer is counted.
    ++calls_[key];
    auto it = table.find(key);
    if (it == table.end()) return platform::WSAHOST_NOT_FOUND;
    // Copied so the lock can be released before waiting; a Set made meanwhile does not change this
    // answer.
    answer = it->second;
  }
  // The destructor counts the call as answered on every return path after this point, including
  // scripted errors.
  struct Done {
    TScriptedResolver* self;
    const std::string& key;
    ~Done() {
      std::lock_guard<std::mutex> g(self->lock_);
      ++self->answered_[key];
    }
  } done{this, key};
  if (answer.Gate) {
    // The result is ignored: after 10 s the scripted answer is given anyway.
    answer.Gate->Wait(10000);
  } else if (answer.DelayMs > 0) {
    TGate never;
    // A gate nobody opens serves as a plain sleep.
    never.Wait(answer.DelayMs);  // scripted latency
  }
  if (answer.Error != 0) return answer.Error;
  entry.Clear();
  entry.h_name = answer.Name.empty() ? key : answer.Name;
  // In a reverse lookup the asked address comes first, followed by the scripted addresses.
  if (reverse != nullptr) entry.h_addr_list.push_back(*reverse);
  for (const auto& text : answer.Addresses) {
    in_addr a{};
    // Addresses that are not dotted IPv4 are skipped.
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) entry.h_addr_list.push_back(a);
  }
  return 0;
}

int TScriptedResolver::ResolveName(const std::string& name, platform::HOSTENT& entry) {
  return Answer(names_, name, entry, nullptr);
}

int TScriptedResolver::ResolveAddr(in_addr addr, platform::HOSTENT& entry) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, text, sizeof text);
  return Answer(reverse_, text, entry, &addr);
}

}  // namespace testsupport
