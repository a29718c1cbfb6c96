// A fake NetworkManager client for the dial-up tests: a temporary state folder
// for tests/support/fake-nmcli.py, the environment that makes our code run it
// instead of the real client, and readers for what it was asked.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestFiles.h"

namespace testsupport {

class TFakeNmcli {
 public:
  TFakeNmcli() {
    char pattern[] = "/tmp/quarrion-nmcli-XXXXXX";
    dir_ = mkdtemp(pattern);
    setenv("QUARRION_NMCLI", QUARRION_FAKE_NMCLI, 1);
    setenv("FAKE_NMCLI_DIR", dir_.c_str(), 1);
    // Whatever the dial-up code would keep in the user's runtime folder lands
    // here, so a test sees what is left behind.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    hadRuntime_ = runtime != nullptr;
    if (hadRuntime_) runtime_ = runtime;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  ~TFakeNmcli() {
    unsetenv("QUARRION_NMCLI");
    unsetenv("FAKE_NMCLI_DIR");
    if (hadRuntime_)
      setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TFakeNmcli(const TFakeNmcli&) = delete;
  TFakeNmcli& operator=(const TFakeNmcli&) = delete;

  const std::string& Dir() const { return dir_; }
  void Write(const std::string& name, const std::string& json) const {
    std::ofstream(dir_ + "/" + name) << json;
  }
  // A machine on a wired network with an office VPN to dial, as a person
  // running the dial-up tests would have it.
  void WriteWiredAndVpn() const {
    Write("profiles.json", R"([{"name":"Wired","uuid":"u-eth","type":"802-3-ethernet","device":"eth0"},
                               {"name":"Office VPN","uuid":"u-vpn","type":"vpn","device":"eth0"}])");
    Write("active.json", R"({"u-eth":{"state":"activated","default":true}})");
  }
  // Each call's arguments.
  std::vector<std::vector<std::string>> Calls() const { return Read("calls.log"); }
  // Each password file handed over: {octal mode, content}.
  std::vector<std::vector<std::string>> PasswordFiles() const { return Read("passwd.log"); }
  std::string Active() const { return ReadFile(dir_ + "/active.json"); }

 private:
  std::vector<std::vector<std::string>> Read(const std::string& name) const {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(ReadFile(dir_ + "/" + name));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> row;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\x1f');) row.push_back(field);
      rows.push_back(row);
    }
    return rows;
  }

  std::string dir_;
  std::string runtime_;
  bool hadRuntime_ = false;
};

}  // namespace testsupport
