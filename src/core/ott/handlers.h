#pragma once
// The viewer routes of the ott server: master playlists of channel groups (which open viewer
// sessions and ask the group's authorizer), media playlists and segments of each running
// channel, the sessionless media-access and VOD-access playlists, and the hardware monitor.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/variant.h"
#include "core/ott/authorizer/net.h"
#include "core/server/web/app.h"

namespace vexa::core::ott {

class Manager;

// The start and duration texts a master file name carries; absent ones are empty.
struct FileNameTimes {
  std::string start;
  std::string duration;
};

// The times in a master playlist file name: video.m3u8 and mono.m3u8 (live),
// timeshift_rel-S.m3u8 (S seconds back), timeshift_abs-T.m3u8 (from Unix time T),
// video-timeshift_rel-S.m3u8, video-S-now.m3u8 (S seconds back, open-ended) and video-S-D.m3u8
// (D seconds from S seconds back), "mono-" alike. None when the name is not one of these.
std::optional<FileNameTimes> splitFileNamePath(std::string_view path);

// A time value: a decimal signed 64-bit integer after trimming white space; otherwise absent.
std::optional<int64_t> getTimeValueString(std::string_view text);

// "scheme://host" of a request, trusting the forwarding headers; empty without a host.
std::string getOrigin(const server::web::Ctx& c);

// The answer for a segment name of a variant: its body streamed from memory or the archive, or
// one null transport packet when the variant does not know the name.
server::web::Status segmentHandler(server::web::Ctx& c, channel::Variant& variant, std::string_view name);
// The same for a name already resolved by the variant's SplitName (none: not one of its names).
server::web::Status segmentHandler(server::web::Ctx& c, channel::Variant& variant, std::string_view name,
                                   const std::optional<channel::Variant::SplitResult>& split);

// The route classes the ott server counts its answers under, in the order they are named to its
// web application; the rest (the hardware monitor, unknown paths) count as "other".
enum OttRouteClass : int { kRouteMaster, kRoutePlaylist, kRouteSegment, kRouteVod };
inline constexpr std::string_view kOttRouteClassNames[] = {"master", "playlist", "segment", "vod"};

// The HTTP caches (edges) allowed to speak for their viewers: from these peers, and only from
// them, the viewer's address is read from X-Real-IP, and the edge authorization route answers.
using TrustedEdges = std::vector<authorizer::Prefix>;

// The name of the environment variable listing the trusted edges: addresses or prefixes
// ("10.0.0.7", "10.1.0.0/16", "any") separated by commas or white space. Unset or empty: none.
inline constexpr const char* kTrustedEdgesVariable = "VEXA_TRUSTED_EDGES";

// The edges of the variable's text (null: none). Entries that do not parse are left out and
// named in `problem`.
TrustedEdges ParseTrustedEdges(const char* value, std::string* problem = nullptr);

// The viewer's address: the connection's peer (IPv4 peers of a dual-stack listener in their IPv4
// form), or the X-Real-IP the peer sends when the peer is a trusted edge. A trusted edge that
// sends no usable X-Real-IP is taken for the viewer itself.
authorizer::Addr ViewerAddr(const server::web::Ctx& c, const TrustedEdges& edges);

// The route an edge asks before serving a sessionless playlist from its cache (nginx
// auth_request): the original request's target in X-Original-URI and the viewer's address in
// X-Real-IP. Answers 204 when the viewer may have it and 403 when not, or when the asking peer is
// not a trusted edge.
inline constexpr std::string_view kEdgeAuthPath = "/auth";

class MasterHandler {
 public:
  MasterHandler(std::shared_ptr<Manager> manager, std::string authorizer,
                std::vector<std::shared_ptr<channel::Variant>> variants, TrustedEdges edges = {})
      : manager_(std::move(manager)),
        authorizer_(std::move(authorizer)),
        variants_(std::move(variants)),
        edges_(std::move(edges)) {}

  // Times from the query parameters "start" and "duration".
  server::web::Status GetHandler(server::web::Ctx& c);
  // Times from the file name.
  server::web::Status GetFileNameHandler(server::web::Ctx& c);

 private:
  server::web::Status masterHandler(server::web::Ctx& c, std::string_view start, std::string_view duration);

  std::shared_ptr<Manager> manager_;
  std::string authorizer_;
  std::vector<std::shared_ptr<channel::Variant>> variants_;
  TrustedEdges edges_;
};

class MediaHandler {
 public:
  // Without a manager: the sessionless media-access playlist (and no running check). With one,
  // media playlists and segments are served to the sessions of the variant's channel group
  // only; `sessionless_names` admits the segment names of the access playlists (session 0),
  // which exist when a media-access or VOD-access name is configured.
  MediaHandler(std::shared_ptr<Manager> manager, std::shared_ptr<channel::Variant> variant,
               bool sessionless_names = false);
  server::web::Status Handle(server::web::Ctx& c);

 private:
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<channel::Variant> variant_;
  std::string group_;  // the channel group of the variant
  bool sessionless_names_ = false;
};

class VodHandler {
 public:
  explicit VodHandler(std::shared_ptr<channel::Variant> variant) : variant_(std::move(variant)) {}
  server::web::Status Handle(server::web::Ctx& c);

 private:
  std::shared_ptr<channel::Variant> variant_;
};

}  // namespace vexa::core::ott
