// reset-password: sets a user's password in a running service instance through its control
// socket. The configuration file is not read: the running service owns it.

#include <fmt/format.h>

#include <string>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/initializer/init_systemd.h"
#include "cli/terminal/terminal.h"
#include "core/app/rpc.h"

namespace vexa::cli {

namespace {

using terminal::Terminal;

// The replies of the control socket's password reset other than "ok" that name a refusal; any
// other reply is the error of saving the configuration.
bool isRefusal(const std::string& reply) {
  return reply == "user not found" || reply == "empty password";
}

Status resetPassword(Terminal& term, const std::string& binPath) {
  term.Println("Vexa reset password.");
  term.Println("Press Ctrl+C to quit.");
  term.Println("");

  std::string name;
  for (;;) {
    auto answer = term.ReadText("Service name", BaseName(binPath));
    if (!answer.ok()) return answer.error();
    // The name becomes the control socket's path: nothing that leaves its directory.
    if (Status s = initializer::CheckServiceName(*answer); !s.ok()) {
      term.Println("Invalid service name: " + s.error().Text());
      continue;
    }
    name = *answer;
    break;
  }

  for (;;) {
    auto client = core::app::ConnectRPC(name);
    if (!client.ok()) {
      const Error& e = client.error();
      std::string text = e.Is(ErrorKind::kNotFound) ? "service not found" : e.Text();
      term.Println("Cannot connect to service: " + text);
      auto again = term.Prompt("Try again?", true);
      if (!again.ok()) return again.error();
      if (*again) continue;
      return Error(text);
    }

    auto login = term.ReadText("User login", "admin");
    if (!login.ok()) return login.error();
    auto password = term.AskPassword("New password");
    if (!password.ok()) return password.error();

    auto reply = (*client)->ResetPassword(*login, *password);
    if (!reply.ok()) return Error::Wrap("rpc call", reply.error());
    if (*reply == "ok") {
      term.Println("Password reset completed!");
      return Ok();
    }
    Error e(fmt::format("rpc call: {}", *reply));
    if (isRefusal(*reply)) return e;
    // The service could not write its configuration, so it kept the old password.
    return Error::WrapText(e.Text() + "\nThe new password is not on disk: the password was not changed.", e);
  }
}

}  // namespace

int ResetPassword() {
  auto binPath = ExecutablePath();
  if (!binPath.ok()) {
    PrintLine("");
    PrintLine("reset password: " + binPath.error().Text());
    return 1;
  }
  auto term = Terminal::New();
  if (!term.ok()) {
    PrintLine("");
    PrintLine("reset password: " + term.error().Text());
    return 1;
  }
  Status s = resetPassword(**term, *binPath);
  (*term)->Restore();
  if (s.ok()) return 0;
  PrintLine("");
  if (!s.error().Is(ErrorKind::kEof)) PrintLine("reset password: " + s.error().Text());
  return 1;
}

}  // namespace vexa::cli
