#include "receiver/http/http.h"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/log.h"
#include "receiver/http/pool/pool.h"

namespace vexa::receiver::http {

namespace {

using Clock = std::chrono::steady_clock;

// A block goes to the demuxer once it is nine tenths full: a network read never has to be
// split across two blocks, and the demuxer still sees large chunks.
constexpr size_t kHandOnBytes = pool::kBlockSize * 9 / 10;
static_assert(kHandOnBytes == 346521);

// Room of the block queue: with the block being filled and the one being demuxed, a slow
// demuxer holds at most five blocks of a receiver.
constexpr size_t kQueueDepth = 3;

// What a playlist starts with; a body is peeked at for it when nothing else told its kind.
constexpr std::string_view kPlaylistTag = "#EXTM3U";

bool IEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks the options after "#" the way a query string is read: "&"-separated pairs, each
// part validly percent-encoded, no ";" separators. Returns whether "hls" is among the keys.
Result<bool> ParseOptions(std::string_view fragment) {
  bool hls = false;
  while (!fragment.empty()) {
    const size_t amp = fragment.find('&');
    const std::string_view pair = fragment.substr(0, amp);
    fragment = amp == std::string_view::npos ? std::string_view() : fragment.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Error("invalid semicolon separator in query");
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto k = boost::urls::make_pct_string_view(key);
    if (!k) return Error(fmt::format("invalid URL escape in \"{}\"", key));
    if (!boost::urls::make_pct_string_view(value))
      return Error(fmt::format("invalid URL escape in \"{}\"", value));
    if (k->decode() == "hls") hls = true;
  }
  return hls;
}

// The queues of one transport-stream attempt: full blocks from the download task to the input
// task (room for three), and the download task's final error. Every wait also ends when the
// stop token it is given is stopped, so neither task can be left waiting on the other.
class mpegtsClient {
 public:
  ~mpegtsClient() { Drain(); }

