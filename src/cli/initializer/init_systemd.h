#pragma once
// The systemd unit the init wizard installs for a service instance, and the systemctl calls
// around it. Everything done is recorded, so that Discard takes back exactly that and nothing
// else: a unit that existed before the wizard ran is put back as it was, never stopped,
// disabled or deleted.
//
// Threads: one, the wizard's.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vexa::cli::initializer {

// Where units go and which program manages them. The defaults are the system's; the environment
// variables VEXA_SYSTEMD_UNIT_DIR and VEXA_SYSTEMCTL replace them (tests point them at a
// temporary directory and a stand-in script).
struct SystemdSettings {
  std::string unit_dir = "/etc/systemd/system";
  std::string systemctl = "systemctl";

  static SystemdSettings FromEnvironment();
};

// A service name goes into file names, the unit name and systemctl's arguments: it must be one
// path segment of [A-Za-z0-9_.-], not starting with "." or "-", at most 200 characters.
Status CheckServiceName(std::string_view name);

// One word of an Exec line, quoted as systemd reads it: inside double quotes, with "\" and "\""
// escaped, "%" written "%%" (no specifier) and "$" written "$$" (no variable). Control
// characters cannot be written at all: an error.
Result<std::string> QuoteExecWord(std::string_view word);

class InitSystemd {
 public:
  explicit InitSystemd(SystemdSettings settings = SystemdSettings::FromEnvironment())
      : settings_(std::move(settings)) {}
  InitSystemd(const InitSystemd&) = delete;
  InitSystemd& operator=(const InitSystemd&) = delete;

  int SystemdVersion = 0;  // not detected: the unit text is the same for every version we know
  std::string AppName = "Vexa";
  std::string ServiceName;
  std::vector<std::string> ExecStartPre;  // command lines, already quoted
  std::string ExecStart;                  // command line, already quoted
  std::string ExecStop;
  std::string ExecReload;

  // Whether the unit directory exists and is a directory.
  bool IsAvail() const;
  // The unit file: the unit directory, "/", the service name and ".service".
  std::string UnitPath() const;
  // Whether a unit file of this name is there now.
  bool UnitExists() const;
  // The unit file's text.
  std::string Render() const;

  // Writes the unit (mode 0644), remembering any previous content, then daemon-reload:
  // "systemd reload: %w" on failure.
  Status InitService();
  // systemctl enable <name>.
  Status EnableAutorun();
  // systemctl start <name>.
  Status Start();
  // Takes back what was done, each step only when it was done, errors ignored: stop, disable,
  // remove (or restore) the unit file, daemon-reload. For a unit that existed before, only the
  // file is restored and systemd reloaded.
  void Discard();
  // "You can manage service with next commands:" and one line per systemctl/journalctl command.
  void PrintHelp(const std::function<void(std::string_view line)>& println) const;

 private:
  Status systemctl(const std::vector<std::string>& args) const;

  SystemdSettings settings_;
  std::string unitPath_;                 // set once the file was written
  std::optional<std::string> previous_;  // the unit's content before, when there was one
  bool started_ = false;
  bool autorun_ = false;
  bool reloaded_ = false;
};

}  // namespace vexa::cli::initializer
