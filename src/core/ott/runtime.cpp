// The OTT manager's run time: process-wide HLS settings, receivers, channel instances, the
// session purge task and the memory guard.

#include <malloc.h>

#include <condition_variable>
#include <mutex>

#include "base/log.h"
#include "base/proc.h"
#include "channel/segment/block_pool.h"
#include "channel/segment/duration.h"
#include "channel/segmenter/segmenter.h"
#include "channel/storage/local/local_instance.h"
#include "core/ott/authorizer/authorizer.h"
#include "core/ott/manager.h"
#include "core/ott/pause_duration.h"
#include "receiver/input/input.h"

namespace vexa::core::ott {

namespace {

constexpr auto kPurgeInterval = std::chrono::seconds(120);
constexpr int64_t kMinSegmentDuration = 2;
constexpr int64_t kMaxSegmentDuration = 30;
constexpr int64_t kMinSegmentPlaylistCount = 3;
constexpr int64_t kMaxSegmentPlaylistCount = 15;

Result<uint64_t> ReadAvailableMemory() {
  Result<base::VirtualMemory> vm = base::ReadVirtualMemory();
  if (!vm.ok()) return vm.error();
  return vm->available;
}

// The guard runs on every segment request; the kernel's figure is read at most once a second
// and shared by all of them.
Result<uint64_t> CachedAvailableMemory() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point readAt;
  static Result<uint64_t> last = Error("not read yet");
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  if (readAt.time_since_epoch().count() == 0 || now - readAt >= std::chrono::seconds(1)) {
    last = ReadAvailableMemory();
    readAt = now;
  }
  return last;
}

// A channel's archive depth: its own hours, or its storage's when it gives none.
std::chrono::nanoseconds ArchiveDepth(const Channel& ch, const channel::storage::Storage& storage) {
  return std::chrono::hours(ch.duration != 0 ? ch.duration : storage.duration);
}

}  // namespace

// ---- channel instance ----

Status channelInstance::start(const std::string& key) {
  variant = channel::NewVariant(key);
  if (storage) variant->UseStorage(storage.get(), static_cast<int>(config.duration));
  auto segmenter = channel::segmenter::NewSegmenter(variant);
  segmenter->UpdateStreamName(config.name);
  transport::stream::OutputWriter holder(segmenter);
  if (Status s = r->AttachOuputWriter(holder); !s.ok()) {
    // Nothing was attached; the archive the variant opened is closed again.
    variant->UseStorage(nullptr, 0);
    variant.reset();
    r.reset();
    return Error::Wrap("error in channel receiver", s.error());
  }
  return Ok();
}

void channelInstance::stop() {
  if (r) (void)r->DetachOuputWriter();
  if (variant) variant->UseStorage(nullptr, 0);
  r.reset();
  variant.reset();
}

Status channelInstance::changeReceiver(const std::string& receiver_id,
                                       std::shared_ptr<receiver::Receiver> next) {
  if (r) (void)r->DetachOuputWriter();
  if (!next) return Ok();
  auto segmenter = channel::segmenter::NewSegmenter(variant);
  segmenter->UpdateStreamName(config.name);
  r = std::move(next);
  transport::stream::OutputWriter holder(segmenter);
  if (Status s = r->AttachOuputWriter(holder); !s.ok())
    return Error::Wrap("error in channel receiver", s.error());
  config.receiver = receiver_id;
  return Ok();
}

bool channelInstance::IsOnlyReceiverChanged(const Channel& next) const {
  return next.receiver != config.receiver && next.enable == config.enable && next.name == config.name &&
         next.storage == config.storage && next.duration == config.duration &&
         next.authorizer == config.authorizer && next.media_access == config.media_access &&
         next.vod_access == config.vod_access;
}

// ---- manager ----

Manager::Manager() : memoryReader_(CachedAvailableMemory) {
  // The receivers' demuxers judge frame durations against the channels' segment length.
  receiver::input::SetSegmentDurationSource([] { return channel::segment::GetSegmentDuration(); });
  SessionTableOptions options;
  options.enough_memory = [this] { return IsEnoughMemoryFor(); };
  sessions_ = std::make_shared<SessionTable>(std::move(options));
}

