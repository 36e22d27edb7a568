/*
 * Builds the text behind the /metrics route. Collect takes one configuration snapshot from the
 * channel manager and walks its receivers, channels and storages, then the session table, the api
 * and ott servers and the process itself, adding gauges, counters and a histogram to one
 * Exposition and returning its text. Either manager may be absent, and then its part is skipped,
 * while the process figures are always written. Process figures come from the proc file system and
 * from the allocator's malloc_info report, read by ParseMallocInfo. RegisterRoutes installs the
 * route behind a role check, holding the managers only weakly.
 */
#include "core/metrics/collect.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/version.h"
#include "channel/segment/block_pool.h"
#include "channel/variant.h"
#include "core/metrics/exposition.h"
#include "core/user/routes.h"
#include "core/user/user.h"

namespace vexa::core::metrics {

namespace web = server::web;
using std::chrono::system_clock;

namespace {

// Converts without truncation, so 1500 ms gives 1.5.
double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// A file that cannot be opened yields an empty string, in which the callers' parsing finds no
// fields.
std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

// The label values of the timestamp repair kinds, in the order of stream::InputCounters::Repair.
constexpr std::array<std::string_view, transport::stream::InputCounters::kRepairKinds> kRepairKinds = {
    "video_jump", "audio_dropped", "duration_fixed"};

void CollectReceivers(Exposition& out, const ott::Config& config) {
  for (const auto& [id, r] : config.receivers) {
    // A receiver with no object behind its id gets no series at all.
    if (!r) continue;
    const receiver::Stats s = r->stats();
    const bool running = r->RunState().Running();
    const Labels labels{{"receiver", id}};
    out.Gauge("vexa_receiver_enabled", "Whether the receiver is enabled in the configuration.", labels,
              r->enable ? 1 : 0);
    out.Gauge("vexa_receiver_running", "Whether the receiver's input runs.", labels, running ? 1 : 0);
    // Needs both a running input and a source seen up, so a stopped receiver reports 0 even when
    // its stats still say up.
    out.Gauge("vexa_receiver_up",
              "Whether the receiver runs, its source has sent data, and its input has not found the source "
              "failed since.",
              labels, running && s.source_up ? 1 : 0);
    out.Counter("vexa_receiver_received_bytes_total", "Bytes read by the receiver's input.", labels,
                double(s.total_bytes));
    out.Gauge("vexa_receiver_input_bytes_per_second",
              "Input rate over the last ten seconds, in bytes per second; 0 before the first sample.", labels,
              double(s.speed));
    out.Counter("vexa_receiver_packets_total", "Transport (or RTP) packets the receiver's input took in.",
                labels, double(s.packets));
    out.Counter("vexa_receiver_reconnects_total",
                "Times the receiver's input failed and tried its source again.", labels,
                double(s.reconnects));
    out.Counter("vexa_receiver_continuity_errors_total",
                "Packets out of continuity order (transport continuity counter or RTP sequence).", labels,
                double(s.continuity_errors));
    // One series per repair kind, named through kRepairKinds by the same index as s.repairs.
    for (size_t i = 0; i < s.repairs.size(); ++i) {
      out.Counter("vexa_receiver_timestamp_repairs_total",
                  "Timestamp repairs of the receiver's input, by kind.",
                  {{"receiver", id}, {"kind", std::string(kRepairKinds[i])}}, double(s.repairs[i]));
    }
    out.Counter("vexa_receiver_play_buffer_activations_total",
                "Times the key-frame play buffer began to bridge a failed source.", labels,
                double(s.play_buffer_activations));
    out.Counter("vexa_receiver_play_buffer_seconds_total", "Time the key-frame play buffer replayed.", labels,
                Seconds(s.play_buffer_time));
    out.Gauge("vexa_receiver_play_buffer_active", "Whether the key-frame play buffer replays now.", labels,
              s.play_buffer_active ? 1 : 0);
  }
}

void CollectChannels(Exposition& out, ott::Manager& manager, const ott::Config& config,
                     system_clock::time_point now) {
  for (const auto& [key, ch] : config.channels) {
    const Labels labels{{"channel", key}};
    std::shared_ptr<ott::channelInstance> inst = manager.ActiveChannel(key);
    // A configured channel that is not running still gets running 0; all its other series are left
    // out.
    out.Gauge("vexa_channel_running", "Whether the channel runs.", labels, inst ? 1 : 0);
    if (!inst || !inst->variant) continue;
    // Source series appear only for channels with backups, where there is something to switch
    // between.
    if (!ch.backups.empty()) {
      out.Counter("vexa_channel_source_switches_total",
                  "Switches of the running channel between its receiver and its backups.", labels,
                  double(inst->switches.load(std::memory_order_relaxed)));
      const std::string active = inst->ActiveReceiver();
      // The primary receiver comes first, then the backups; each reads 1 only when its id equals
      // the active receiver's.
      std::vector<std::string> inputs{ch.receiver};
      inputs.insert(inputs.end(), ch.backups.begin(), ch.backups.end());
      for (const std::string& id : inputs) {
        out.Gauge("vexa_channel_active_source", "Whether the receiver is the one feeding the channel now.",
                  {{"channel", key}, {"receiver", id}}, id == active ? 1 : 0);
      }
    }
    const channel::VariantStats s = inst->variant->stats();
    out.Counter("vexa_channel_segments_total", "Segments the running channel produced.", labels,
                double(s.segments));
    out.Counter("vexa_channel_segments_served_total",
                "Segment requests of the running channel answered with a segment, live or from the archive.",
                labels, double(s.served));
    out.Counter("vexa_channel_archive_write_errors_total", "Segments the channel's archive failed to save.",
                labels, double(s.archive_errors));
    // Absent before the first segment; a last segment stamped after now clamps the age at 0.
    if (s.last_segment) {
      out.Gauge("vexa_channel_last_segment_age_seconds", "Time since the channel's last segment.", labels,
                std::max(0.0, Seconds(now - *s.last_segment)));
    }
    // The bucket counts in s.durations go with the bounds in kSegmentDurationBounds, index by
    // index.
    out.Histogram("vexa_channel_segment_duration_seconds", "Durations of the segments the channel produced.",
                  labels, std::span<const double>(channel::kSegmentDurationBounds),
                  std::span<const uint64_t>(s.durations), Seconds(s.duration_sum));
    out.Gauge("vexa_channel_ring_bytes", "Bytes of the segments in the channel's live ring.", labels,
              double(inst->variant->SegmentCapacity()));
  }
}

void CollectArchives(Exposition& out, const ott::Config& config) {
  for (const auto& [storage_id, storage] : config.storages) {
    if (!storage) continue;
    const channel::storage::StorageStats s = storage->stats();
    // Labelled by both storage and channel, so one channel archived in two storages gives two
    // series.
    for (const auto& [key, a] : s.channels) {
      const Labels labels{{"storage", storage_id}, {"channel", key}};
      out.Gauge("vexa_archive_bytes", "Bytes of the segments the channel's archive lists.", labels,
                double(a.size));
      out.Gauge("vexa_archive_depth_seconds", "Total duration of the segments the channel's archive lists.",
                labels, Seconds(a.duration));
      out.Gauge("vexa_archive_disk_full",
                "Whether the archive's last save found the disk short of the threshold.", labels,
                a.disk_full ? 1 : 0);
    }
  }
}

void CollectSessions(Exposition& out, const ott::SessionTable& table) {
  const ott::SessionStats s = table.stats();
  out.Gauge("vexa_sessions", "Viewer sessions in the table.", {}, double(s.open));
  out.Counter("vexa_sessions_admitted_total", "Viewer sessions opened.", {}, double(s.admitted));
  const std::pair<std::string_view, uint64_t> refused[] = {
      {"memory", s.refused_memory},
      {"address", s.refused_address},
      {"table", s.refused_table},
      {"no_id", s.refused_no_id},
  };
  for (const auto& [reason, n] : refused) {
    out.Counter("vexa_sessions_refused_total", "Master requests refused a session, by reason.",
                {{"reason", std::string(reason)}}, double(n));
  }
  // The connection count arrives as text; from_chars leaves n at 0 when it does not start with a
  // number.
  for (const auto& [group, status] : table.Status().sessions) {
    int64_t n = 0;
    std::from_chars(status.connections.data(), status.connections.data() + status.connections.size(), n);
    out.Gauge("vexa_channel_viewers", "Viewer sessions of the channel group.", {{"group", group}}, double(n));
  }
}

void CollectServer(Exposition& out, std::string_view name, const server::Server* srv) {
  if (srv == nullptr) return;
  const web::EngineStats s = srv->stats();
  const Labels labels{{"server", std::string(name)}};
  out.Gauge("vexa_server_open_connections", "Connections being served.", labels, double(s.open));
  out.Counter("vexa_server_accepted_connections_total",
              "Connections taken in by the server's current web application.", labels, double(s.accepted));
  out.Counter("vexa_server_refused_connections_total",
              "Connections refused at the connection limit by the server's current web application.", labels,
              double(s.refused));
  // Index i is status class i + 1, so index 0 reports 1xx and index 4 reports 5xx.
  for (size_t i = 0; i < s.answers.size(); ++i) {
    out.Counter("vexa_server_responses_total",
                "Answers of the server's current web application, by status class.",
                {{"server", std::string(name)}, {"code", fmt::format("{}xx", i + 1)}}, double(s.answers[i]));
  }
  for (const web::RouteClassStats& route : s.routes) {
    for (size_t i = 0; i < route.answers.size(); ++i) {
      out.Counter(
          "vexa_server_requests_total",
          "Requests answered by the server's current web application, by route class and status class.",
          {{"server", std::string(name)}, {"route", route.name}, {"status", fmt::format("{}xx", i + 1)}},
          double(route.answers[i]));
    }
  }
  out.Counter("vexa_server_sent_bytes_total",
              "Bytes of answers, headers and bodies, the server's current web application handed to the "
              "kernel.",
              labels, double(s.sent));
}

void CollectProcess(Exposition& out) {
  const channel::segment::PoolStats pool = channel::segment::BlockPool::Global().stats();
  // The three pool states share one metric name and differ only by the state label.
  out.Gauge("vexa_pool_blocks", "Data blocks of the segment pool, by state.", {{"state", "in_use"}},
            double(pool.in_use));
  out.Gauge("vexa_pool_blocks", "Data blocks of the segment pool, by state.", {{"state", "free"}},
            double(pool.free));
  out.Gauge("vexa_pool_blocks", "Data blocks of the segment pool, by state.", {{"state", "fresh"}},
            double(pool.fresh));
  out.Gauge("vexa_pool_bytes", "Memory reserved for the segment pool's blocks.", {}, double(pool.bytes));
  const ProcessFigures p = ReadProcessFigures();
  out.Gauge("vexa_process_resident_memory_bytes", "Resident memory of the process.", {}, p.resident_bytes);
  out.Gauge("vexa_process_open_fds", "Open file descriptors of the process.", {}, p.open_files);
  // The allocator's own view of the heap: live data against free memory it still holds.
  const HeapFigures heap = ReadHeapFigures();
  out.Gauge("vexa_process_heap_bytes", "Heap memory of the process's allocator, by state.", {{"state", "in_use"}},
            heap.in_use_bytes);
  out.Gauge("vexa_process_heap_bytes", "Heap memory of the process's allocator, by state.", {{"state", "free"}},
            heap.free_bytes);
  out.Gauge("vexa_process_heap_arenas", "Arenas of the process's allocator.", {}, heap.arenas);
  out.Gauge("vexa_process_start_time_seconds", "Start time of the process since the Unix epoch.", {},
            p.start_time_seconds);
  out.Gauge("vexa_build_info", "The running build; the value is always 1.", {{"version", base::Version()}},
            1);
}

}  // namespace

// Reads the totals that malloc_info writes after its per-arena elements. Free memory is the fast
// and rest totals together; memory in use is the current system memory less that free memory,
// floored at 0, plus the mmapped total. If any of the four is missing, default figures are
// returned. E.g. fast 100, rest 900, mmap 4096 and current system 10000 give free 1000 and in use
// 9000 + 4096 = 13096.
HeapFigures ParseMallocInfo(std::string_view report) {
  // The totals over every arena follow the last per-arena element.
  const size_t last = report.rfind("</heap>");
  // Without any closing heap tag, the whole report is searched.
  const std::string_view totals = last == std::string_view::npos ? report : report.substr(last);
  // The size="..." of the element that starts with `tag`, or -1.
  auto size_of = [&](std::string_view tag) -> double {
    const size_t at = totals.find(tag);
    if (at == std::string_view::npos) return -1;
    // The size attribute must lie inside the tag's own element, before its closing >, or the tag
    // counts as missing.
    const size_t key = totals.find("size=\"", at);
    const size_t end = totals.find('>', at);
    if (key == std::string_view::npos || key > end) return -1;
    double value = 0;
    // Adding 6 skips the six characters of size=" to reach the digits.
    const char* first = totals.data() + key + 6;
    const auto [ptr, ec] = std::from_chars(first, totals.data() + totals.size(), value);
    return ec == std::errc() && ptr != first ? value : -1;
  };
  const double fast = size_of("<total type=\"fast\"");
  const double rest = size_of("<total type=\"rest\"");
  const double mapped = size_of("<total type=\"mmap\"");
  const double system = size_of("<system type=\"current\"");
  if (fast < 0 || rest < 0 || mapped < 0 || system < 0) return {};
  HeapFigures h;
  h.free_bytes = fast + rest;
  h.in_use_bytes = std::max(0.0, system - h.free_bytes) + mapped;
  // Each match opens one arena's element, so the number of matches is the arena count; each search
  // starts one past the last match.
  for (size_t at = report.find("<heap nr="); at != std::string_view::npos; at = report.find("<heap nr=", at + 1))
    h.arenas += 1;
  return h;
}

HeapFigures ReadHeapFigures() {
  char* text = nullptr;
  size_t size = 0;
  // The buffer and size are filled in only when the stream is flushed or closed, so they are read
  // after fclose and freed whatever the result.
  FILE* f = open_memstream(&text, &size);
  if (f == nullptr) return {};
  const int rc = malloc_info(0, f);
  std::fclose(f);
  HeapFigures h;
  // A failed report leaves every heap figure at its default.
  if (rc == 0 && text != nullptr) h = ParseMallocInfo(std::string_view(text, size));
  std::free(text);
  return h;
}

ProcessFigures ReadProcessFigures(const std::string& proc) {
  namespace fs = std::filesystem;
  ProcessFigures f;
  const fs::path self = fs::path(proc) / "self";
  // statm counts pages, so 2500 resident pages of 4096 bytes give 10240000 bytes.
  const double page = double(sysconf(_SC_PAGESIZE));
  {
    std::istringstream statm(ReadText(self / "statm"));
    double size = 0, resident = 0;
    // The second statm field is the resident page count; a short or unreadable file leaves the
    // figure unset.
    if (statm >> size >> resident) f.resident_bytes = resident * page;
  }
  {
    std::error_code ec;
    size_t n = 0;
    // An error opening or stepping through the listing stops the count where it is.
    for (fs::directory_iterator it(self / "fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
    // The listing's own descriptor is counted too: leave it out.
    if (n > 0) f.open_files = double(n - 1);
  }
  {
    // Field 22 of stat is the start in clock ticks after boot; the command (field 2) may hold
    // spaces, so fields are counted from its closing parenthesis.
    const std::string stat = ReadText(self / "stat");
    double boot = 0;
    std::istringstream procstat(ReadText(fs::path(proc) / "stat"));
    for (std::string key; procstat >> key;) {
      // btime in the system-wide stat is the boot time in seconds since the epoch; without it, no
      // start time is given.
      if (key == "btime") {
        procstat >> boot;
        break;
      }
    }
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && boot > 0) {
      std::istringstream fields(stat.substr(close + 1));
      std::string field;
      double ticks = 0;
      // After ")" come fields 3 onwards; the start time is the 20th of them.
      for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22) ticks = std::strtod(field.c_str(), nullptr);
      }
      // Ticks become seconds after boot: btime 1000000 with 500 ticks at 100 per second gives
      // 1000005.
      f.start_time_seconds = boot + ticks / double(sysconf(_SC_CLK_TCK));
    }
  }
  return f;
}

