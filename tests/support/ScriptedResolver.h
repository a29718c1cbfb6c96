// A name service for tests: answers the socket shim's lookups from a script (names,
// addresses in order, errors, delays, gates that hold an answer back) instead of
// asking real DNS. Install it with platform::SetResolver; TResolverScope does it for
// one test and restores the system resolver afterwards.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinSock.h"

namespace testsupport {

// Holds answers back until opened (or until its deadline passes).
class TGate {
 public:
  void Open();
  // True when opened within the deadline.
  bool Wait(int timeoutMs);

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

class TScriptedResolver final : public platform::IResolver {
 public:
  struct TAnswer {
    int Error = 0;                       // a WinSock lookup error, 0 = found
    std::vector<std::string> Addresses;  // dotted, in the order the entry lists them
    std::string Name;                    // official name ("" = the name asked)
    int DelayMs = 0;                     // answer after this long
    std::shared_ptr<TGate> Gate;         // or once this opens (10 s deadline)
  };

  // Shorthands: found with these addresses (and official name), or failing.
  static TAnswer Found(std::vector<std::string> addresses, std::string name = "") {
    TAnswer a;
    a.Addresses = std::move(addresses);
    a.Name = std::move(name);
    return a;
  }
  static TAnswer Failing(int error) {
    TAnswer a;
    a.Error = error;
    return a;
  }
  static TAnswer Delayed(TAnswer a, int delayMs) {
    a.DelayMs = delayMs;
    return a;
  }
  static TAnswer Held(TAnswer a, std::shared_ptr<TGate> gate) {
    a.Gate = std::move(gate);
    return a;
  }

  // Answer for a host name (by name) or for a dotted address (reverse lookups).
  void Set(const std::string& name, TAnswer answer);
  void SetReverse(const std::string& dottedAddr, TAnswer answer);
  // How often a name (or, for reverse lookups, an address) was asked for, and how
  // many of those calls have returned.
  int Calls(const std::string& key) const;
  int Answered(const std::string& key) const;

  // Unknown names and addresses answer WSAHOST_NOT_FOUND.
  int ResolveName(const std::string& name, platform::HOSTENT& entry) override;
  int ResolveAddr(in_addr addr, platform::HOSTENT& entry) override;

 private:
  int Answer(const std::map<std::string, TAnswer>& table, const std::string& key, platform::HOSTENT& entry,
             in_addr* reverse);
  mutable std::mutex lock_;
  std::map<std::string, TAnswer> names_;
  std::map<std::string, TAnswer> reverse_;
  std::map<std::string, int> calls_;
  std::map<std::string, int> answered_;
};

// Installs a scripted resolver for the scope's life.
class TResolverScope {
 public:
  TResolverScope() : resolver_(std::make_shared<TScriptedResolver>()) { platform::SetResolver(resolver_); }
  ~TResolverScope() { platform::SetResolver(nullptr); }
  TScriptedResolver& operator*() { return *resolver_; }
  TScriptedResolver* operator->() { return resolver_.get(); }

 private:
  std::shared_ptr<TScriptedResolver> resolver_;
};

}  // namespace testsupport