Manager::~Manager() {
  stop_.request_stop();
  if (purge_.joinable()) purge_.join();
}

void Manager::StartReceivers() {
  if (storage_common_settings)
    channel::storage::local::SetDiskSpaceThresholdMB(storage_common_settings->disk_space_threshold_mb);
  if (hlsaccess) {
    InitializePauseStorageDuration(hlsaccess->pause_storage_duration);
    channel::segment::InitializeSegmentDuration(static_cast<int>(hlsaccess->segment_duration));
    channel::SetSegmentPlaylistCount(static_cast<int32_t>(hlsaccess->segment_playlist_count));
  }
  std::unique_lock lock(lockChannels_);
  for (auto& [id, r] : receivers) {
    if (!r || !r->enable) continue;
    r->ReceiverID = id;
    // A receiver that cannot start reports it in its own log line and stays stopped.
    (void)r->Start();
  }
}

void Manager::StopReceivers() {
  std::shared_lock lock(lockChannels_);
  for (auto& [id, r] : receivers) {
    if (r && r->enable) (void)r->Stop();
  }
}

void Manager::StopReceiver(const std::string& id) {
  std::shared_lock lock(lockChannels_);
  auto it = receivers.find(id);
  if (it != receivers.end() && it->second) (void)it->second->Stop();
}

void Manager::Start(server::Manager& servers, SaveFunc save) {
  InitializeChannels(std::move(save));
  std::shared_ptr<server::Server> ott = servers.ott;
  if (!ott) return;
  RegisterOttHandlers(*ott->WebApp());
  ott->Start();
  std::weak_ptr<server::Server> weak = ott;
  restartWebApp_ = [weak] {
    if (auto s = weak.lock()) s->Restart();
  };
}

void Manager::RestartWebApp() {
  if (restartWebApp_) restartWebApp_();
}

void Manager::InitializeChannels(SaveFunc save) {
  save_ = std::move(save);
  if (!hlsaccess) {
    hlsaccess.emplace();
    hlsaccess->segment_duration = 2;
  }
  if (!disable_hls) enableHls();

  std::unique_lock lock(lockChannels_);
  activeChannels_.clear();
  for (const auto& [key, ch] : channels) {
    initStorageInfo(key);
    if (!ch.enable) continue;
    // One broken channel must not keep the others off the air: it is logged and left stopped.
    if (Status s = startChannel(key, ch); !s.ok()) log::Printf("[{}] {}", key, s.error().Text());
  }
}

void Manager::Stop() {
  stop_.request_stop();
  if (purge_.joinable()) purge_.join();
  std::unique_lock lock(lockChannels_);
  while (!activeChannels_.empty()) {
    auto it = activeChannels_.begin();
    std::shared_ptr<channelInstance> inst = it->second;
    stopChannel(it->first, *inst);
  }
}

std::chrono::nanoseconds Manager::storageDepth(const Channel& ch) {
  if (ch.storage.empty()) return std::chrono::nanoseconds(0);
  std::shared_lock lock(lockStorages_);
  auto it = storages.find(ch.storage);
  if (it == storages.end() || !it->second) return std::chrono::nanoseconds(0);
  return ArchiveDepth(ch, *it->second);
}

void Manager::initStorageInfo(const std::string& key) {
  auto it = channels.find(key);
  if (it == channels.end() || it->second.storage.empty()) return;
  const Channel& ch = it->second;
  std::shared_lock lock(lockStorages_);
  auto st = storages.find(ch.storage);
  if (st == storages.end() || !st->second) return;
  // Failures are logged by the storage; the channel then runs without its archive.
  (void)st->second->InitSegmentStorage(key, ArchiveDepth(ch, *st->second), ch.enable);
}