std::string Collect(const Sources& sources, system_clock::time_point now) {
  Exposition out;
  if (sources.ott) {
    // One snapshot serves receivers, channels and archives, so their series describe the same
    // configuration.
    const ott::Config config = sources.ott->Snapshot();
    CollectReceivers(out, config);
    CollectChannels(out, *sources.ott, config, now);
    CollectArchives(out, config);
    // The session table may be absent; its series are then left out.
    if (const auto& sessions = sources.ott->Sessions()) CollectSessions(out, *sessions);
  }
  if (sources.servers) {
    // A server that is not present passes a null pointer, and CollectServer adds nothing for it.
    CollectServer(out, "api", sources.servers->Api().get());
    CollectServer(out, "ott", sources.servers->Ott().get());
  }
  CollectProcess(out);
  return out.Text();
}

void RegisterRoutes(web::App& app, Sources sources) {
  // The route is held by a web application that the server manager owns: it keeps the managers
  // weakly, so that it neither keeps them alive nor is the last to let them go (a server
  // destroyed from its own background shutdown would have to join itself).
  std::weak_ptr<ott::Manager> ott = sources.ott;
  std::weak_ptr<server::Manager> servers = sources.servers;
  app.Get("/metrics", [ott = std::move(ott), servers = std::move(servers)](web::Ctx& c) -> web::Status {
    // The role check comes first, so a refused caller causes no collection.
    if (web::Status s = user::RequireRole(c, user::kObserverOrAdmin); !s.ok()) return s;
    // A manager that is already gone locks to null, and its part of the output is skipped.
    return c.Send(Collect(Sources{.ott = ott.lock(), .servers = servers.lock()}, system_clock::now()),
                  kContentType);
  });
}

}  // namespace vexa::core::metrics
