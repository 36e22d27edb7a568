#include "core/ott/handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/log.h"
#include "channel/hls.h"
#include "core/ott/manager.h"
#include "core/server/web/middleware.h"
#include "mpegts/packet.h"

namespace vexa::core::ott {

namespace web = server::web;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kPlaylistType = "application/vnd.apple.mpegURL";
constexpr std::string_view kSegmentType = "video/mp2t";

// Cache lifetimes, for the HTTP caches (edges) that may stand between viewers and this server.
// Anything that names a session belongs to one viewer: private, and asked again every time.
constexpr std::string_view kPrivate = "private, no-cache";
// Errors and the null-packet answer are never kept: a cache must not go on serving them once
// the name or the channel is back.
constexpr std::string_view kNoStore = "no-store";
// A sessionless segment name stands for the same bytes for as long as it resolves: names carry
// the variant's own key and number, so no other segment ever gets the same one.
constexpr std::string_view kImmutable = "public, max-age=86400, immutable";
// A closed range with absolute times lists the same archived segments until the archive drops
// the oldest; an hour keeps an edge from serving a list whose head has gone for long.
constexpr std::string_view kClosedRange = "public, max-age=3600";

// One transport packet of the null PID: what a segment name nobody issued gets, so that a
// player keeps going instead of failing on an error status.
const std::string& NullPacketBody() {
  static const std::string body(reinterpret_cast<const char*>(mpegts::NullPacket().data()),
                                mpegts::NullPacket().size());
  return body;
}

std::string_view LastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path between the leading "/" and the last "/": the group of a master path, the channel
// key of a media path.
std::string_view ParentPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A session id in a media playlist name: hexadecimal, at most 32 bits.
std::optional<uint32_t> ParseSessionId(std::string_view name) {
  if (name.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), v, 16);
  if (ec != std::errc() || ptr != name.data() + name.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// A viewer's number of seconds as a duration. Far-off values are held to about 126 years either
// way, which no archive reaches, so that the nanosecond arithmetic of the clocks cannot overflow.
std::chrono::nanoseconds Seconds(int64_t s) {
  constexpr int64_t kLimit = 4'000'000'000;
  return std::chrono::seconds(std::clamp<int64_t>(s, -kLimit, kLimit));
}

// A time value as an instant: seconds back from `now` when negative, else Unix seconds.
system_clock::time_point StartTime(int64_t start, system_clock::time_point now) {
  if (start < 0) return now + Seconds(start);
  return system_clock::time_point(Seconds(start));
}

// The viewer's address as the connection reports it, IPv4 peers of a dual-stack listener in
// their IPv4 form.
authorizer::Addr PeerAddr(const web::Ctx& c) {
  Result<authorizer::Addr> a = authorizer::Addr::Parse(c.RemoteIp());
  return a.ok() ? a->Unmap() : authorizer::Addr();
}

// The lifetime of a sessionless live playlist: half its target duration, at least a second.
// A viewer behind a cache then sees a new segment at most half a segment later than one asking
// this server, still well inside the three target durations a player keeps in hand, and each
// cache asks about twice per segment however many viewers it serves.
std::string LiveMaxAge(const std::optional<m3u8::Playlist>& playlist) {
  int64_t target = playlist ? std::chrono::ceil<std::chrono::seconds>(playlist->TargetDuration()).count() : 0;
  return fmt::format("public, max-age={}", std::max<int64_t>(1, target / 2));
}

web::Status sendMediaPlaylist(web::Ctx& c, const channel::HlsRequest& req,
                              const std::optional<m3u8::Playlist>& playlist, std::string_view cache_control) {
  c.Set("Cache-Control", cache_control);
  if (req.LastModified) c.Set("Last-Modified", web::HttpDate(*req.LastModified));
  c.SetStatus(200);
  return c.Send(playlist ? playlist->Encode() : m3u8::EmptyPlaylist().Encode(), kPlaylistType);
}

}  // namespace

std::optional<FileNameTimes> splitFileNamePath(std::string_view path) {
  std::vector<std::string_view> dots = Split(LastComponent(path), '.');
  if (dots.size() < 2 || dots[1] != "m3u8") return std::nullopt;
  std::string_view b = dots[0];
  if (b == "video" || b == "mono") return FileNameTimes{};
  constexpr std::string_view kRel = "timeshift_rel-";
  constexpr std::string_view kAbs = "timeshift_abs-";
  if (b.starts_with(kRel)) return FileNameTimes{"-" + std::string(b.substr(kRel.size())), ""};
  if (b.starts_with(kAbs)) return FileNameTimes{std::string(b.substr(kAbs.size())), ""};
  std::vector<std::string_view> parts = Split(b, '-');
  if (parts.size() < 3) return std::nullopt;
  if (parts[1] == "timeshift_rel") {
    if (parts[2].empty()) return std::nullopt;
    return FileNameTimes{"-" + std::string(parts[2]), ""};
  }
  if (parts[1].empty() || parts[2].empty()) return std::nullopt;
  FileNameTimes t{"-" + std::string(parts[1]), ""};
  if (parts[2] != "now") t.duration = std::string(parts[2]);
  return t;
}

std::optional<int64_t> getTimeValueString(std::string_view text) {
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

TrustedEdges ParseTrustedEdges(const char* value, std::string* problem) {
  TrustedEdges edges;
  if (value == nullptr) return edges;
  std::string_view rest(value);
  auto separator = [](char ch) { return ch == ',' || ch == ' ' || ch == '\t' || ch == '\n'; };
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && !separator(rest[end])) ++end;
    std::string_view item = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    if (item.empty()) continue;
    Result<authorizer::Prefix> p = authorizer::ParsePrefix(item);
    if (!p.ok()) {
      if (problem) *problem += fmt::format("{}{}: {}", problem->empty() ? "" : "; ", item, p.error().Text());
      continue;
    }
    edges.push_back(p->Unmap());
  }
  return edges;
}

