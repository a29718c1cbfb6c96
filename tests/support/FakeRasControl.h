// The script of the fake dial-up service (tests/fakeras): a test reaches it
// through the fake library's FakeRasControl export and says what the nine
// entry points answer and which notifications each dial sends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/RasApi.h"

struct TFakeRasControl {
  std::mutex Lock;  // guards everything below against the dial threads
  std::vector<std::string> Entries;
  // Connected entries (name, handle), as the connection table lists them.
  std::vector<std::pair<std::string, platform::HRASCONN>> Active;
  uint32_t EnumConnectionsError = 0;
  uint32_t DialError = 0;  // returned by RasDialA itself
  // The notifications (state, error) of each dial, from a thread of the fake;
  // dial N uses Attempts[N] or the last row. An empty row sends nothing.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> Attempts;
  // What was asked.
  int Dials = 0;
  std::vector<platform::TRasDialParams> DialParams;
  std::vector<platform::HRASCONN> HungUp;
  int NotificationsSent = 0;
};

using TFakeRasControlFunc = TFakeRasControl* (*)();
// Joins the dial threads and resets the script.
using TFakeRasResetFunc = void (*)();
