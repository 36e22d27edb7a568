/*
 * Runs an RTSP receiver: Open parses the source URL and its "#" options into a Client, and
 * MainLoop repeats sessions until stopped. Each session builds an RTP demuxer and a packet
 * handler, sets up the tracks the demuxer accepts, then plays, with packets passing through
 * rtpSync into the demuxer. Between sessions the loop counts a reconnect, marks the source failed
 * and waits out the rest of min_cycle.
 */
#include "receiver/rtsp/rtsp.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>
#include <variant>

#include "base/log.h"
#include "base/version.h"
#include "transport/timing/stage.h"

namespace vexa::receiver::rtsp {

namespace {

namespace lib = ::vexa::rtsp;
using Clock = std::chrono::steady_clock;

// ASCII lowercase byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Options {
  bool tcp = false;
  std::optional<std::string> timeout;  // the value, when given and not empty
};

// The options after "#", read as a query string: "&"-separated pairs, each part validly
// percent-encoded, no ";" separators.
Result<Options> ParseOptions(std::string_view fragment) {
  // Any ";" fails the whole address before parsing, whatever its position.
  if (fragment.find(';') != std::string_view::npos) return Error("invalid semicolon separator in query");
  auto params = boost::urls::parse_query(fragment);
  if (!params) return Error(fmt::format("invalid query \"{}\": {}", fragment, params.error().message()));
  Options o;
  for (const auto& p : *params) {
    const std::string key = p.key.decode();
    if (key == "tcp") o.tcp = true;
    // Only the first non-empty timeout counts: "#timeout=&timeout=7&timeout=9" yields "7".
    if (key == "timeout" && p.has_value && !p.value.empty() && !o.timeout) o.timeout = p.value.decode();
  }
  return o;
}

Result<std::chrono::seconds> ParseSeconds(const std::string& value) {
  int64_t n = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, n);
  // Accepts only a whole string of digits from 0 to 86400: "30" passes, while "30s" stops early at
  // "s" and "-1" is negative, so both fail.
  if (ec != std::errc() || ptr != end || n < 0 || n > 24 * 3600) {
    return Error(fmt::format("not a whole number of seconds: \"{}\"", value), ErrorKind::kInvalid);
  }
  return std::chrono::seconds(n);
}

// The packet handler of one session: reports every packet to the segment monitor and lets one
// packet at a time into the demuxer.
class rtpSync final : public lib::MediaHandler {
 public:
  rtpSync(const std::string& receiver_id, rtp::Demuxer& output, stream::SourceState& source,
          std::stop_token ctx)
      : counter_(input::CounterFor(receiver_id)), output_(output), source_(source), ctx_(std::move(ctx)) {}

  // One lock serializes all three callbacks, so the demuxer sees one packet or report at a time.
  void OnRTP(int mediaId, std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    // Counted before demuxing, so the monitor sees traffic even for packets the demuxer drops.
    counter_->Add(static_cast<int64_t>(packet.size()));
    source_.Received(packet.size());
    output_.OnRTP(ctx_, mediaId, packet);
  }
  // Sender reports align the tracks when the PLAY answer had no RTP-Info.
  void OnRTCP(int mediaId, std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);
    output_.OnRTCP(mediaId, packet);
  }
  void OnPlay(const std::vector<RtpInfo>& info) override {
    std::lock_guard lock(mu_);
    for (const RtpInfo& i : info) output_.SetRtpInfo(i.mediaId, i.seq, i.rtptime);
  }

 private:
  std::mutex mu_;
  const std::shared_ptr<input::ByteCounter> counter_;
  rtp::Demuxer& output_;  // guarded by mu_
  stream::SourceState& source_;
  std::stop_token ctx_;
};

}  // namespace

// Maps one SDP media to a demuxer track, or nullopt for anything else: H.264 and H.265 keep their
// non-empty parameter sets, in VPS, SPS, PPS order for H.265; MPEG-4 audio only in AAC-hbr mode,
// matched case-insensitively.
std::optional<rtp::Track> toTrack(const lib::Media& media) {
  if (const auto* h = std::get_if<lib::MediaH264>(&media)) {
    rtp::Track t{rtp::TrackCodec::kH264, h->ClockRate, {}, {}};
    if (!h->SPS.empty()) t.parameterSets.push_back(h->SPS);
    if (!h->PPS.empty()) t.parameterSets.push_back(h->PPS);
    return t;
  }
  if (const auto* h = std::get_if<lib::MediaH265>(&media)) {
    rtp::Track t{rtp::TrackCodec::kH265, h->ClockRate, {}, {}};
    for (const auto* ps : {&h->VPS, &h->SPS, &h->PPS}) {
      if (!ps->empty()) t.parameterSets.push_back(*ps);
    }
    return t;
  }
  if (const auto* m = std::get_if<lib::MediaMPEG4>(&media)) {
    if (Lower(m->Mode) != "aac-hbr") return std::nullopt;
    return rtp::Track{rtp::TrackCodec::kAAC, m->ClockRate, {}, m->Config};
  }
  return std::nullopt;
}

