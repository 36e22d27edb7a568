#include "receiver/http/hls/hls.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/log.h"
#include "m3u8/m3u8.h"
#include "receiver/http/hls/playlist.h"
#include "receiver/http/hls/segment.h"
#include "receiver/http/pool/pool.h"

namespace vexa::receiver::http::hls {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Downloaded segments waiting for the demuxer; the paced demuxer holds the download task back.
constexpr size_t kResultDepth = 3;
// Segments waiting for their download; one playlist brings at most kMaxNewSegments.
constexpr size_t kRequestDepth = 3;
// A key is 16 bytes; anything much longer is an error page, not a key.
constexpr uint64_t kMaxKeyBytes = 1024;
// How many delivered segments the run remembers to recognise a restarted numbering.
constexpr size_t kRecentKept = 16;
// Polls in a row that bring nothing new, in target durations, before the playlist counts as dead.
constexpr int kDeadPolls = 3;

// The segments the download task hands to the input task, then its final error.
class Results {
 public:
  // Waits while the queue is full; false when `stop` came first (the segment stays with the
  // caller).
  bool Put(std::stop_token stop, std::unique_ptr<Segment>& segment) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return queue_.size() < kResultDepth; })) return false;
    queue_.push_back(std::move(segment));
    cv_.notify_all();
    return true;
  }

  void Finish(Error error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
    cv_.notify_all();
  }

  // The next segment, or once none is left the final error; neither when `ctx` came first.
  // Segments go first so that what was downloaded before a failure is still delivered.
  std::pair<std::unique_ptr<Segment>, std::optional<Error>> Take(std::stop_token ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, ctx, [&] { return !queue_.empty() || error_.has_value(); });
    if (!queue_.empty()) {
      std::unique_ptr<Segment> s = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      return {std::move(s), std::nullopt};
    }
    return {nullptr, error_};
  }

  // Releases what nobody will take.
  void Clear() {
    std::lock_guard lock(mu_);
    queue_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<Segment>> queue_;  // guarded by mu_
  std::optional<Error> error_;                  // guarded by mu_
};

// Reads a playlist body after `prefix` (bytes already read), up to the playlist cap. A body
// whose first bytes cannot start a playlist fails at once: an endless transport stream taken
// for a playlist is not read any further.
Result<std::string> ReadPlaylistBody(transport::http::Response& r, std::string prefix) {
  constexpr size_t kStep = 64 * 1024;
  constexpr size_t kHead = 16;
  std::string body = std::move(prefix);
  bool checked = false;
  for (;;) {
    if (!checked) {
      const size_t nl = body.find('\n');
      if (nl != std::string::npos || body.size() >= kHead) {
        checked = true;
        Result<m3u8::Playlist> head = m3u8::Decode(std::string_view(body).substr(0, std::min(nl, kHead)));
        if (!head.ok()) return head.error();
      }
    }
    if (body.size() > pool::kMaxPlaylistBytes) {
      return Error(fmt::format("playlist longer than {} bytes", pool::kMaxPlaylistBytes),
                   ErrorKind::kInvalid);
    }
    const size_t old = body.size();
    body.resize(old + kStep);
    Result<size_t> n = r.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + old, kStep));
    if (!n.ok()) return n.error();
    body.resize(old + *n);
    if (*n == 0) return body;
  }
}

struct Fetched {
  m3u8::Playlist playlist;
  std::string url;  // the address that answered, after redirects
};

// The download side of one attempt: playlists, keys and segments, one request at a time.
class Client {
 public:
  Client(Attempt& attempt, RunState state, std::stop_token stop, Results& results)
      : a_(attempt),
        run_(std::move(state)),
        stop_(std::move(stop)),
        results_(results),
        counter_(input::CounterFor(attempt.receiverId)) {}

  // Runs until a step fails or the attempt is stopped; the error says which.
  Error download() {
    Status st = downloadMasterPlaylist();
    while (st.ok()) {
      st = downloadSegments();
      if (!st.ok()) break;
      if (endList_) {
        st = Error("hls media playlist: playlist ended (#EXT-X-ENDLIST)", ErrorKind::kEof);
        break;
      }
      st = downloadMediaPlaylist();
    }
    requests_.clear();
    if (stop_.stop_requested()) return input::Cancelled();
    return st.error();
  }

