// Turning the computer off, in place of the system's shutdown privilege and
// call: an interface the program asks, so tests plug in a fake, and the
// computer's own power-off command behind it.
#pragma once

namespace platform {

class ISystemShutdown {
 public:
  virtual ~ISystemShutdown() = default;
  // The right to shut the computer down, acquired for this process.
  virtual bool AcquireShutdownRight() = 0;
  // Asks the system to power off; false when it refused.
  virtual bool ShutdownSystem() = 0;
};

// "systemctl poweroff", started with an argument vector (never a shell). The
// right is the command's own to check (polkit), so acquiring it always works
// here and a refusal shows as a failed shutdown.
class TSystemPowerOff final : public ISystemShutdown {
 public:
  bool AcquireShutdownRight() override { return true; }
  bool ShutdownSystem() override;
};

}  // namespace platform