Client::Client(Timing timing) : timing_(timing) {}

Result<std::unique_ptr<Client>> Client::Open(const std::string& receiver_id, const std::string& source,
                                             const std::string& name,
                                             std::shared_ptr<stream::OutputWriter> output, Timing timing) {
  auto parsed = boost::urls::parse_uri(source);
  if (!parsed) {
    return Error(fmt::format("rtsp receiver: address format: not a valid URL ({})", parsed.error().message()),
                 ErrorKind::kInvalid);
  }
  boost::urls::url u(*parsed);
  Options options;
  // The fragment carries receiver options only; it is removed so it is not part of the URL handed
  // to the library client.
  if (u.has_fragment()) {
    auto o = ParseOptions(u.encoded_fragment());
    if (!o) {
      return Error(fmt::format("rtsp receiver: address options: {}", o.error().Text()), ErrorKind::kInvalid);
    }
    options = std::move(*o);
    u.remove_fragment();
  }
  std::unique_ptr<Client> c(new Client(std::move(timing)));
  c->name_ = name;
  c->receiverId_ = receiver_id;
  c->sourceURL_ = std::move(u);
  c->useTCP_ = options.tcp;
  if (options.timeout) {
    // A bad timeout is logged and ignored, leaving timeout_ as it was, whereas bad option syntax
    // fails the open: "#timeout=abc" still opens.
    if (auto seconds = ParseSeconds(*options.timeout)) {
      c->timeout_ = *seconds;
    } else {
      log::Printf("rtsp receiver: address options: timeout: {}", seconds.error().Text());
    }
  }
  c->output_ = std::move(output);
  return c;
}

Status Client::mainLoopStep(std::stop_token ctx, stream::SourceState& source) {
  transport::timing::Options options;
  // Read per session, so a segment-length source installed after Open reaches the next session.
  options.segmentDuration = input::CurrentSegmentDurationSource();
  // Declared before the library client: its reading tasks use both until it is closed.
  rtp::Demuxer demuxer(name_, output_, timeline_, options);
  // Declared between demuxer and client, so it is destroyed after the client is closed and before
  // the demuxer it refers to.
  rtpSync sync(receiverId_, demuxer, source, ctx);

  lib::Client client;
  client.UseTCP = useTCP_;
  client.URL = sourceURL_;
  client.UserAgent = base::Agent();
  client.ConnectTimeout = timeout_;
  client.RequestTimeout = timeout_;
  if (timing_.no_data > std::chrono::nanoseconds::zero()) client.NoDataTimeout = timing_.no_data;
  // However the session ends, the server hears TEARDOWN once a session was set up.
  struct Closer {
    lib::Client& c;
    ~Closer() { c.Close(); }
  } closer{client};

  if (Status st = client.Start(ctx); !st) return st;
  const std::vector<lib::SdpItem>& sdp = client.GetSDP();
  size_t accepted = 0;
  for (size_t i = 0; i < sdp.size(); ++i) {
    if (!sdp[i].media) continue;
    std::optional<rtp::Track> track = toTrack(*sdp[i].media);
    const int mediaId = static_cast<int>(i);
    // Tracks that cannot be mapped or that the demuxer refuses are skipped without setup; a
    // failing Setup ends the session.
    if (!track || !demuxer.SetMedia(mediaId, *track)) continue;
    if (Status st = client.Setup(ctx, mediaId, sdp[i].URL); !st) return st;
    ++accepted;
  }
  // A description with nothing we can play is the source's fault, and worth retrying: a camera
  // that is still booting may describe an empty session.
  if (accepted == 0) return Error("no usable track in the session description");

  Status st = client.Play(ctx, sync);
  if (!st) return st;
  // Play returning without error means the session stopped; only a stop request counts as a clean
  // end, so MainLoop retries otherwise.
  if (ctx.stop_requested()) return Ok();
  return Error("session closed by the server");
}

void Client::MainLoop(std::stop_token ctx) {
  // One SourceState spans all sessions, so its receive counts and failure reports carry across
  // reconnects.
  stream::SourceState source(*output_);
  std::mutex mu;
  std::condition_variable_any cv;
  while (!ctx.stop_requested()) {
    const auto start = Clock::now();
    const Status st = mainLoopStep(ctx, source);
    if (ctx.stop_requested()) return;
    log::Printf("rtsp receiver: {}", st ? std::string("session ended") : st.error().Text());
    output_->Counters.Add(output_->Counters.reconnects);
    source.Failed(st ? std::string("session ended") : st.error().Text());
    const auto elapsed = Clock::now() - start;
    // Rate-limits reconnects: a session ending after 200 ms with a min_cycle of 1 s waits 800 ms
    // more.
    if (elapsed < timing_.min_cycle) {
      std::unique_lock lock(mu);
      // The predicate is always false, so only the timeout or a stop on ctx ends the wait; mu
      // exists only because the wait needs a lock.
      cv.wait_for(lock, ctx, timing_.min_cycle - elapsed, [] { return false; });
    }
  }
}

}  // namespace vexa::receiver::rtsp
