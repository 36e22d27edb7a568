#pragma once
// The application object: the root of the configuration file and the owner of the server, user
// and OTT managers. The file is this object written as JSON; every manager calls save() after
// each change it makes, which rewrites the file and its ".backup" copy under one lock.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/ott/manager.h"
#include "core/server/manager.h"
#include "core/user/manager.h"

namespace vexa::core::app {

// Asks the run loop to build a fresh application from the file; may be called from any thread.
using RestartFunc = std::function<void()>;

// Created by NewApp on the run loop's thread, started and stopped there; save() may be called
// from any thread.
class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The configuration, in the order of the file's keys. After NewApp none of the managers is null.
  std::string service_name;
  std::shared_ptr<server::Manager> servers;
  std::shared_ptr<user::Manager> users;
  std::shared_ptr<ott::Manager> ott;
  std::string ui_server_addr;  // external console server; empty: the embedded console
  std::string version;         // the version of the program that last loaded the file

  // Loads the file at `path`, restoring it from "<path>.backup" when it cannot be loaded, fills
  // in the defaults and upgrades older files.
  static Result<std::unique_ptr<App>> NewApp(const std::string& path, RestartFunc restart);

  // Starts everything; fails only when the control socket cannot be opened.
  Status Start();
  // Stops everything, in the reverse order.
  void Stop();

  // Writes the file and then its backup.
  Status save();

  // Writes `next` to this application's file, under this application's save lock, in place of
  // this configuration. Once that succeeded this application's own saves are refused, so that
  // nothing it changes until it is stopped can overwrite the new file.
  Status saveReplacement(App& next);

  const std::string& GetPath() const { return path_; }
  void SetPath(std::string path) { path_ = std::move(path); }
  void SetRestart(RestartFunc restart) { restart_ = std::move(restart); }
  // Invokes the restart request, if any.
  void RequestRestart() const {
    if (restart_) restart_();
  }

 private:
  void fillDefaults();
  bool upgradeChannelAddresses();
  bool upgradeHlsAccess();
  bool upgradeStorageSettings();
  void saveAfterUpgrade(bool changed);
  Status saveLocked();  // the caller holds saveMu_

  std::string path_;
  RestartFunc restart_;
  std::mutex saveMu_;      // serialises writes of the file and its backup
  bool replaced_ = false;  // guarded by saveMu_; the file now holds an uploaded configuration
};

// Keys "service_name", "servers" (omitted when absent), "users", "ott", "ui_server_addr" and
// "version" (both omitted when empty).
void to_json(json::Value& j, const App& a);
void from_json(const json::Value& j, App& a);

// Extension of the backup copy kept beside the configuration file.
inline constexpr std::string_view kBackupSuffix = ".backup";

}  // namespace vexa::core::app
