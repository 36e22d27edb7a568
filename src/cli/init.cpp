// The init wizard: prepares a new service instance from a few answers on the terminal.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/initializer/init_file.h"
#include "cli/initializer/init_systemd.h"
#include "cli/initializer/process.h"
#include "cli/terminal/terminal.h"
#include "core/server/manager.h"
#include "core/server/server.h"
#include "core/server/web/app.h"
#include "core/user/user.h"

namespace vexa::cli {

namespace {

using initializer::InitFile;
using initializer::InitSystemd;
using terminal::Terminal;

// The configuration the wizard writes: the service name, the two servers and the first
// administrator. Everything else is filled in by the service on its first start.
std::string configText(const std::string& service_name, const std::string& api_listen,
                       const std::string& ott_listen, const std::string& login,
                       const core::user::User& admin) {
  // The first server is the management API and the second the OTT server; the "api" and "ott"
  // serve values tell them apart.
  auto api = std::make_shared<core::server::Server>();
  api->listen = api_listen;
  api->serve = "api";
  auto ott = std::make_shared<core::server::Server>();
  ott->listen = ott_listen;
  ott->serve = "ott";
  core::server::Manager servers(api, ott);
  std::map<std::string, core::user::User> users{{login, admin}};

  json::Value doc = json::Value::object();
  json::Put(doc, "service_name", service_name);
  json::Put(doc, "servers", servers);
  json::Put(doc, "users", users);
  return json::EncodeIndent(doc);
}

// Opens and closes a TCP listener on the address, as the server will.
Status tryListen(const std::string& address) {
  // The listener is closed straight away so the port is free again for the service; any open or
  // close error becomes the result.
  auto ln = core::server::web::Listener::Open(address);
  if (!ln.ok()) return ln.error();
  return (*ln)->Close();
}

// Run asks its questions in a fixed order, and each later step reads fields set by earlier ones.
// configInit_ and serviceInit_ hold what was created on disk, so Discard can take it back after
// any failure or quit.
class Wizard {
 public:
  Wizard(Terminal& term, std::string binPath) : term_(term), binPath_(std::move(binPath)) {}

  Status Run();
  // Takes back whatever was created; the terminal is already restored.
  void Discard();
  bool NameChosen() const { return !serviceName_.empty(); }

 private:
  Status askServiceName();
  Status askConfig();
  Status askAdmin();
  Result<std::string> askListen(std::string_view question, std::string_view def, std::string_view label);
  Status askSystemd();