authorizer::Addr ViewerAddr(const web::Ctx& c, const TrustedEdges& edges) {
  authorizer::Addr peer = PeerAddr(c);
  if (edges.empty()) return peer;
  bool trusted =
      std::any_of(edges.begin(), edges.end(), [&](const authorizer::Prefix& p) { return p.Contains(peer); });
  if (!trusted) return peer;
  Result<authorizer::Addr> real =
      authorizer::Addr::Parse(c.Get("X-Real-IP"), authorizer::Addr::Zone::kRefused);
  return real.ok() ? real->Unmap() : peer;
}

std::string getOrigin(const web::Ctx& c) {
  std::string host = c.Hostname();
  if (host.empty()) return "";
  return fmt::format("{}://{}", c.Protocol(), host);
}

web::Status segmentHandler(web::Ctx& c, channel::Variant& variant, std::string_view name) {
  std::optional<channel::Variant::SplitResult> split = variant.SplitName(name);
  return segmentHandler(c, variant, name, split);
}

web::Status segmentHandler(web::Ctx& c, channel::Variant& variant, std::string_view name,
                           const std::optional<channel::Variant::SplitResult>& split) {
  c.Set("Content-Type", kSegmentType);
  std::optional<channel::Variant::Found> found;
  if (split) found = variant.GetSegment(*split);
  if (!found) {
    c.Set("Cache-Control", kNoStore);
    c.SetStatus(200);
    return c.Send(NullPacketBody(), kSegmentType);
  }
  if (found->unavailable) {
    c.Set("Cache-Control", kNoStore);
    // The archive lost this segment: a null packet would pass for it, so the viewer gets an error.
    log::Printf("Error segment handler : {} {}: {}", variant.Path(), name, found->unavailable->Text());
    return web::HttpError(found->unavailable->Is(ErrorKind::kNotFound) ? 404 : 500);
  }
  std::shared_ptr<channel::segment::Sender> sender = found->sender;
  std::shared_ptr<channel::segment::BodyReader> reader = sender->NewReader();
  c.Set("Cache-Control", split && split->session == 0 ? kImmutable : kPrivate);
  c.SetStatus(200);
  // The body goes out block by block straight from the segment's memory (or the archived file)
  // on the connection's own pace; the segment stays handed out until the copy is over.
  return c.SendStream(
      [reader]() -> Result<std::optional<web::Chunk>> {
        Result<channel::segment::Piece> piece = reader->Next();
        if (!piece.ok()) return piece.error();
        if (piece->data.empty()) return std::optional<web::Chunk>();
        return std::optional<web::Chunk>(
            web::Chunk{{piece->data}, nullptr, piece->fd, piece->offset, piece->end_in_file});
      },
      [sender] { (void)sender->Close(); }, sender->ContentLength());
}

