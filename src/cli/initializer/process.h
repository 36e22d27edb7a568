#pragma once
// Running other programs from the setup commands: systemctl (waited for, its output not shown)
// and the service itself (started in the background, detached from the terminal).
//
// Threads: any; each call owns its child.

#include <string>
#include <vector>

#include "base/error.h"

namespace vexa::cli::initializer {

// Runs argv[0] (looked up in PATH when it has no "/") with its standard input, output and error
// on /dev/null and waits for it. An exit status other than 0 is an error: "exit status N".
Status RunProgram(const std::vector<std::string>& argv);

// Starts argv[0] in a session of its own with its standard input, output and error on
// /dev/null, and does not wait for it.
Status LaunchDetached(const std::vector<std::string>& argv);

}  // namespace vexa::cli::initializer