  Terminal& term_;
  std::string binPath_;
  std::string serviceName_;
  std::string login_;
  core::user::User admin_;
  std::string apiListen_, ottListen_;
  bool serviceStart_ = false;
  // Set by askConfig; Run and askSystemd dereference it, so both must run after askConfig
  // succeeded.
  std::unique_ptr<InitFile> configInit_;
  std::unique_ptr<InitSystemd> serviceInit_;
};

Status Wizard::askServiceName() {
  for (;;) {
    // The default is the executable's base name, e.g. "/usr/bin/vexa" offers "vexa".
    auto name = term_.ReadText("Service name", BaseName(binPath_));
    if (!name.ok()) return name.error();
    // The name becomes file names and systemctl's arguments: nothing else may pass.
    if (Status s = initializer::CheckServiceName(*name); !s.ok()) {
      term_.Println("Invalid service name: " + s.error().Text());
      continue;
    }
    serviceName_ = *name;
    return Ok();
  }
}

Status Wizard::askConfig() {
  for (;;) {
    // The default depends on the chosen name, e.g. "vexa" offers "/etc/vexa/vexa.conf", so
    // askServiceName must run first.
    auto answer = term_.ReadText("Config path", fmt::format("/etc/vexa/{}.conf", serviceName_));
    if (!answer.ok()) return answer.error();
    std::string path = initializer::CleanPath(*answer);
    // The path goes into the unit's ExecStart: refuse what systemd cannot be told.
    if (auto quoted = initializer::QuoteExecWord(path); !quoted.ok()) {
      term_.Println("Error on creating config file: " + quoted.error().Text());
      continue;
    }
    // Replaced on each retry; every failed attempt discards its InitFile before looping, so no
    // half-made directory or file is left behind.
    configInit_ = std::make_unique<InitFile>(path);
    if (Status s = configInit_->makeDir(path); !s.ok()) {
      term_.Println("Error on creating config directory: " + s.error().Text());
      configInit_->Discard();
      continue;
    }
    // MakeFile(false) refuses an existing file with kExists; only then is the operator asked, and
    // MakeFile(true) is tried once more with overwriting allowed.
    Status s = configInit_->MakeFile(false);
    if (!s.ok() && s.error().Kind() == ErrorKind::kExists) {
      auto overwrite = term_.Prompt("Config file already exists. Overwrite?", false);
      if (!overwrite.ok()) return overwrite.error();
      // Declining throws away this attempt and asks for another path.
      if (!*overwrite) {
        configInit_->Discard();
        continue;
      }
      s = configInit_->MakeFile(true);
    }
    if (!s.ok()) {
      term_.Println("Error on creating config file: " + s.error().Text());
      configInit_->Discard();
      continue;
    }
    return Ok();
  }
}

Status Wizard::askAdmin() {
  auto login = term_.ReadText("Admin login", "admin");
  if (!login.ok()) return login.error();
  auto password = term_.AskPassword("Admin password");
  if (!password.ok()) return password.error();
  login_ = *login;
  // A fresh User, so it carries only what is set here: enabled, admin role and the
  // hashed-or-stored password from SetPassword.
  admin_ = core::user::User{};
  admin_.enable = true;
  admin_.role = core::user::Role::admin;
  admin_.SetPassword(*password);
  return Ok();
}

Result<std::string> Wizard::askListen(std::string_view question, std::string_view def,
                                      std::string_view label) {
  for (;;) {
    auto answer = term_.ReadText(question, def);
    if (!answer.ok()) return answer.error();
    std::string listen = *answer;
    if (listen.find(':') == std::string::npos) listen = ":" + listen;
    if (Status s = tryListen(listen); !s.ok()) {
      // The label names the server in the message, e.g. "API Server: <cause>", and the same
      // question is asked again.
      term_.Println(fmt::format("{} {}", label, s.error().Text()));
      continue;
    }
    return listen;
  }
}

Status Wizard::askSystemd() {
  auto unit = std::make_unique<InitSystemd>();
  // Without systemd the step is skipped; serviceInit_ stays null, so Run later launches the binary
  // detached instead.
  if (!unit->IsAvail()) return Ok();
  auto add = term_.Prompt("Add service to systemd?", true);
  if (!add.ok()) return add.error();
  if (!*add) return Ok();

  unit->ServiceName = serviceName_;
  auto bin = initializer::QuoteExecWord(binPath_);
  if (!bin.ok()) return Error::Wrap("init service", bin.error());
  auto conf = initializer::QuoteExecWord(configInit_->Path);
  if (!conf.ok()) return Error::Wrap("init service", conf.error());
  // askConfig already refused paths that cannot be quoted, so only the binary path can make this
  // fail.
  unit->ExecStart = *bin + " " + *conf;

  if (unit->UnitExists()) {
    auto overwrite = term_.Prompt(fmt::format("Unit {} already exists. Overwrite?", unit->UnitPath()), false);
    if (!overwrite.ok()) return overwrite.error();
    // serviceInit_ stays null here, so a later Discard never touches the existing unit.
    if (!*overwrite) {
      term_.Println("The existing unit is left as it is.");
      return Ok();
    }
  }
  // Held from here on, so that any way out from now on takes the unit back.
  serviceInit_ = std::move(unit);
  if (Status s = serviceInit_->InitService(); !s.ok()) {
    // Discarded and reset at once so that Discard does not try to take the unit back a second
    // time.
    serviceInit_->Discard();
    serviceInit_.reset();
    return Error::Wrap("init service", s.error());
  }
  auto autorun = term_.Prompt("Launch service on system startup?", true);
  // If this prompt fails, serviceInit_ is still held, so AppInit's Discard removes the installed
  // unit.
  if (!autorun.ok()) return autorun.error();
  if (*autorun) {
    if (Status s = serviceInit_->EnableAutorun(); !s.ok()) {
      serviceInit_->Discard();
      serviceInit_.reset();
      return Error::Wrap("enable autorun", s.error());
    }
  }
  return Ok();
}

Status Wizard::Run() {
  term_.Println("Vexa configuration wizard.");
  term_.Println("Press Ctrl+C to quit and discard all changes.");
  term_.Println("");

  if (Status s = askServiceName(); !s.ok()) return Error::Wrap("init service name", s.error());
  if (Status s = askConfig(); !s.ok()) return Error::Wrap("init config", s.error());
  if (Status s = askAdmin(); !s.ok()) return Error::Wrap("init admin", s.error());
  {
    auto api = askListen("Management Port", "8100", "API Server:");
    if (!api.ok()) return Error::Wrap("init servers", Error::Wrap("api server", api.error()));
    apiListen_ = *api;
    auto ott = askListen("OTT Port", "8102", "OTT Server:");
    if (!ott.ok()) return Error::Wrap("init servers", Error::Wrap("ott server", ott.error()));
    ottListen_ = *ott;
  }
  if (Status s = askSystemd(); !s.ok()) return Error::Wrap("init systemd", s.error());

  auto start = term_.Prompt("Start service?", true);
  if (!start.ok()) return Error::Wrap("init service start", start.error());
  serviceStart_ = *start;

  // The configuration text is written only now, after every question was answered; until then a
  // quit leaves nothing but what the InitFile and InitSystemd steps created, which Discard
  // removes.
  if (Status s = configInit_->Save(configText(serviceName_, apiListen_, ottListen_, login_, admin_)); !s.ok())
    return Error::Wrap("save", s.error());

  if (serviceStart_) {
    // With a systemd unit the service is started through it; otherwise the binary is run with the
    // config path as its argument.
    if (serviceInit_) {
      if (Status s = serviceInit_->Start(); !s.ok()) {
        serviceInit_->Discard();
        serviceInit_.reset();
        return Error::Wrap("start", Error::Wrap("start service", s.error()));
      }
    } else if (Status s = initializer::LaunchDetached({binPath_, configInit_->Path}); !s.ok()) {
      return Error::Wrap("start", s.error());
    }
  }

  term_.Println("");
  term_.Println("Service is ready to use.");
  // The help lines go through the terminal, which is still in use here.
  if (serviceInit_) serviceInit_->PrintHelp([this](std::string_view line) { term_.Println(line); });
  return Ok();
}

void Wizard::Discard() {
  // An empty serviceName_ means the first question never finished, so nothing was created and
  // nothing is printed.
  if (serviceName_.empty()) return;
  PrintLine("Discarding changes...");
  // The unit goes first, since it refers to the configuration file.
  if (serviceInit_) serviceInit_->Discard();
  if (configInit_) configInit_->Discard();
}

}  // namespace

int AppInit() {
  auto binPath = ExecutablePath();
  if (!binPath.ok()) {
    PrintLine("");
    PrintLine("init wizard: " + binPath.error().Text());
    return 1;
  }
  auto term = Terminal::New();
  if (!term.ok()) {
    PrintLine("");
    PrintLine("init wizard: " + term.error().Text());
    return 1;
  }
  Wizard wizard(**term, *binPath);
  Status s = wizard.Run();
  (*term)->Restore();
  if (s.ok()) return 0;
  PrintLine("");
  // An end-of-input error is how the operator's quit arrives; it prints no message but still
  // discards everything and exits with 1.
  if (!s.error().Is(ErrorKind::kEof)) PrintLine("init wizard: " + s.error().Text());
  wizard.Discard();
  return 1;
}

}  // namespace vexa::cli
