// vexa-hls-viewers host port master-pattern channels viewers seconds
//
// Live HLS viewers for the density bench's mixed run, all in one thread on one epoll loop, so
// that thousands of viewers reading megabytes a second each cost the machine little beside the
// service they measure.
//
// Each viewer opens its own keep-alive connection and asks for the master playlist of channel
// (viewer index modulo channels): the pattern with "{}" replaced by that number. The request
// opens its session; the viewer takes the first media playlist listed and plays it live for
// `seconds`: it polls the media playlist every half target duration and fetches every segment
// that appears, in order, starting with the last three listed when it joins. A segment that left
// the playlist before the viewer fetched it is missed. Segment bodies are read to the end (plain
// or chunked) and checked to be whole transport packets; they are counted, not kept. Against a
// loopback host, the viewers connect from several loopback addresses (200 to an address), since
// the service caps the sessions of one address. Joins are spread: 50 viewers every 50 ms.
//
// Prints one line:
//   viewers-summary viewers=N complete=N segments=N missed=N behind=N errors=N bytes=N late_ms=N cpu_ms=N
// where behind counts the segments a viewer had seen listed but not fetched when its time was up,
// complete counts viewers that fetched at least one segment, missed none, had no error and were
// at most one segment behind, late_ms is the longest a viewer's poll or join waited past its
// time (a client that cannot keep up shows here first), and cpu_ms is the process's own CPU time
// (user and system). The first five failures are described on stderr.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kViewersPerAddress = 200;
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxPlaylist = 4 * 1024 * 1024;
constexpr int64_t kSecond = 1'000'000'000;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The path of a URI: what follows "scheme://host" in an absolute URI, the URI itself otherwise.
std::string UriPath(std::string_view uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::string(uri);
  const size_t slash = uri.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string("/") : std::string(uri.substr(slash));
}

template <typename F>
void ForEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<int64_t> Number(std::string_view s) {
  s = Trim(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

struct MediaPlaylist {
  int64_t first = 0;
  int64_t target = 3;
  std::vector<std::pair<int64_t, std::string>> segments;  // (sequence, path)
};

MediaPlaylist ParseMedia(std::string_view text, const std::string& base) {
  MediaPlaylist m;
  ForEachLine(text, [&](std::string_view line) {
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
      m.first = Number(line.substr(22)).value_or(0);
    } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
      m.target = Number(line.substr(22)).value_or(3);
    } else if (!line.empty() && line.front() != '#') {
      std::string path = UriPath(line);
      if (path.empty() || path.front() != '/') path = base + path;
      m.segments.emplace_back(m.first + int64_t(m.segments.size()), std::move(path));
    }
  });
  return m;
}

struct Totals {
  int64_t complete = 0, segments = 0, missed = 0, behind = 0, errors = 0, bytes = 0;
  int reported = 0;
};

// One HTTP/1.1 response read incrementally: the head up to its blank line, then a body framed
// by Content-Length, by chunks, or by the close. Playlist bodies are kept; segment bodies are
// only measured (length and first byte).
class Response {
 public:
  explicit Response(bool keep) : keep_(keep) {}

  // Takes bytes; returns how many it used (the rest would belong to no request: an error), and
  // sets error_ on bad framing.
  size_t Feed(const char* p, size_t n) {
    size_t used = 0;
    while (used < n && !done_ && error_.empty()) {
      switch (state_) {
        case State::kHead: used += feedHead(p + used, n - used); break;
        case State::kSized:
        case State::kChunkData:
        case State::kToClose: {
          size_t take = n - used;
          if (state_ != State::kToClose) take = std::min<size_t>(take, size_t(left_));
          body(p + used, take);
          used += take;
          if (state_ != State::kToClose) {
            left_ -= int64_t(take);
            if (left_ == 0) {
              if (state_ == State::kSized) done_ = true;
              else state_ = State::kChunkEnd;
            }
          }
          break;
        }
        case State::kChunkSize:
        case State::kChunkEnd:
        case State::kTrailer: used += feedLine(p + used, n - used); break;
      }
    }
    return used;
  }
  // The connection was closed by the server: a body read to the close ends here.
  void Closed() {
    if (state_ == State::kToClose) done_ = true;
  }

