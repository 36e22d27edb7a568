/*
 * Builds and installs a systemd unit for a service instance and drives systemctl around it,
 * recording each completed step so that Discard undoes only those. InitService checks the name,
 * keeps any existing unit's text in previous_, writes the rendered unit, sets unitPath_ and runs
 * daemon-reload. EnableAutorun and Start set autorun_ and started_ only after systemctl succeeds.
 * Discard either restores previous_ or stops, disables and deletes the unit, then reloads and
 * clears all state, so a second call does nothing.
 */
#include "cli/initializer/init_systemd.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "cli/initializer/process.h"

namespace vexa::cli::initializer {

namespace {

std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so VEXA_SYSTEMCTL= keeps the default.
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

Status writeUnit(const std::string& path, std::string_view text) {
  // O_NOFOLLOW makes open fail when the unit path is a symbolic link, so the write never lands on
  // the link's target.
  base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return Error::Errno("open " + path, errno);
  // The mode given to open applies only to a new file and is reduced by the umask; fchmod sets
  // 0644 on an existing file as well.
  if (fchmod(fd.get(), 0644) != 0) return Error::Errno("chmod " + path, errno);
  // write may take only part of the text or be interrupted. The loop retries on EINTR and drops
  // what was written until nothing is left.
  while (!text.empty()) {
    ssize_t n = write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno("write " + path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (fd.Close() != 0) return Error::Errno("close " + path, errno);
  return Ok();
}

}  // namespace

SystemdSettings SystemdSettings::FromEnvironment() {
  SystemdSettings s;
  s.unit_dir = envOr("VEXA_SYSTEMD_UNIT_DIR", s.unit_dir);
  s.systemctl = envOr("VEXA_SYSTEMCTL", s.systemctl);
  return s;
}

Status CheckServiceName(std::string_view name) {
  if (name.empty()) return Error("service name is empty", ErrorKind::kInvalid);
  if (name.size() > 200) return Error("service name is longer than 200 characters", ErrorKind::kInvalid);
  // This is checked before the character loop, so ".hidden" and "-now" get this message rather
  // than the generic one.
  if (name.front() == '.' || name.front() == '-')
    return Error(fmt::format("service name must not begin with \"{}\"", name.front()), ErrorKind::kInvalid);
  for (char c : name) {
    // These are plain byte comparisons, so any byte outside ASCII, such as one byte of a UTF-8
    // sequence, fails.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-';
    if (!ok)
      return Error("service name may hold only letters, digits, \"_\", \".\" and \"-\"", ErrorKind::kInvalid);
  }
  return Ok();
}

Result<std::string> QuoteExecWord(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    auto u = static_cast<unsigned char>(c);
    // The char is converted to unsigned so that bytes above 0x7f are not read as negative and
    // rejected.
    if (u < 0x20 || u == 0x7f) return Error("path holds a control character", ErrorKind::kInvalid);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

bool InitSystemd::IsAvail() const {
  struct stat st {};
  return stat(settings_.unit_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string InitSystemd::UnitPath() const {
  return settings_.unit_dir + "/" + ServiceName + ".service";
}

bool InitSystemd::UnitExists() const {
  struct stat st {};
  // lstat is used, not stat, so a symbolic link counts as an existing unit even when its target is
  // missing.
  return lstat(UnitPath().c_str(), &st) == 0;
}

std::string InitSystemd::Render() const {
  std::string t;
  auto line = [&t](std::string_view text) {
    t.append(text);
    t.push_back('\n');
  };
  line("[Unit]");
  // fmt leaves "%N" alone; systemd replaces it with the unit name when it reads the file.
  line(fmt::format("Description={} service (%N)", AppName));
  // After= only orders; without Wants= nothing pulls the network-online target in at boot.
  line("Wants=network-online.target");
  line("After=network-online.target");
  // No start rate limit: a service that fails a few times early (the network not up yet) keeps
  // being restarted instead of staying failed until someone steps in.
  line("StartLimitIntervalSec=0");
  line("[Service]");
  line("Type=simple");
  line("TimeoutStartSec=10");
  line("LimitNOFILE=65536");
  for (const auto& pre : ExecStartPre) line("ExecStartPre=" + pre);
  line("ExecStart=" + ExecStart);
  if (!ExecStop.empty()) line("ExecStop=" + ExecStop);
  if (!ExecReload.empty()) line("ExecReload=" + ExecReload);
  line("KillMode=process");
  line("Restart=on-failure");
  line("RestartSec=1");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return t;
}

Status InitSystemd::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{settings_.systemctl};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

Status InitSystemd::InitService() {
  if (Status s = CheckServiceName(ServiceName); !s.ok()) return s;
  const std::string path = UnitPath();
  // This runs only on the first write. On a repeated call unitPath_ is set and the file on disk is
  // this object's own, which must not become previous_.
  if (unitPath_.empty() && UnitExists()) {
    // Keep what was there before, so that Discard can put it back.
    auto old = readWhole(path);
    if (!old) return Error::Errno("read " + path, errno);
    previous_ = std::move(*old);
  }
  if (Status s = writeUnit(path, Render()); !s.ok()) return s;
  // unitPath_ is set before the reload, so if daemon-reload fails, Discard still removes or
  // restores the file just written.
  unitPath_ = path;
  if (Status s = systemctl({"daemon-reload"}); !s.ok()) return Error::Wrap("systemd reload", s.error());
  reloaded_ = true;
  return Ok();
}

Status InitSystemd::EnableAutorun() {
  if (Status s = systemctl({"enable", ServiceName}); !s.ok()) return s;
  autorun_ = true;
  return Ok();
}

Status InitSystemd::Start() {
  if (Status s = systemctl({"start", ServiceName}); !s.ok()) return s;
  started_ = true;
  return Ok();
}

void InitSystemd::Discard() {
  if (previous_) {
    // The unit was there before: whatever state the operator had it in stays.
    if (!unitPath_.empty()) (void)writeUnit(unitPath_, *previous_);
  } else {
    // Each step runs only if it succeeded earlier, in the order stop, disable, then unlink.
    if (started_) (void)systemctl({"stop", ServiceName});
    if (autorun_) (void)systemctl({"disable", ServiceName});
    if (!unitPath_.empty()) unlink(unitPath_.c_str());
  }
  // This also runs when the earlier reload itself failed, since the file has changed either way.
  if (reloaded_ || !unitPath_.empty()) (void)systemctl({"daemon-reload"});
  // The flags are cleared so that a second Discard finds nothing to undo.
  started_ = autorun_ = reloaded_ = false;
  unitPath_.clear();
  previous_.reset();
}

void InitSystemd::PrintHelp(const std::function<void(std::string_view line)>& println) const {
  println("You can manage service with next commands:");
  // The labels are right-aligned to 25 characters so every colon lines up at column 25;
  // ServiceName is appended after a space.
  static constexpr std::string_view kLabels[] = {
      "            Start service: systemctl start",   "             Stop service: systemctl stop",
      "          Restart service: systemctl restart", "     Check service status: systemctl status",
      "   Enable service autorun: systemctl enable",  "  Disable service autorun: systemctl disable",
      "       Check service logs: journalctl -fu",
  };
  for (std::string_view label : kLabels) println(fmt::format("{} {}", label, ServiceName));
}

}  // namespace vexa::cli::initializer
