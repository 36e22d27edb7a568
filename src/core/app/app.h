#pragma once
// The application object: the root of the configuration file and the owner of the server, user
// and OTT managers. The file is this object written as JSON. The configuration store
// (core/config/store.h) owns the file: every change a manager makes goes through its Apply, so
// the file is always one consistent configuration and a change it cannot record is undone.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "core/config/store.h"
#include "core/ott/manager.h"
#include "core/server/manager.h"
#include "core/user/manager.h"

namespace vexa::core::app {

class RpcServer;

// Asks the run loop to build a fresh application from the file; may be called from any thread.
using RestartFunc = std::function<void()>;

// Created by NewApp on the run loop's thread, started and stopped there; save(), Apply() and
// Read() may be called from any thread.
class App {
 public:
  App();
  ~App();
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

  // Opens the control socket (core/app/rpc.h) and serves the user manager's password reset on
  // it; fails with "rpc socket: ..." when the socket cannot be listened on. Start calls it first
  // when the service has a name.
  Status StartRPC();
  // Closes the control socket and removes its file; Stop calls it first. Idempotent.
  void StopRPC();

  // Writes the file and then its backup.
  Status save();
  // The one path of every change: apply, write the file and its backup, then adjust what runs
  // (config::Store::Apply). The managers get it as Applier().
  Status Apply(const config::Change& change) { return store_->Apply(change); }
  config::ApplyFunc Applier() {
    return [this](const config::Change& change) { return Apply(change); };
  }
  // Runs `reader` while no change runs: it sees one consistent configuration.
  template <class F>
  decltype(auto) Read(F&& reader) const {
    return store_->Read(std::forward<F>(reader));
  }

  // Writes `next` to this application's file, under this application's configuration lock, in
  // place of this configuration. Once that succeeded this application's own changes are
  // refused, so that nothing it changes until it is stopped can overwrite the new file.
  Status saveReplacement(App& next);

  std::string GetPath() const { return store_->Path(); }
  void SetPath(std::string path) { store_->SetPath(std::move(path)); }
  void SetRestart(RestartFunc restart) { restart_ = std::move(restart); }
  // Invokes the restart request, if any.
  void RequestRestart() const {
    if (restart_) restart_();
  }

 private:
  void fillDefaults();
  bool upgradeChannelAddresses();
  static void upgradeChannelAddresses(ott::Config& c, bool& changed);
  bool upgradeHlsAccess();
  bool upgradeStorageSettings();
  void saveAfterUpgrade(bool changed);

  RestartFunc restart_;
  std::unique_ptr<RpcServer> rpc_;        // the control socket while the application runs
  std::unique_ptr<config::Store> store_;  // the file: its path, its lock, every write
};

// Keys "service_name", "servers" (omitted when absent), "users", "ott", "ui_server_addr" and
// "version" (both omitted when empty).
void to_json(json::Value& j, const App& a);
void from_json(const json::Value& j, App& a);

using config::kBackupSuffix;

}  // namespace vexa::core::app