  bool done() const { return done_; }
  bool started() const { return seen_ > 0; }
  const std::string& error() const { return error_; }
  int status() const { return status_; }
  bool close() const { return close_; }
  const std::string& text() const { return text_; }
  int64_t length() const { return length_; }
  int first_byte() const { return first_; }

 private:
  enum class State { kHead, kSized, kChunkSize, kChunkData, kChunkEnd, kTrailer, kToClose };

  size_t feedHead(const char* p, size_t n) {
    seen_ += n;
    const size_t before = head_.size();
    head_.append(p, n);
    const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (head_.size() > kMaxHead) error_ = "response head too long";
      return n;
    }
    const size_t used = end + 4 - before;
    head_.resize(end + 2);
    parseHead();
    return used;
  }

  void parseHead() {
    bool chunked = false;
    std::optional<int64_t> length;
    bool first = true;
    ForEachLine(head_, [&](std::string_view line) {
      if (first) {
        first = false;
        const size_t sp = line.find(' ');
        status_ = sp == std::string_view::npos ? 0 : int(Number(line.substr(sp + 1, 3)).value_or(0));
        return;
      }
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) return;
      const std::string name = Lower(Trim(line.substr(0, colon)));
      const std::string value = Lower(Trim(line.substr(colon + 1)));
      if (name == "transfer-encoding") chunked = value.find("chunked") != std::string::npos;
      else if (name == "content-length") length = Number(value);
      else if (name == "connection") close_ = value == "close";
    });
    if (status_ < 100) {
      error_ = "bad status line";
    } else if (chunked) {
      state_ = State::kChunkSize;
    } else if (length) {
      if (*length < 0) error_ = "bad Content-Length";
      left_ = *length;
      state_ = State::kSized;
      if (left_ == 0) done_ = true;
    } else if (close_) {
      state_ = State::kToClose;
    } else {
      done_ = true;  // no body
    }
  }

  // A line of the chunked framing (size, the CRLF after data, trailers), up to its LF.
  size_t feedLine(const char* p, size_t n) {
    const void* lf = std::memchr(p, '\n', n);
    const size_t take = lf ? size_t(static_cast<const char*>(lf) - p) + 1 : n;
    line_.append(p, take);
    if (line_.size() > 1024) {
      error_ = "chunk framing line too long";
      return take;
    }
    if (!lf) return take;
    std::string_view line(line_);
    if (line.size() < 2 || line[line.size() - 2] != '\r') {
      error_ = "chunk framing line not ended by CRLF";
      return take;
    }
    line.remove_suffix(2);
    switch (state_) {
      case State::kChunkSize: {
        const std::string_view size = Trim(line.substr(0, line.find(';')));
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), v, 16);
        if (size.empty() || ec != std::errc() || end != size.data() + size.size() || v > (1ull << 40)) {
          error_ = "bad chunk size";
        } else if (v == 0) {
          state_ = State::kTrailer;
        } else {
          left_ = int64_t(v);
          state_ = State::kChunkData;
        }
        break;
      }
      case State::kChunkEnd:
        if (!line.empty()) error_ = "chunk data not followed by CRLF";
        state_ = State::kChunkSize;
        break;
      default:  // trailers end with an empty line
        if (line.empty()) done_ = true;
        break;
    }
    line_.clear();
    return take;
  }

  void body(const char* p, size_t n) {
    if (n == 0) return;
    if (length_ == 0) first_ = static_cast<unsigned char>(p[0]);
    length_ += int64_t(n);
    if (keep_) {
      if (text_.size() + n > kMaxPlaylist) error_ = "playlist too large";
      else text_.append(p, n);
    }
  }

  bool keep_;
  State state_ = State::kHead;
  std::string head_, line_, text_;
  size_t seen_ = 0;
  int status_ = 0;
  bool close_ = false;
  bool done_ = false;
  int64_t left_ = 0;
  int64_t length_ = 0;
  int first_ = -1;
  std::string error_;
};

class Loop;

class Viewer {
 public:
  enum class Ask { kMaster, kMedia, kSegment };

  Viewer(Loop& loop, int index, sockaddr_in server, const std::string& host,
         std::optional<in_addr> local, std::string master)
      : loop_(loop), index_(index), server_(server), host_(host), local_(local), master_(std::move(master)) {}
  ~Viewer() { closeSocket(); }