// ---- master ----

web::Status MasterHandler::GetHandler(web::Ctx& c) {
  c.SetRouteClass(kRouteMaster);
  return masterHandler(c, c.Query("start"), c.Query("duration"));
}

web::Status MasterHandler::GetFileNameHandler(web::Ctx& c) {
  c.SetRouteClass(kRouteMaster);
  std::optional<FileNameTimes> t = splitFileNamePath(c.Path());
  if (!t) return web::HttpError(400);
  return masterHandler(c, t->start, t->duration);
}

web::Status MasterHandler::masterHandler(web::Ctx& c, std::string_view start_text,
                                         std::string_view duration_text) {
  authorizer::Addr addr = ViewerAddr(c, edges_);
  channel::HlsRequest req;
  req.Date = system_clock::now();
  req.Origin = getOrigin(c);

  int64_t capacity = 0;
  for (const auto& v : variants_) capacity += v->SegmentCapacity();
  if (capacity == 0) return web::HttpError(425);

  std::optional<int64_t> start = getTimeValueString(start_text);
  std::optional<int64_t> duration = getTimeValueString(duration_text);
  std::shared_ptr<channel::HlsSession> timeshift;
  if (start) {
    system_clock::time_point at = StartTime(*start, req.Date);
    if (at < req.Date) timeshift = std::make_shared<channel::HlsSession>(at, std::chrono::nanoseconds(0));
    if (duration && timeshift) timeshift->Duration = Seconds(*duration);
  }
  // Nothing here depends on the session: a viewer turned away for readiness keeps none.
  if (!start && !duration) {
    for (const auto& v : variants_) {
      if (!v->IsLiveReady()) return web::HttpError(425);
    }
  }

  std::chrono::nanoseconds depth =
      variants_.empty() ? std::chrono::nanoseconds(0) : variants_.front()->StorageDuration();
  SessionRefusal refusal = SessionRefusal::kNone;
  auto created = manager_->Sessions()->NewSession(req.Date, addr.String(), depth,
                                                  std::string(ParentPath(c.Path())), timeshift, &refusal);
  if (!created) {
    switch (refusal) {
      case SessionRefusal::kAddressFull:
        return web::HttpError(429, "Too many viewer sessions from this address");
      case SessionRefusal::kTableFull: return web::HttpError(429, "Too many viewer sessions");
      case SessionRefusal::kNoFreeId: return web::HttpError(429, "No free viewer session, try again");
      default: log::Printf("Error create new connection: Free memory"); return web::HttpError(429);
    }
  }
  uint32_t id = created->first;

  auto answer = [variants = variants_, req, id, timeshift](web::Ctx& ctx) mutable -> web::Status {
    m3u8::Playlist playlist = req.MasterPlaylist(variants, id, timeshift.get());
    ctx.Set("Cache-Control", kPrivate);
    ctx.SetStatus(200);
    return ctx.Send(playlist.Encode(), kPlaylistType);
  };
  if (authorizer_.empty()) return answer(c);

  authorizer::Request areq;
  areq.ip = addr;
  areq.date = req.Date;
  areq.session_id = id;
  areq.path = std::string(c.Path());
  areq.user_agent = std::string(c.Get("User-Agent"));
  areq.origin = req.Origin;
  areq.query = std::string(c.RawQuery());
  auto decide = [manager = manager_, authorizer = authorizer_, areq = std::move(areq),
                 answer = std::move(answer)](web::Ctx& ctx) mutable -> web::Status {
    if (manager->Authorize(areq, authorizer) == authorizer::Action::deny) {
      // A refused viewer keeps nothing: its session would only hold a place under the limits.
      manager->Sessions()->RemoveSession(areq.session_id);
      return web::HttpError(403);
    }
    return answer(ctx);
  };
  // A decision that may ask a back end waits on another server: it runs on a worker thread so
  // that the connection threads keep serving everybody else meanwhile.
  if (manager_->AuthorizerMayWait(authorizer_)) return c.Defer(std::move(decide));
  return decide(c);
}