 private:
  Status downloadMasterPlaylist() {
    lastSegmentSequence_ = -1;
    targetDuration_ = nanoseconds(0);
    variantURL_.clear();
    Status st = [&]() -> Status {
      m3u8::Playlist playlist;
      std::string base;
      if (!firstUsed_) {
        firstUsed_ = true;
        base = a_.first.url.empty() ? a_.sourceUrl : a_.first.url;
        Result<std::string> body = ReadPlaylistBody(a_.first, std::move(a_.firstBytes));
        a_.first.Close();
        if (!body.ok()) return body.error();
        Result<m3u8::Playlist> p = m3u8::Decode(*body);
        if (!p.ok()) return p.error();
        playlist = std::move(*p);
        lastUpdateTime_ = started_;
      } else {
        lastUpdateTime_ = Clock::now();
        Result<Fetched> f = getPlaylist(a_.sourceUrl);
        if (!f.ok()) return f.error();
        playlist = std::move(f->playlist);
        base = std::move(f->url);
      }
      if (const m3u8::ExtStreamInf* v = PickVariant(playlist)) {
        Result<std::string> url = ResolveURL(base, v->Address);
        if (!url.ok()) return Error::Wrap("variant url", url.error());
        variantURL_ = std::move(*url);
        return Ok();
      }
      variantURL_ = a_.sourceUrl;
      return checkMediaPlaylist(playlist, base);
    }();
    if (!st.ok()) return Error::Wrap("hls master playlist", st.error());
    return Ok();
  }

  Result<Fetched> getPlaylist(const std::string& url) {
    Result<transport::http::Response> r =
        pool::Get(stop_, url, a_.timing.playlist_deadline, pool::kMaxPlaylistBytes);
    if (!r.ok()) return r.error();
    Result<std::string> body = ReadPlaylistBody(*r, {});
    r->Close();
    if (!body.ok()) return body.error();
    Result<m3u8::Playlist> p = m3u8::Decode(*body);
    if (!p.ok()) return p.error();
    return Fetched{std::move(*p), r->url.empty() ? url : r->url};
  }

  // Queues the new segments of a media playlist; `base` is the address it came from.
  Status checkMediaPlaylist(const m3u8::Playlist& playlist, const std::string& base) {
    const Clock::time_point now = Clock::now();
    targetDuration_ = PollInterval(playlist);
    const bool first = !examined_;
    if (first) {
      examined_ = true;
      lastSegmentSequence_ = ContinueAfter(run_, variantURL_, playlist, base);
    }
    Examination ex = Examine(playlist, lastSegmentSequence_);
    if (!first && ex.mediaSequence < mediaSequence_) {
      terminal_ = true;
      return Error(fmt::format("media sequence went back from {} to {}", mediaSequence_, ex.mediaSequence));
    }
    mediaSequence_ = ex.mediaSequence;
    if (kRequestDepth - requests_.size() < ex.fresh.size()) {
      lastSegmentSequence_ = ex.last;
      return Error("queue overflow");
    }
    std::vector<std::unique_ptr<Segment>> queued;
    for (const m3u8::ExtInf* inf : ex.fresh) {
      Result<std::string> url = ResolveURL(base, inf->Address);
      if (!url.ok()) return Error::Wrap("segment url", url.error());
      auto s = std::make_unique<Segment>();
      s->sequence = inf->Sequence;
      s->duration = AtLeastOneSecond(inf->Duration);
      s->tsURL = std::move(*url);
      s->base = base;
      s->playlist = variantURL_;
      s->key = inf->Key;
      queued.push_back(std::move(s));
    }
    lastSegmentSequence_ = ex.last;
    for (auto& s : queued) requests_.push_back(std::move(s));
    endList_ = ex.endList;
    if (!ex.fresh.empty()) {
      lastNewAt_ = now;
    } else if (!endList_ && now - lastNewAt_ >= kDeadPolls * targetDuration_) {
      terminal_ = true;
      return Error(fmt::format("no new segment for {}", base::DurationString(now - lastNewAt_)));
    }
    return Ok();
  }