  // Queues a block, waiting for room; false (the block released) when `stop` came first.
  bool PutBlock(std::stop_token stop, std::unique_ptr<pool::Block> block) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return count_ < kQueueDepth; })) {
      lock.unlock();
      pool::Release(std::move(block));
      return false;
    }
    resultCh_[(head_ + count_) % kQueueDepth] = std::move(block);
    ++count_;
    cv_.notify_all();
    return true;
  }

  // Never waits: the error is the task's last word.
  void PutError(Error error) {
    std::lock_guard lock(mu_);
    if (!errorCh_) errorCh_ = std::move(error);
    cv_.notify_all();
  }

  // The next block, else the error, else nothing once `stop` is stopped. Blocks come before
  // the error, so that the bytes read before a failure all reach the demuxer.
  struct Next {
    std::unique_ptr<pool::Block> block;
    std::optional<Error> error;
  };
  Next Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return count_ > 0 || errorCh_.has_value(); });
    Next next;
    if (count_ > 0) {
      next.block = std::move(resultCh_[head_]);
      head_ = (head_ + 1) % kQueueDepth;
      --count_;
      cv_.notify_all();
    } else if (errorCh_) {
      next.error = std::move(errorCh_);
      errorCh_.reset();
    }
    return next;
  }

  // Releases the blocks nobody will take any more.
  void Drain() {
    std::lock_guard lock(mu_);
    for (; count_ > 0; --count_) {
      pool::Release(std::move(resultCh_[head_]));
      head_ = (head_ + 1) % kQueueDepth;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::array<std::unique_ptr<pool::Block>, kQueueDepth> resultCh_;  // guarded by mu_
  size_t head_ = 0;                                                 // guarded by mu_
  size_t count_ = 0;                                                // guarded by mu_
  std::optional<Error> errorCh_;                                    // guarded by mu_
};

Error ReadFailure(const Result<size_t>& n) {
  // The end of the body is a failure of its own here: a live stream is not supposed to end.
  if (n.ok()) return Error("mpegts input: read data io.EOF");
  return n.error();
}

// The download task: fills blocks from the body and queues each one once it is full enough.
// A read failure queues the partial block before the error. The body is closed on the way out.
void download(std::stop_token attempt, transport::http::Response& body, std::unique_ptr<pool::Block> block,
              mpegtsClient& queues) {
  while (!attempt.stop_requested()) {
    // The bytes read to tell the kind of the answer may already fill the first block.
    if (block->Size >= kHandOnBytes) {
      if (!queues.PutBlock(attempt, std::move(block))) break;
      block = pool::Get();
    }
    Result<size_t> n = body.Read(std::span<uint8_t>(block->Buffer).subspan(block->Size));
    if (!n.ok() || *n == 0) {
      if (attempt.stop_requested()) break;
      Error err = ReadFailure(n);
      if (block->Size > 0 && !queues.PutBlock(attempt, std::move(block))) break;
      queues.PutError(std::move(err));
      break;
    }
    block->Size += *n;
  }
  pool::Release(std::move(block));
  body.Close();
}

// Hands one block to the demuxer, counted for the receiver's statistics and the segment
// monitor, and returns it to the pool.
Status Deliver(std::stop_token ctx, std::unique_ptr<pool::Block> block, input::Demuxer& demuxer,
               input::ByteCounter& counter, stream::OutputWriter& output, stream::SourceState& source) {
  const size_t size = block->Size;
  // The source is back before the replay that bridged its absence ends.
  source.Received(size);
  if (demuxer.IsPlayBuffer()) demuxer.StopPlayBuffer();
  counter.Add(static_cast<int64_t>(size));
  output.ReadTotalBytes.fetch_add(size, std::memory_order_relaxed);
  Status st = demuxer.Demux(ctx, std::span<const uint8_t>(block->Buffer.data(), size));
  pool::Release(std::move(block));
  if (!st) return Error::Wrap("mpegts input: mpegts demux", st.error());
  return Ok();
}

// The transport-stream reader of one attempt. `block` holds the body bytes already read.
Status mpegtsStart(std::stop_token ctx, std::stop_source& attempt, transport::http::Response response,
                   std::unique_ptr<pool::Block> block, input::ByteCounter& counter, input::Demuxer& demuxer,
                   stream::OutputWriter& output, stream::SourceState& source) {
  // Paced like a file: a source that sends faster than real time (a file server, an encoder
  // catching up) must not run the channel ahead of the clock, which the play buffer follows
  // when the source fails.
  demuxer.SetUseDelay(true);
  mpegtsClient queues;
  std::jthread task([&attempt, &queues, body = std::move(response), first = std::move(block)]() mutable {
    download(attempt.get_token(), body, std::move(first), queues);
  });
  Status result;
  for (;;) {
    mpegtsClient::Next next = queues.Wait(ctx);
    if (next.block) {
      result = Deliver(ctx, std::move(next.block), demuxer, counter, output, source);
      if (!result) break;
      continue;
    }
    result = next.error ? *next.error : input::Cancelled();
    break;
  }
  // The download task may be waiting for room or reading: the attempt's stop ends either.
  attempt.request_stop();
  task.join();
  queues.Drain();
  return result;
}

}  // namespace

bool isHLS(bool useHLS, std::string_view final_url, std::string_view content_type, std::string_view head) {
  if (useHLS) return true;
  if (!final_url.empty()) {
    if (auto u = boost::urls::parse_uri_reference(final_url); u && u->path().ends_with(".m3u8")) return true;
  }
  const std::string_view media = TrimBlanks(content_type.substr(0, content_type.find(';')));
  if (IEqual(media, "application/vnd.apple.mpegurl") || IEqual(media, "application/x-mpegurl")) return true;
  return head.starts_with(kPlaylistTag);
}