// ---- media ----

MediaHandler::MediaHandler(std::shared_ptr<Manager> manager, std::shared_ptr<channel::Variant> variant,
                           bool sessionless_names)
    : manager_(std::move(manager)),
      variant_(std::move(variant)),
      group_(ParentPath("/" + variant_->Path())),
      sessionless_names_(sessionless_names) {}

web::Status MediaHandler::Handle(web::Ctx& c) {
  std::string_view file = LastComponent(c.Path());
  auto dot = file.find('.');
  if (dot == std::string_view::npos) return web::HttpError(400);
  std::string_view name = file.substr(0, dot);
  std::string_view ext = file.substr(dot + 1);
  c.SetRouteClass(ext == "ts" ? kRouteSegment : kRoutePlaylist);

  if (manager_ && !manager_->IsChannelActive(std::string(ParentPath(c.Path())))) return web::HttpError(410);
  if (!variant_->IsValid()) return web::HttpError(503);

  if (ext == "ts") {
    if (manager_ && !manager_->IsEnoughMemoryFor())
      log::Printf("Error segment handler : Not Enough Memory, Free memory");
    // The name is resolved once, for the session check and for the body.
    std::optional<channel::Variant::SplitResult> split = variant_->SplitName(name);
    if (manager_) {
      // A segment goes only to a live session of this channel group (or, where access names
      // are configured, to a sessionless name); anything else gets the answer of a name
      // nobody issued.
      bool allowed = false;
      if (split && split->session == 0) {
        allowed = sessionless_names_;
      } else if (split) {
        allowed = manager_->Sessions()->FetchSegment(split->session, group_, split->sequence);
      }
      if (!allowed) {
        c.Set("Cache-Control", kNoStore);
        c.SetStatus(200);
        return c.Send(NullPacketBody(), kSegmentType);
      }
    }
    return segmentHandler(c, *variant_, name, split);
  }
  if (ext != "m3u8") return web::HttpError(400);

  channel::HlsRequest req;
  req.Date = system_clock::now();
  req.Origin = getOrigin(c);
  if (!manager_) {
    std::optional<m3u8::Playlist> playlist = req.MediaPlaylist(*variant_, nullptr, 0);
    return sendMediaPlaylist(c, req, playlist, LiveMaxAge(playlist));
  }

  std::optional<uint32_t> id = ParseSessionId(name);
  if (!id) return web::HttpError(400);
  std::optional<Session> session = manager_->Sessions()->ResumeSession(
      *id, variant_->StorageDuration() > std::chrono::nanoseconds(0), group_);
  if (!session) return web::HttpError(404);
  std::optional<m3u8::Playlist> playlist = req.MediaPlaylist(*variant_, session->Hls().get(), *id);
  if (!playlist) return web::HttpError(400);
  return sendMediaPlaylist(c, req, playlist, kPrivate);
}

// ---- VOD access ----