  void Start() { send(Ask::kMaster, master_); }
  void OnEvent(uint32_t events);
  void OnWake();
  void GiveUp() {
    if (!finished_) fail(path_ + ": no answer a minute after the end");
  }
  bool finished() const { return finished_; }
  int index() const { return index_; }

 private:
  void send(Ask ask, std::string path);
  bool connect();
  void writeSome();
  void readSome();
  void responseDone();
  void fail(const std::string& why);
  void finish();
  void nextSegmentOrSleep();
  void closeSocket();

  Loop& loop_;
  int index_;
  sockaddr_in server_;
  const std::string& host_;  // "host:port", for the Host header
  std::optional<in_addr> local_;
  std::string master_;
  int fd_ = -1;
  bool connected_ = false;
  bool reused_ = false;  // the request went out on a connection an earlier answer came on
  bool retried_ = false;
  Ask ask_ = Ask::kMaster;
  std::string path_;
  std::string out_;
  size_t sent_ = 0;
  std::optional<Response> response_;
  std::string media_, base_;
  std::optional<int64_t> want_;    // the next sequence to fetch
  std::optional<int64_t> listed_;  // the newest sequence the media playlist listed
  std::vector<std::pair<int64_t, std::string>> queue_;
  size_t next_ = 0;
  int64_t target_ = 3;
  int64_t got_ = 0, missed_ = 0, errors_ = 0, behind_ = 0;
  bool finished_ = false;
};

class Loop {
 public:
  Loop(Totals& totals, int64_t deadline) : totals_(totals), deadline_(deadline) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      std::perror("epoll_create1");
      std::exit(1);
    }
  }
  ~Loop() { close(epoll_); }

  void Add(int fd, Viewer* v) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = v;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Remove(int fd) { epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
  void WakeAt(int64_t at, Viewer* v) { wakes_.push({at, v}); }
  // Starts the viewer at `at` (the joins are spread over time).
  void StartAt(int64_t at, Viewer* v) { starts_.push({at, v}); }
  Totals& totals() { return totals_; }
  int64_t deadline() const { return deadline_; }
  char* scratch() { return scratch_.data(); }
  size_t scratch_size() const { return scratch_.size(); }
  void Finished() { ++finished_; }
  int64_t max_late() const { return max_late_; }

  // Runs until every viewer has finished. A viewer still waiting for an answer a minute after
  // the end is failed, so that a server that stopped answering ends the run too.
  void Run(const std::vector<std::unique_ptr<Viewer>>& viewers) {
    std::vector<epoll_event> events(1024);
    while (finished_ < viewers.size()) {
      const int64_t now = NowNs();
      if (now > deadline_ + 60 * kSecond) {
        for (const auto& v : viewers) v->GiveUp();
        break;
      }
      // Wakes and starts due now; new wakes they schedule for now wait for the next turn.
      for (auto* heap : {&starts_, &wakes_}) {
        while (!heap->empty() && heap->top().at <= now) {
          Viewer* v = heap->top().viewer;
          max_late_ = std::max(max_late_, now - heap->top().at);
          heap->pop();
          v->OnWake();  // a start is a viewer's first wake
        }
      }
      int64_t next = now + kSecond;
      if (!starts_.empty()) next = std::min(next, starts_.top().at);
      if (!wakes_.empty()) next = std::min(next, wakes_.top().at);
      const int timeout = int(std::max<int64_t>(0, (next - NowNs() + 999'999) / 1'000'000));
      const int n = epoll_wait(epoll_, events.data(), int(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        std::exit(1);
      }
      for (int i = 0; i < n; ++i) static_cast<Viewer*>(events[i].data.ptr)->OnEvent(events[i].events);
    }
  }

 private:
  struct Wake {
    int64_t at;
    Viewer* viewer;
    bool operator>(const Wake& o) const { return at > o.at; }
  };
  using Heap = std::priority_queue<Wake, std::vector<Wake>, std::greater<Wake>>;

  int epoll_;
  Totals& totals_;
  int64_t deadline_;
  Heap wakes_, starts_;
  size_t finished_ = 0;
  int64_t max_late_ = 0;
  std::vector<char> scratch_ = std::vector<char>(256 * 1024);
};

void Viewer::closeSocket() {
  if (fd_ >= 0) {
    loop_.Remove(fd_);
    close(fd_);
  }
  fd_ = -1;
  connected_ = false;
}

bool Viewer::connect() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    fail(std::string("socket: ") + std::strerror(errno));
    return false;
  }
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (local_) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = *local_;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail(std::string("bind: ") + std::strerror(errno));
      return false;
    }
  }
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
      errno != EINPROGRESS) {
    fail(std::string("connect: ") + std::strerror(errno));
    return false;
  }
  loop_.Add(fd_, this);
  return true;
}