Result<std::unique_ptr<Client>> Client::Open(const std::string& receiver_id, const std::string& source,
                                             const std::string& name,
                                             std::shared_ptr<stream::OutputWriter> output,
                                             input::DemuxerFactory demuxers, Timing timing) {
  auto parsed = boost::urls::parse_uri(source);
  if (!parsed) {
    return Error(fmt::format("http receiver: address format: not a valid URL ({})", parsed.error().message()),
                 ErrorKind::kInvalid);
  }
  boost::urls::url u(*parsed);
  bool hls = false;
  if (u.has_fragment()) {
    auto options = ParseOptions(u.fragment());
    if (!options) {
      return Error(fmt::format("http receiver: address options: {}", options.error().Text()),
                   ErrorKind::kInvalid);
    }
    hls = *options;
    u.remove_fragment();
  }
  std::unique_ptr<Client> c(new Client());
  c->name_ = name;
  c->receiverId_ = receiver_id;
  c->sourceURL_ = std::string(u.buffer());
  c->useHLS_ = hls;
  c->output_ = std::move(output);
  c->demuxers_ = std::move(demuxers);
  c->timing_ = timing;
  return c;
}

Status Client::mainLoopWrap(std::stop_token ctx, input::Demuxer& demuxer, hls::RunState& state,
                            stream::SourceState& source) {
  // The attempt's own stop ends its request and its download task; the run's stop reaches it.
  std::stop_source attempt;
  std::stop_callback link(ctx, [attempt]() mutable { attempt.request_stop(); });

  Result<transport::http::Response> response = pool::Get(attempt.get_token(), sourceURL_);
  if (!response) return response.error();

  bool playlist = isHLS(useHLS_, response->url, response->Get("content-type"), {});
  // A transport-stream body counts its bytes here; an HLS attempt counts per segment.
  const std::shared_ptr<input::ByteCounter> counter = input::CounterFor(receiverId_);
  std::unique_ptr<pool::Block> block;
  if (!playlist) {
    // Nothing in the head said; the first bytes of the body do.
    block = pool::Get();
    while (block->Size < kPlaylistTag.size()) {
      Result<size_t> n = response->Read(std::span<uint8_t>(block->Buffer).subspan(block->Size));
      if (!n.ok() || *n == 0) {
        if (ctx.stop_requested()) {
          pool::Release(std::move(block));
          return input::Cancelled();
        }
        Error err = ReadFailure(n);
        if (block->Size > 0) {
          if (Status st = Deliver(ctx, std::move(block), demuxer, *counter, *output_, source); !st) return st;
        } else {
          pool::Release(std::move(block));
        }
        return err;
      }
      block->Size += *n;
    }
    playlist = isHLS(false, {}, {},
                     std::string_view(reinterpret_cast<const char*>(block->Buffer.data()), block->Size));
  }

  if (playlist) {
    hls::Attempt a;
    a.receiverId = receiverId_;
    a.sourceUrl = sourceURL_;
    if (block) {
      a.firstBytes.assign(reinterpret_cast<const char*>(block->Buffer.data()), block->Size);
      pool::Release(std::move(block));
    }
    a.first = std::move(*response);
    a.demuxer = &demuxer;
    a.output = output_;
    a.state = &state;
    a.source = &source;
    a.timing = timing_.hls;
    return hls::Start(ctx, std::move(a));
  }
  return mpegtsStart(ctx, attempt, std::move(*response), std::move(block), *counter, demuxer, *output_,
                     source);
}

void Client::MainLoop(std::stop_token ctx) {
  auto demuxer = demuxers_(name_, output_);
  hls::RunState state;
  stream::SourceState source(*output_);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    const auto start = Clock::now();
    const Status st = mainLoopWrap(ctx, *demuxer, state, source);
    if (ctx.stop_requested()) {
      log::Printf("http receiver Canceled: EOF");
      break;
    }
    log::Printf("[{}] http receiver: {}", name_, st ? std::string("<nil>") : st.error().Text());
    output_->Counters.Add(output_->Counters.reconnects);
    if (!st) source.Failed(st.error().Text());
    demuxer->PlayBuffer(ctx);
    const auto elapsed = Clock::now() - start;
    if (elapsed < timing_.min_cycle) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, ctx, timing_.min_cycle - elapsed, [] { return false; });
    }
    if (ctx.stop_requested()) break;
  }
  // The play buffer must not outlive the run's demuxer.
  demuxer->StopPlayBuffer();
}

}  // namespace vexa::receiver::http