web::Status VodHandler::Handle(web::Ctx& c) {
  c.SetRouteClass(kRouteVod);
  std::optional<int64_t> duration = getTimeValueString(c.Query("duration"));
  std::optional<int64_t> start = getTimeValueString(c.Query("start"));
  if (!duration || !start) return web::HttpError(400);
  channel::HlsRequest req;
  req.Date = system_clock::now();
  req.Origin = getOrigin(c);
  system_clock::time_point from = StartTime(*start, req.Date);
  std::optional<m3u8::Playlist> playlist = req.VodMediaPlaylist(*variant_, from, Seconds(*duration), 0);
  if (!playlist) return web::HttpError(400);
  // A range given in absolute times that has ended lists the same segments on every request; a
  // range still growing, or one counted back from now (which moves with the clock), is as
  // short-lived as the live playlist.
  const bool closed = *start >= 0 && *duration >= 0 && from + Seconds(*duration) <= req.Date;
  c.Set("Cache-Control", closed ? std::string(kClosedRange) : LiveMaxAge(playlist));
  c.SetStatus(200);
  return c.Send(playlist->Encode(), kPlaylistType);
}

// ---- registration ----

namespace {

struct registerVariants {
  std::shared_ptr<channel::Variant> variant;
  std::string chName;
  std::string variantName;
};

// Every error of a viewer route is marked uncacheable, including those of deferred work.
web::Handler NoStoreOnError(web::Handler next) {
  return [next = std::move(next)](web::Ctx& c) -> web::Status {
    web::Status st = next(c);
    if (!st.ok()) {
      c.Set("Cache-Control", kNoStore);
      return st;
    }
    if (auto deferred = c.TakeDeferred()) {
      return c.Defer([deferred = std::move(deferred)](web::Ctx& ctx) {
        web::Status late = deferred(ctx);
        if (!late.ok()) ctx.Set("Cache-Control", kNoStore);
        return late;
      });
    }
    return st;
  };
}

// The access-name routes carry no session, so nothing upstream has asked the group's
// authorizer: each request is decided on its own, with the token (if any) from its query and
// session id 0. A group without an authorizer serves them as they are.
web::Handler Authorized(std::shared_ptr<Manager> manager, const std::string& authorizer, TrustedEdges edges,
                        web::Handler next) {
  if (authorizer.empty()) return next;
  return [manager = std::move(manager), authorizer, edges = std::move(edges),
          next = std::move(next)](web::Ctx& c) -> web::Status {
    authorizer::Request areq;
    areq.ip = ViewerAddr(c, edges);
    areq.date = system_clock::now();
    areq.session_id = 0;
    areq.path = std::string(c.Path());
    areq.user_agent = std::string(c.Get("User-Agent"));
    areq.origin = getOrigin(c);
    areq.query = std::string(c.RawQuery());
    auto decide = [manager, authorizer, areq = std::move(areq), next](web::Ctx& ctx) -> web::Status {
      if (manager->Authorize(areq, authorizer) == authorizer::Action::deny) return web::HttpError(403);
      return next(ctx);
    };
    if (manager->AuthorizerMayWait(authorizer)) return c.Defer(std::move(decide));
    return decide(c);
  };
}

// What the edge authorization route knows of one running channel: its access playlists (paths
// without query) and the group's authorizer.
struct EdgeChannel {
  std::string group;   // "/G/": the masters of the group live right below it
  std::string prefix;  // "/G/N/"
  std::string media_access;
  std::string vod_access;
  std::string authorizer;
};

// The edge authorization route. The edge forwards the viewer's target and address; the decision
// is the one this server would take for the viewer asking it directly. An access playlist is put
// to the group's authorizer as its own route does. Every other path of a running channel (the
// master, session playlists and segments) is admitted here: the edge does not cache those and the
// origin decides them on their own route, or, for sessionless segments, asks nothing, as it does
// for a direct viewer. Anything else, and any peer that is not a trusted edge, is refused.
web::Handler EdgeAuth(std::shared_ptr<Manager> manager, TrustedEdges edges,
                      std::vector<EdgeChannel> channels) {
  return [manager = std::move(manager), edges = std::move(edges),
          channels = std::move(channels)](web::Ctx& c) -> web::Status {
    c.Set("Cache-Control", kNoStore);
    authorizer::Addr peer = PeerAddr(c);
    if (!std::any_of(edges.begin(), edges.end(),
                     [&](const authorizer::Prefix& p) { return p.Contains(peer); }))
      return web::HttpError(403);
    auto target = boost::urls::parse_origin_form(c.Get("X-Original-URI"));
    Result<authorizer::Addr> viewer =
        authorizer::Addr::Parse(c.Get("X-Real-IP"), authorizer::Addr::Zone::kRefused);
    if (!target || !viewer.ok()) return web::HttpError(400);
    std::string path(target->encoded_path());
    // The longest prefix names the channel: a group name may itself hold "/".
    const EdgeChannel* channel = nullptr;
    bool master = false;
    for (const EdgeChannel& ch : channels) {
      if (path.starts_with(ch.prefix) && (!channel || ch.prefix.size() > channel->prefix.size()))
        channel = &ch;
      if (path.starts_with(ch.group) && path.find('/', ch.group.size()) == std::string::npos) master = true;
    }
    if (channel == nullptr) return master ? c.SendStatus(204) : web::HttpError(403);
    std::string_view file = std::string_view(path).substr(channel->prefix.size());
    auto is_access = [&](const std::string& name) {
      return !name.empty() && file.starts_with(name + ".m3u8");
    };
    if (channel->authorizer.empty() ||
        (!is_access(channel->media_access) && !is_access(channel->vod_access))) {
      return c.SendStatus(204);
    }
    authorizer::Request areq;
    areq.ip = viewer->Unmap();
    areq.date = system_clock::now();
    areq.session_id = 0;
    areq.path = path;
    areq.user_agent = std::string(c.Get("User-Agent"));
    areq.origin = getOrigin(c);
    areq.query = std::string(target->encoded_query());
    auto decide = [manager, authorizer = channel->authorizer,
                   areq = std::move(areq)](web::Ctx& ctx) -> web::Status {
      if (manager->Authorize(areq, authorizer) == authorizer::Action::deny) return web::HttpError(403);
      return ctx.SendStatus(204);
    };
    if (manager->AuthorizerMayWait(channel->authorizer)) return c.Defer(std::move(decide));
    return decide(c);
  };
}

}  // namespace

