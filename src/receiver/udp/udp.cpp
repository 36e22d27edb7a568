#include "receiver/udp/udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/timer.h"

namespace vexa::receiver::udp {

namespace {

constexpr size_t kBatchSize = 32768;
constexpr size_t kAssemblySize = 65536;

Error InvalidFormat() {
  return Error("invalid address format", ErrorKind::kInvalid);
}

Result<int> ParsePort(std::string_view text) {
  int port = 0;
  const auto* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, port);
  if (ec != std::errc() || p != end || text.empty()) {
    return Error(fmt::format("invalid port \"{}\"", text), ErrorKind::kInvalid);
  }
  if (port < 0 || port > 65535)
    return Error(fmt::format("port out of range \"{}\"", text), ErrorKind::kInvalid);
  return port;
}

}  // namespace

std::optional<in_addr> Address::V4() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(ip.data(), kPrefix, 12) != 0) return std::nullopt;
  in_addr a{};
  std::memcpy(&a, ip.data() + 12, 4);
  return a;
}

bool Address::IsMulticast() const {
  if (auto v4 = V4()) return IN_MULTICAST(ntohl(v4->s_addr));
  return ip[0] == 0xFF;
}

Result<Address> parseAddress(std::string_view source) {
  auto parsed = boost::urls::parse_uri(source);
  if (!parsed) {
    // An unclosed bracket is a malformed address rather than a malformed URL.
    const auto authority = source.substr(std::min(source.find("://") + 3, source.size()));
    if (authority.find('[') != std::string_view::npos && authority.find(']') == std::string_view::npos) {
      return InvalidFormat();
    }
    return Error(fmt::format("parse \"{}\": {}", source, parsed.error().message()), ErrorKind::kInvalid);
  }
  const auto& u = *parsed;
  // The parser leaves what follows a bad port ("udp://1.2.3.4:5x") as a path without "/".
  if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return InvalidFormat();
  Address out;
  if (u.has_userinfo()) {
    const std::string name(u.encoded_userinfo());
    if (!name.empty()) {
      const unsigned index = if_nametoindex(name.c_str());
      if (index == 0) {
        return Error(fmt::format("route ip+net: no such network interface: {}", name), ErrorKind::kNotFound);
      }
      out.ifi = NetInterface{static_cast<int>(index), name};
    }
  }
  out.port = 1234;
  const std::string_view hostport = u.encoded_host_and_port();
  std::string_view port_part;
  const std::array<uint8_t, 16> any = base::IpAddr::V4({0, 0, 0, 0}).To16();
  if (hostport.empty()) {
    out.ip = any;
  } else if (hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return InvalidFormat();
    const std::string_view inner = hostport.substr(1, close - 1);
    if (inner.empty()) {
      out.ip = {};  // "[]" is the IPv6 wildcard
    } else {
      auto ip = base::IpAddr::Parse(inner, base::IpAddr::Zone::kRefused);
      if (!ip) return InvalidFormat();
      out.ip = ip->To16();
    }
    port_part = hostport.substr(close + 1);
  } else {
    const size_t colon = hostport.find(':');
    const std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) port_part = hostport.substr(colon);
    if (host.empty() || host == "0") {
      out.ip = any;
    } else {
      // Without brackets only IPv4 can be meant: the first ":" starts the port.
      auto ip = base::IpAddr::Parse(host, base::IpAddr::Zone::kRefused);
      if (!ip || !ip->Is4()) return InvalidFormat();
      out.ip = ip->To16();
    }
  }
  if (!port_part.empty()) {
    if (port_part.front() != ':') return InvalidFormat();
    auto port = ParsePort(port_part.substr(1));
    if (!port) return port.error();
    out.port = *port;
  }
  return out;
}

Result<int> openSocket4(const Address& address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Error::Errno("socket", errno);
  auto fail = [fd](std::string_view op) {
    const int err = errno;
    close(fd);
    return Error::Errno(op, err);
  };
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt SO_REUSEADDR");
  if (address.ifi) {
    const std::string& dev = address.ifi->name;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), static_cast<socklen_t>(dev.size())) != 0) {
      return fail("setsockopt SO_BINDTODEVICE");
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(address.port));
  const auto v4 = address.V4();
  sa.sin_addr.s_addr = v4 ? v4->s_addr : htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  if (v4 && address.IsMulticast()) {
    ip_mreqn mreq{};
    mreq.imr_multiaddr = *v4;
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    mreq.imr_ifindex = address.ifi ? address.ifi->index : 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) {
      return fail("setsockopt IP_MULTICAST_IF");
    }
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail("setsockopt IP_ADD_MEMBERSHIP");
    }
  }
  return fd;
}

Result<std::unique_ptr<Client>> Client::Open(const std::string& receiver_id, const std::string& source,
                                             const std::string& name,
                                             std::shared_ptr<stream::OutputWriter> output,
                                             input::DemuxerFactory demuxers, Timing timing) {
  auto address = parseAddress(source);
  if (!address) return Error::Wrap("udp receiver: address format", address.error());
  std::unique_ptr<Client> c(new Client());
  c->address_ = std::move(*address);
  c->name_ = name;
  c->receiverId_ = receiver_id;
  c->output_ = std::move(output);
  c->demuxers_ = std::move(demuxers);
  c->timing_ = timing;
  return c;
}