void Viewer::send(Ask ask, std::string path) {
  ask_ = ask;
  path_ = std::move(path);
  out_ = "GET " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
  sent_ = 0;
  response_.emplace(ask != Ask::kSegment);
  reused_ = fd_ >= 0;
  if (fd_ < 0 && !connect()) return;
  writeSome();
}

void Viewer::writeSome() {
  if (finished_ || fd_ < 0) return;
  while (sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n > 0) {
      connected_ = true;
      sent_ += size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const int err = errno;
    if (reused_ && !retried_) {  // the server closed the kept connection: once more on a new one
      retried_ = true;
      closeSocket();
      send(ask_, path_);
      return;
    }
    fail(std::string("send: ") + std::strerror(err));
    return;
  }
}

void Viewer::OnEvent(uint32_t events) {
  if (finished_ || fd_ < 0) return;
  if (events & EPOLLOUT) writeSome();
  if (finished_ || fd_ < 0) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readSome();
}

void Viewer::readSome() {
  while (fd_ >= 0 && !finished_) {
    const ssize_t n = recv(fd_, loop_.scratch(), loop_.scratch_size(), 0);
    if (n > 0) {
      if (!response_) {
        fail("bytes from the server with no request out");
        return;
      }
      const size_t used = response_->Feed(loop_.scratch(), size_t(n));
      if (!response_->error().empty()) {
        fail(path_ + ": " + response_->error());
        return;
      }
      if (response_->done()) {
        if (used < size_t(n)) {
          fail(path_ + ": bytes after the end of the answer");
          return;
        }
        responseDone();
        return;  // the next request (or the sleep) is under way; edge-triggered reads resume there
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    // Closed or reset.
    const int err = n < 0 ? errno : 0;
    if (response_) {
      response_->Closed();
      if (response_->done()) {
        closeSocket();
        responseDone();
        return;
      }
      if (!response_->started() && reused_ && !retried_) {
        retried_ = true;
        closeSocket();
        send(ask_, path_);
        return;
      }
      fail(path_ + ": connection " + (err ? std::strerror(err) : "closed") + " before the answer's end");
      return;
    }
    closeSocket();  // the server closed an idle kept connection: the next request opens another
    return;
  }
}

void Viewer::responseDone() {
  Response r = std::move(*response_);
  response_.reset();
  retried_ = false;
  if (r.close()) closeSocket();
  Totals& t = loop_.totals();
  switch (ask_) {
    case Ask::kMaster: {
      if (r.status() != 200) return fail("master playlist: HTTP " + std::to_string(r.status()));
      ForEachLine(r.text(), [&](std::string_view line) {
        if (media_.empty() && !line.empty() && line.front() != '#') media_ = UriPath(line);
      });
      if (media_.empty()) return fail("the master playlist lists no media playlist");
      if (media_.front() != '/') media_ = master_.substr(0, master_.rfind('/') + 1) + media_;
      base_ = media_.substr(0, media_.rfind('/') + 1);
      send(Ask::kMedia, media_);
      return;
    }
    case Ask::kMedia: {
      if (r.status() != 200) return fail("media playlist: HTTP " + std::to_string(r.status()));
      MediaPlaylist m = ParseMedia(r.text(), base_);
      target_ = std::max<int64_t>(1, m.target);
      if (!want_) want_ = m.segments.size() >= 3 ? m.segments[m.segments.size() - 3].first : m.first;
      if (m.first > *want_) {
        missed_ += m.first - *want_;
        want_ = m.first;
      }
      if (!m.segments.empty()) listed_ = m.segments.back().first;
      queue_ = std::move(m.segments);
      next_ = 0;
      nextSegmentOrSleep();
      return;
    }
    case Ask::kSegment: {
      if (r.status() != 200 || r.length() == 0 || r.length() % 188 != 0 || r.first_byte() != 0x47) {
        ++errors_;
      } else {
        ++got_;
        t.bytes += r.length();
      }
      want_ = queue_[next_].first + 1;
      ++next_;
      if (NowNs() >= loop_.deadline()) next_ = queue_.size();
      nextSegmentOrSleep();
      return;
    }
  }
}

void Viewer::nextSegmentOrSleep() {
  while (next_ < queue_.size() && queue_[next_].first < *want_) ++next_;
  if (next_ < queue_.size()) {
    send(Ask::kSegment, queue_[next_].second);
    return;
  }
  loop_.WakeAt(NowNs() + target_ * kSecond / 2, this);
}

void Viewer::OnWake() {
  if (finished_) return;
  if (media_.empty()) {
    Start();
    return;
  }
  if (NowNs() < loop_.deadline()) {
    send(Ask::kMedia, media_);
    return;
  }
  // Time is up: what the viewer saw listed and did not fetch counts against it.
  if (listed_ && want_) behind_ = std::max<int64_t>(0, *listed_ + 1 - *want_);
  finish();
}

void Viewer::fail(const std::string& why) {
  ++errors_;
  Totals& t = loop_.totals();
  if (t.reported < 5) {
    ++t.reported;
    std::fprintf(stderr, "viewer %d: %s\n", index_, why.c_str());
  }
  finish();
}

void Viewer::finish() {
  if (finished_) return;
  finished_ = true;
  closeSocket();
  Totals& t = loop_.totals();
  t.segments += got_;
  t.missed += missed_;
  t.errors += errors_;
  t.behind += behind_;
  if (got_ > 0 && missed_ == 0 && errors_ == 0 && behind_ <= 1) ++t.complete;
  loop_.Finished();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s host port master-pattern channels viewers seconds\n", argv[0]);
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  const auto port = Number(argv[2]);
  const auto channels = Number(argv[4]);
  const auto viewers = Number(argv[5]);
  const double seconds = std::atof(argv[6]);
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1 || !port || *port < 1 || *port > 65535 ||
      !channels || *channels < 1 || !viewers || *viewers < 1 || !(seconds > 0)) {
    std::fprintf(stderr, "%s: bad arguments (an IPv4 host, a port, channels and viewers above 0, seconds)\n",
                 argv[0]);
    return 2;
  }
  server.sin_port = htons(uint16_t(*port));
  const std::string pattern = argv[3];
  const bool loopback = (ntohl(server.sin_addr.s_addr) >> 24) == 127;
  const std::string host = std::string(argv[1]) + ":" + argv[2];

  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  Totals totals;
  const int64_t start = NowNs();
  Loop loop(totals, start + int64_t(seconds * double(kSecond)));
  std::vector<std::unique_ptr<Viewer>> all;
  all.reserve(size_t(*viewers));
  for (int i = 0; i < *viewers; ++i) {
    std::string master = pattern;
    if (const size_t at = master.find("{}"); at != std::string::npos)
      master.replace(at, 2, std::to_string(i % *channels));
    std::optional<in_addr> local;
    if (loopback) {
      const int n = i / kViewersPerAddress;
      in_addr a{};
      a.s_addr = htonl((127u << 24) | (uint32_t(n / 250) << 8) | uint32_t(2 + n % 250));
      local = a;
    }
    all.push_back(std::make_unique<Viewer>(loop, i, server, host, local, std::move(master)));
    loop.StartAt(start + int64_t(i / 50) * 50'000'000, all.back().get());
  }
  loop.Run(all);
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const long long cpu_ms = (static_cast<long long>(self.ru_utime.tv_sec) + self.ru_stime.tv_sec) * 1000 +
                           (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1000;
  std::printf("viewers-summary viewers=%lld complete=%lld segments=%lld missed=%lld behind=%lld errors=%lld bytes=%lld "
              "late_ms=%lld cpu_ms=%lld\n",
              static_cast<long long>(*viewers), static_cast<long long>(totals.complete),
              static_cast<long long>(totals.segments), static_cast<long long>(totals.missed),
              static_cast<long long>(totals.behind), static_cast<long long>(totals.errors),
              static_cast<long long>(totals.bytes), static_cast<long long>(loop.max_late() / 1'000'000), cpu_ms);
  return 0;
}