void Manager::RegisterOttHandlers(web::App& app) {
  app.SetRouteClasses({std::begin(kOttRouteClassNames), std::end(kOttRouteClassNames)});
  app.Get("/hwinfo", web::Monitor("Vexa Hardware Monitor"));
  std::unique_lock lock(lockChannels_);
  if (config_.disable_hls) return;
  // The routes are built from copies that carry their variant names; the configuration itself
  // is not touched.
  std::map<std::string, std::map<std::string, Channel>> groups;
  for (const auto& [key, ch] : config_.channels) {
    auto split = SplitChannelId(key);
    if (!split) continue;
    Channel named = ch;
    named.variant_name = std::string(split->second);
    groups[std::string(split->first)][key] = std::move(named);
  }
  RegisterOttPlaylistHandler(app, groups);
}

void Manager::RegisterOttPlaylistHandler(
    web::App& app, const std::map<std::string, std::map<std::string, Channel>>& groups) {
  std::shared_ptr<Manager> self = Shared();
  std::optional<HlsAccess>& hlsaccess = config_.hlsaccess;
  // The default name is kept, as the file will show it from the next change on.
  if (hlsaccess && hlsaccess->index.empty()) hlsaccess->index = "index";
  const std::string index = hlsaccess ? hlsaccess->index : "index";
  const std::string media_access = hlsaccess ? hlsaccess->media_access : "";
  const std::string vod_access = hlsaccess ? hlsaccess->vod_access : "";
  // The access playlists name their segments without a session.
  const bool sessionless = !media_access.empty() || !vod_access.empty();
  std::string problem;
  TrustedEdges edges = ParseTrustedEdges(std::getenv(kTrustedEdgesVariable), &problem);
  if (!problem.empty()) log::Printf("Error {}: {}", kTrustedEdgesVariable, problem);
  std::vector<EdgeChannel> edge_channels;

  for (const auto& [group, members] : groups) {
    std::string group_authorizer;
    std::vector<std::shared_ptr<channel::Variant>> variants;
    std::vector<registerVariants> running;
    for (const auto& [key, ch] : members) {
      std::chrono::nanoseconds depth = storageDepth(ch);
      auto it = activeChannels_.find(key);
      if (it == activeChannels_.end() || !it->second->variant) continue;
      it->second->variant->SetStorageDuration(depth);
      if (group_authorizer.empty()) group_authorizer = ch.authorizer;
      variants.push_back(it->second->variant);
      running.push_back({it->second->variant, group, ch.variant_name});
    }
    if (variants.empty()) continue;

    auto master = [&](bool file_name) -> web::Handler {
      auto h = std::make_shared<MasterHandler>(self, group_authorizer, variants, edges);
      if (file_name) return NoStoreOnError([h](web::Ctx& c) { return h->GetFileNameHandler(c); });
      return NoStoreOnError([h](web::Ctx& c) { return h->GetHandler(c); });
    };
    app.Get(fmt::format("/{}/{}.{}", group, index, "m3u8"), master(false));
    for (std::string_view form : {"video", "video-*", "mono", "mono-*", "timeshift_rel-*", "timeshift_abs-*"})
      app.Get(fmt::format("/{}/{}.{}", group, form, "m3u8"), master(true));

    for (const registerVariants& rv : running) {
      if (!media_access.empty()) {
        auto h = std::make_shared<MediaHandler>(nullptr, rv.variant);
        app.Get(fmt::format("/{}/{}/{}.{}", rv.chName, rv.variantName, media_access, "m3u8") + "*",
                NoStoreOnError(
                    Authorized(self, group_authorizer, edges, [h](web::Ctx& c) { return h->Handle(c); })));
      }
      if (!vod_access.empty()) {
        auto h = std::make_shared<VodHandler>(rv.variant);
        app.Get(fmt::format("/{}/{}/{}.{}", rv.chName, rv.variantName, vod_access, "m3u8") + "*",
                NoStoreOnError(
                    Authorized(self, group_authorizer, edges, [h](web::Ctx& c) { return h->Handle(c); })));
      }
      auto h = std::make_shared<MediaHandler>(self, rv.variant, sessionless);
      app.Get(fmt::format("/{}/{}/", rv.chName, rv.variantName) + "*",
              NoStoreOnError([h](web::Ctx& c) { return h->Handle(c); }));
      edge_channels.push_back(EdgeChannel{fmt::format("/{}/", rv.chName),
                                          fmt::format("/{}/{}/", rv.chName, rv.variantName), media_access,
                                          vod_access, group_authorizer});
    }
  }
  if (!edges.empty()) app.Get(kEdgeAuthPath, EdgeAuth(self, edges, std::move(edge_channels)));
}

bool Manager::AuthorizerMayWait(const std::string& id) {
  std::shared_lock lock(lockAuthorizers_);
  auto it = config_.authorizers.find(id);
  return it != config_.authorizers.end() && !it->second.backend.empty();
}

std::shared_ptr<Manager> Manager::Shared() {
  if (auto p = weak_from_this().lock()) return p;
  // A manager not owned by a shared pointer (tests): the caller keeps it alive.
  return std::shared_ptr<Manager>(this, [](Manager*) {});
}

}  // namespace vexa::core::ott