namespace {

// The socket of one step. The watchdog and a cancellation wake a blocked read by shutting the
// socket down; the descriptor itself is closed only by the step, once neither can touch it.
class StepSocket {
 public:
  explicit StepSocket(int fd) : fd_(fd) {}
  ~StepSocket() { close(fd_); }
  StepSocket(const StepSocket&) = delete;
  StepSocket& operator=(const StepSocket&) = delete;
  // Wakes a blocked read and makes every later read return at once. May be called from any
  // thread while the step lasts.
  void Wake() {
    woken_.store(true, std::memory_order_release);
    // An unconnected datagram socket answers ENOTCONN, yet its readers are woken and every
    // later read returns 0.
    shutdown(fd_, SHUT_RDWR);
  }
  bool Woken() const { return woken_.load(std::memory_order_acquire); }
  // Reads one datagram, blocking; -1 with errno on error. After Wake, the result means nothing:
  // ask Woken.
  ssize_t Read(uint8_t* buf, size_t len) {
    for (;;) {
      const ssize_t n = recv(fd_, buf, len, 0);
      if (n < 0 && errno == EINTR && !Woken()) continue;
      return n;
    }
  }

 private:
  int fd_;
  std::atomic<bool> woken_{false};
};

// The one-slot error queue the watchdog fills.
class ErrorSlot {
 public:
  void Put(Error e) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(err_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;
};

}  // namespace

Status Client::mainLoopStep(std::stop_token ctx, input::Demuxer& demuxer, stream::SourceState& source) {
  auto fd = openSocket4(address_);
  if (!fd) return Error::WrapText(fmt::format("open socket: {}", fd.error().Text()), fd.error());
  // Declared first, so that the socket is closed last: after the watchdog and the cancellation
  // callback, which may shut it down, are gone.
  StepSocket sock(*fd);
  std::atomic<uint32_t> counter{0};
  const std::shared_ptr<input::ByteCounter> monitored = input::CounterFor(receiverId_);
  ErrorSlot queue;

  // A silent source ends the step from the watchdog's check.
  auto check = [&] {
    if (sock.Woken()) return;  // the step is ending anyway
    if (counter.exchange(0) == 0) {
      queue.Put(Error("receiving timeout", ErrorKind::kTimeout));
      sock.Wake();
    }
  };
  base::Timer::Handle watchdog;
  std::jthread manual_watchdog;
  if (timing_.watchdog_wait) {
    manual_watchdog = std::jthread([&](std::stop_token step) {
      while (!step.stop_requested() && !sock.Woken()) {
        timing_.watchdog_wait(step);
        if (step.stop_requested()) return;
        check();
      }
    });
  } else {
    base::Timer& timer = timing_.timer ? *timing_.timer : base::Timer::Shared();
    watchdog = timer.Every(timing_.watchdog, check);
  }
  // A cancellation ends the step at once, wherever the read is.
  std::optional<std::stop_callback<std::function<void()>>> on_cancel;
  on_cancel.emplace(ctx, [&] {
    queue.Put(input::Cancelled());
    sock.Wake();
  });

  std::vector<uint8_t> assembly(kAssemblySize);
  std::vector<uint8_t> datagram(kBatchSize);
  Status result;
  for (bool running = true; running;) {
    size_t batch = 0;
    while (batch < kBatchSize) {
      const ssize_t n = sock.Read(datagram.data(), datagram.size());
      if (sock.Woken()) {
        // The watchdog or a cancellation ended the step; its reason is in the queue.
        running = false;
        break;
      }
      if (n < 0) {
        const Error err = Error::Errno("read udp", errno);
        log::Printf("[{}] UDP mainLoopStep: return error {}", name_, err.Text());
        result = err;
        running = false;
        break;
      }
      // The source is back before the replay that bridged its absence ends.
      if (n > 0) source.Received(static_cast<uint64_t>(n));
      if (demuxer.IsPlayBuffer()) {
        demuxer.StopPlayBuffer();
        batch = 0;
      }
      if (n == 0) {
        result = Error("UDP: ReadFrom n < 0");
        running = false;
        break;
      }
      monitored->Add(n);
      counter.fetch_add(static_cast<uint32_t>(n));
      output_->ReadTotalBytes.fetch_add(static_cast<uint64_t>(n));
      std::memcpy(assembly.data() + batch, datagram.data(), static_cast<size_t>(n));
      batch += static_cast<size_t>(n);
    }
    if (!running) break;
    if (auto st = demuxer.Demux(ctx, std::span<const uint8_t>(assembly.data(), batch)); !st) {
      result = Error::WrapText(fmt::format("[{}] mpegts demux: {}", name_, st.error().Text()), st.error());
      break;
    }
  }
  // Neither may touch the socket any more once these return; the socket closes after them.
  on_cancel.reset();
  watchdog.Cancel();
  if (manual_watchdog.joinable()) {
    manual_watchdog.request_stop();
    manual_watchdog.join();
  }
  if (auto e = queue.Take()) return *e;
  return result;
}

void Client::MainLoop(std::stop_token ctx) {
  auto demuxer = demuxers_(name_, output_);
  stream::SourceState source(*output_);
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    const Status st = mainLoopStep(ctx, *demuxer, source);
    if (!st && st.error().Is(ErrorKind::kCancelled)) {
      log::Printf("[{}] UDP MainLoop: Canceled", name_);
      break;
    }
    log::Printf("[{}] udp receiver: {}", name_, st ? std::string("<nil>") : st.error().Text());
    output_->Counters.Add(output_->Counters.reconnects);
    if (!st) source.Failed(st.error().Text());
    demuxer->PlayBuffer(ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed < timing_.min_cycle) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, ctx, timing_.min_cycle - elapsed, [] { return false; }), ctx.stop_requested()) {
        log::Printf("[{}] UDP MainLoop DONE", name_);
        break;
      }
    } else {
      log::Printf("[{}] UDP MainLoop: uptime >= minDelay", name_);
    }
  }
  // The play buffer must not outlive the run's demuxer.
  demuxer->StopPlayBuffer();
  log::Stdout("UPD: MainLoop DONE: Return!!!!!!");
}

}  // namespace vexa::receiver::udp
