#pragma once
// The service's run loop: load the configuration, guard against a second instance, start, and
// wait for a termination signal or a restart request; a restart builds a fresh App from the
// file in the same process.

#include <functional>
#include <string>

#include "base/error.h"
#include "core/app/app.h"

namespace vexa::core::app {

// Called on the loop's thread after each successful Start (for tests).
using StartedHook = std::function<void(App&)>;

// Runs until SIGINT or SIGTERM (returns Ok) or an error (returned; the caller logs it and exits
// with status 1). Must be called on the main thread before any other thread is started: it
// blocks the two signals so that every later thread inherits the mask and they are only ever
// received here. (A blocked mask survives exec: a child program started from the service must
// unblock them itself.)
Status RunService(const std::string& config_path, const StartedHook& started = {});

}  // namespace vexa::core::app