Status Manager::startChannel(const std::string& key, const Channel& channel) {
  auto inst = std::make_shared<channelInstance>();
  inst->config = channel;
  if (inst->config.index.empty()) inst->config.index = "index";
  if (!channel.storage.empty()) {
    std::shared_lock lock(lockStorages_);
    auto it = storages.find(channel.storage);
    if (it != storages.end() && it->second) {
      inst->storage = it->second;
      inst->storage->UpdateStorageDuration(key, ArchiveDepth(channel, *it->second));
    }
  }
  if (channel.receiver.empty()) return Error("receiver is not defined");
  auto r = receivers.find(channel.receiver);
  if (r == receivers.end() || !r->second) return Error("receiver not found");
  if (!r->second->enable) return Error("receiver is disabled");
  inst->r = r->second;
  if (Status s = inst->start(key); !s.ok()) return s;
  activeChannels_[key] = std::move(inst);
  return Ok();
}

void Manager::stopChannel(const std::string& key, channelInstance& instance) {
  instance.stop();
  activeChannels_.erase(key);
}

std::shared_ptr<channelInstance> Manager::ActiveChannel(const std::string& key) {
  std::shared_lock lock(lockChannels_);
  auto it = activeChannels_.find(key);
  return it == activeChannels_.end() ? nullptr : it->second;
}

bool Manager::IsChannelActive(const std::string& key) {
  std::shared_lock lock(lockChannels_);
  return activeChannels_.contains(key);
}

bool Manager::FindChannelReceiverExceptId(const std::string& key, const std::string& receiver_id) {
  if (receiver_id.empty()) return false;
  std::shared_lock lock(lockChannels_);
  for (const auto& [k, ch] : channels) {
    if (k != key && ch.receiver == receiver_id) return true;
  }
  return false;
}

// ---- process-wide settings ----

Status Manager::UpdateSegmentDuration(int64_t seconds) {
  if (seconds < kMinSegmentDuration || seconds > kMaxSegmentDuration)
    return Error("segment duration must be between 2 and 30 seconds");
  channel::segment::SetSegmentDuration(static_cast<int>(seconds));
  return Ok();
}

Status Manager::UpdateSegmentPlaylistCount(int64_t count) {
  if (count < kMinSegmentPlaylistCount || count > kMaxSegmentPlaylistCount)
    return Error("segment Playlist count must be between 3 and 15");
  channel::SetSegmentPlaylistCount(static_cast<int32_t>(count));
  return Ok();
}

Status Manager::UpdatePauseStorageDuration(int64_t minutes) {
  if (minutes <= 0) return Error("pause storage duration must be more than 1 minute");
  SetPauseStorageDuration(minutes);
  sessions_->UpdatePauseDurationSessions();
  return Ok();
}

// ---- sessions ----

void Manager::enableHls() {
  if (purge_.joinable()) return;
  purge_ = std::thread([this, stop = stop_.get_token()] { purgeLoop(stop); });
}

void Manager::purgeLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // Wakes only when cancelled, or after the interval.
    (void)cv.wait_for(lock, stop, kPurgeInterval, [] { return false; });
    if (stop.stop_requested()) break;
    sessions_->PurgeSessions(std::chrono::system_clock::now());
  }
}

// ---- memory guard ----

uint64_t Manager::AvailableMemory() {
  Result<uint64_t> avail = memoryReader_();
  if (!avail.ok()) {
    log::Printf("Error getting available memory: {}", avail.error().Text());
    return 0;
  }
  return *avail;
}

bool Manager::IsEnoughMemoryFor() {
  if (AvailableMemory() > kMinAvailableMemory) return true;
  log::Stdout("Not enough memory for...");
  freeMemory();
  return false;
}

void Manager::freeMemory() {
  // One return at a time: a crowd of refused viewers must not all trim at once.
  std::unique_lock lock(freeMemoryMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  channel::segment::BlockPool::Global().Trim();
  malloc_trim(0);
}

// ---- authorization ----

authorizer::Action Manager::Authorize(const authorizer::Request& req, const std::string& id) {
  std::shared_lock lock(lockAuthorizers_);
  return authorizer::Authorize(authorizers, id, req, stop_.get_token());
}

}  // namespace vexa::core::ott