  Status downloadMediaPlaylist() {
    nanoseconds wait(0);
    if (targetDuration_.count() > 0)
      wait = std::max(nanoseconds(0), targetDuration_ - (Clock::now() - lastUpdateTime_));
    std::optional<Error> last;
    for (int i = 0; i < 3; ++i) {
      if (!sleep(wait)) return input::Cancelled();
      lastUpdateTime_ = Clock::now();
      Result<Fetched> f = getPlaylist(variantURL_);
      Status st = f.ok() ? checkMediaPlaylist(f->playlist, f->url) : Status(f.error());
      if (st.ok()) return Ok();
      if (stop_.stop_requested()) return input::Cancelled();
      if (terminal_) return Error::Wrap("hls media playlist", st.error());
      last = st.error();
      wait = a_.timing.retry_pause;
    }
    return Error::Wrap("hls media playlist", *last);
  }

  Status downloadSegments() {
    while (!requests_.empty()) {
      if (stop_.stop_requested()) return input::Cancelled();
      std::unique_ptr<Segment> seg = std::move(requests_.front());
      requests_.pop_front();
      const std::string what = fmt::format("hls segment {}", seg->sequence);
      // Anything but AES-128 (SAMPLE-AES encrypts inside the media) would reach the demuxer
      // as garbage.
      if (seg->key && seg->key->Method != "AES-128") {
        return Error::Wrap(
            what, Error::Wrap("unsupported key method", Error(seg->key->Method, ErrorKind::kInvalid)));
      }
      for (int t = 0;; ++t) {
        Status st = getSegment(seg, t);
        if (st.ok()) break;
        if (stop_.stop_requested()) return input::Cancelled();
        if (t == 2) return Error::Wrap(what, st.error());
        if (!sleep(a_.timing.retry_pause)) return input::Cancelled();
      }
    }
    return Ok();
  }

  // One try, reported to the segment monitor however it ends: the bytes received for the
  // segment (0 when the request failed) and the segment's duration, after which the monitor
  // expects the next report.
  Status getSegment(std::unique_ptr<Segment>& seg, int t) {
    const nanoseconds duration = seg->duration;
    int64_t received = 0;
    Status st = fetchSegment(seg, t, received);
    counter_->AddWithDuration(received, duration);
    return st;
  }

  // On success the segment has gone to the input task.
  Status fetchSegment(std::unique_ptr<Segment>& seg, int t, int64_t& received) {
    const nanoseconds limit = t == 0 ? 2 * seg->duration : seg->duration;
    Result<transport::http::Response> r =
        pool::Get(stop_, seg->tsURL, std::chrono::ceil<milliseconds>(limit), pool::kMaxSegmentBytes);
    if (!r.ok()) {
      if (!stop_.stop_requested()) log::Printf("HLS getSegment: return error {}", r.error().Text());
      return r.error();
    }
    Status st = seg->ReadFrom(stop_, *r);
    r->Close();
    received = static_cast<int64_t>(seg->size);
    if (!st.ok()) return st;
    if (seg->key) {
      if (Status k = updateKey(*seg); !k.ok()) return k;
      const Key iv = seg->key->isIV ? seg->key->iv : SequenceIV(seg->sequence);
      if (Status d = decryptor_.Decrypt(*seg, key_, iv); !d.ok()) {
        // Padding that does not fit means the wrong key (or IV): fetch the key again next time.
        if (d.error().Kind() == ErrorKind::kInvalid) keyURI_.clear();
        seg->Clear();
        return d;
      }
    }
    if (seg->blocks.empty()) return Ok();
    if (!results_.Put(stop_, seg)) return input::Cancelled();
    return Ok();
  }

  Status updateKey(const Segment& seg) {
    if (seg.key->URI.empty())
      return Error::Wrap("encryption url", Error("key tag without URI", ErrorKind::kInvalid));
    Result<std::string> url = ResolveURL(seg.base, seg.key->URI);
    if (!url.ok()) return Error::Wrap("encryption url", url.error());
    if (*url == keyURI_) return Ok();
    Result<transport::http::Response> r = pool::Get(stop_, *url, a_.timing.playlist_deadline, kMaxKeyBytes);
    if (!r.ok()) return Error::Wrap("download encryption key", r.error());
    Result<std::string> body = r->ReadAll();
    r->Close();
    if (!body.ok()) return Error::Wrap("read encryption key", body.error());
    if (body->size() != key_.size()) {
      return Error::Wrap(
          "read encryption key",
          Error(fmt::format("the key is {} bytes, not 16", body->size()), ErrorKind::kInvalid));
    }
    std::memcpy(key_.data(), body->data(), key_.size());
    keyURI_ = std::move(*url);
    return Ok();
  }

