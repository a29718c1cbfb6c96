// The one base of every exception the program raises on purpose: a message
// meant for the user. It is the platform layer's class, so a caller can catch
// stream, store, socket and protocol errors alike in one place.
#pragma once

#include "platform/Exception.h"

namespace quarrion {

using Exception = platform::Exception;

}  // namespace quarrion
