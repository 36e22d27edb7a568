#pragma once
// The interactive setup commands of the vexa program. Each talks to the operator on the
// terminal, puts the terminal back as it was on every way out, and returns the process's exit
// status: 0 when it did what it is for, 1 otherwise (an error, or the operator quit).

namespace vexa::cli {

// "vexa init": asks for the service name, the configuration file, the first administrator and
// the two ports, writes the configuration, optionally installs, enables and starts a systemd
// unit (see initializer::SystemdSettings for where), or starts the service in the background.
// Everything it created is removed again when the operator quits or a step fails.
int AppInit();

// "vexa reset-password": sets a user's password in a running service instance through its
// control socket.
int ResetPassword();

}  // namespace vexa::cli