  // Waits `d`; false when the attempt was stopped first.
  bool sleep(nanoseconds d) {
    if (d.count() > 0) {
      std::unique_lock lock(sleepMu_);
      sleepCv_.wait_for(lock, stop_, d, [] { return false; });
    }
    return !stop_.stop_requested();
  }

  Attempt& a_;
  const RunState run_;  // as the attempt began
  std::stop_token stop_;
  Results& results_;
  const std::shared_ptr<input::ByteCounter> counter_;
  const Clock::time_point started_ = Clock::now();

  bool firstUsed_ = false;
  std::string variantURL_;
  nanoseconds targetDuration_{0};
  Clock::time_point lastUpdateTime_{};
  Clock::time_point lastNewAt_ = started_;
  int64_t lastSegmentSequence_ = -1;
  bool examined_ = false;
  int64_t mediaSequence_ = 0;
  bool endList_ = false;
  bool terminal_ = false;  // the playlist itself says the attempt is over
  std::deque<std::unique_ptr<Segment>> requests_;

  std::string keyURI_;  // resolved address of key_; empty: no key held
  Key key_{};
  Decryptor decryptor_;

  std::mutex sleepMu_;
  std::condition_variable_any sleepCv_;
};

void Record(RunState& state, const Segment& seg) {
  if (seg.sequence <= state.lastDelivered || state.playlistURL != seg.playlist) state.recent.clear();
  state.lastDelivered = seg.sequence;
  state.playlistURL = seg.playlist;
  state.recent.emplace_back(seg.sequence, std::string(WithoutQuery(seg.tsURL)));
  while (state.recent.size() > kRecentKept) state.recent.pop_front();
}

}  // namespace

Status Start(std::stop_token ctx, Attempt attempt) {
  if (attempt.demuxer == nullptr || !attempt.output || attempt.state == nullptr) {
    return Error("hls: attempt without demuxer, output or run state", ErrorKind::kInvalid);
  }
  input::Demuxer& demuxer = *attempt.demuxer;
  transport::stream::OutputWriter& output = *attempt.output;
  RunState& state = *attempt.state;

  // The attempt's own stop: the run's cancellation, or the attempt ending on this side.
  std::stop_source attemptStop;
  std::stop_callback link(ctx, [&attemptStop] { attemptStop.request_stop(); });
  Results results;
  Client client(attempt, state, attemptStop.get_token(), results);
  std::jthread task([&] { results.Finish(client.download()); });
  demuxer.SetUseDelay(true);

  Status result;
  for (;;) {
    if (ctx.stop_requested()) {
      result = input::Cancelled();
      break;
    }
    auto [seg, err] = results.Take(ctx);
    if (!seg) {
      result = err && !ctx.stop_requested() ? Status(*err) : Status(input::Cancelled());
      break;
    }
    // The source is back before the replay that bridged its absence ends.
    if (attempt.source != nullptr) {
      uint64_t size = 0;
      for (const auto& block : seg->blocks) size += block->Size;
      attempt.source->Received(size);
    }
    if (demuxer.IsPlayBuffer()) demuxer.StopPlayBuffer();
    // Counted as delivered once the demuxer has its first bytes: a later attempt must not
    // feed any of it again.
    Record(state, *seg);
    Status st;
    for (auto& block : seg->blocks) {
      const size_t n = block->Size;
      output.ReadTotalBytes.fetch_add(n);
      st = demuxer.Demux(ctx, std::span<const uint8_t>(block->Buffer.data(), n));
      pool::Release(std::move(block));
      if (!st.ok() || ctx.stop_requested()) break;
    }
    seg->Clear();
    if (!st.ok()) {
      result = Error::Wrap("hls input: mpegts demux", st.error());
      break;
    }
  }
  attemptStop.request_stop();
  task.join();
  results.Clear();
  return result;
}

}  // namespace vexa::receiver::http::hls
