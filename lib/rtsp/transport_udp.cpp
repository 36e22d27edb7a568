#include "rtsp/transport_udp.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "rtsp/reader.h"

namespace vexa::rtsp {
namespace {

constexpr size_t kRtpBufferSize = 65536;
constexpr size_t kRtcpBufferSize = 2048;

// The address as 16 bytes (IPv4 as ::ffff:a.b.c.d), so IPv4 and mapped IPv6 senders compare.
std::optional<std::array<uint8_t, 16>> Ip16(const sockaddr_storage& a) {
  std::array<uint8_t, 16> out{};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &in.sin_addr, 4);
    return out;
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    std::memcpy(out.data(), &in6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

// A UDP socket bound on every local address at port; -1 with errno set on failure.
int BindUdp(int family, uint16_t port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // Room for bursts of key frames while a handler is busy.
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

uint16_t RandomEvenPort() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0, 54999);
  return static_cast<uint16_t>((dist(gen) + 10000) & ~1);
}

}  // namespace

TransportUDP::TransportUDP(const sockaddr_storage& server, PortPicker picker)
    : server_(server), picker_(picker ? std::move(picker) : PortPicker(RandomEvenPort)) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

TransportUDP::~TransportUDP() {
  Close();
  for (const Pair& p : pairs_) {
    ::close(p.rtp);
    ::close(p.rtcp);
  }
  if (wake_ >= 0) ::close(wake_);
}

Result<std::string> TransportUDP::Setup(int mediaId) {
  const int family = server_.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
  int lastErrno = 0;
  for (int attempt = 0; attempt < kMaxBindTries; ++attempt) {
    const uint16_t port = picker_();
    if (port == 0 || port == 65535) continue;
    const int rtp = BindUdp(family, port);
    if (rtp < 0) {
      lastErrno = errno;
      continue;
    }
    const int rtcp = BindUdp(family, static_cast<uint16_t>(port + 1));
    if (rtcp < 0) {
      lastErrno = errno;
      ::close(rtp);
      continue;
    }
    pairs_.push_back(Pair{mediaId, port, rtp, rtcp});
    return fmt::format("RTP/AVP;unicast;client_port={}-{}", port, port + 1);
  }
  return Error(fmt::format("udp port pair: none bound after {} tries: {}", kMaxBindTries,
                           lastErrno != 0 ? std::strerror(lastErrno) : "no port"));
}

void TransportUDP::Play(MediaHandler& handler, EndFn onEnd) {
  std::lock_guard lock(mu_);
  if (closed_ || !tasks_.empty() || collector_.joinable()) return;
  onEnd_ = std::move(onEnd);
  for (const Pair& p : pairs_) {
    tasks_.emplace_back([this, p, &handler] { Read(p, Kind::kRTP, handler); });
    tasks_.emplace_back([this, p, &handler] { Read(p, Kind::kRTCP, handler); });
  }
  collector_ = std::jthread([this] {
    for (std::jthread& t : tasks_) t.join();
    Report(std::nullopt);
  });
}

void TransportUDP::Report(std::optional<Error> err) {
  EndFn fn;
  {
    std::lock_guard lock(mu_);
    fn = std::move(onEnd_);
    onEnd_ = nullptr;
  }
  if (fn) fn(std::move(err));
}

bool TransportUDP::FromServer(const sockaddr_storage& from) const {
  auto a = Ip16(from);
  auto b = Ip16(server_);
  return a && b && *a == *b;
}

void TransportUDP::Read(const Pair& pair, Kind kind, MediaHandler& handler) {
  const int fd = kind == Kind::kRTP ? pair.rtp : pair.rtcp;
  std::vector<uint8_t> buf(kind == Kind::kRTP ? kRtpBufferSize : kRtcpBufferSize);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Report(Error::Wrap(kind == Kind::kRTP ? "read rtp" : "read rtcp", Error::Errno("poll", errno)));
      return;
    }
    if (p[1].revents != 0) return;  // closed locally
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // ICMP port-unreachable echoes and spurious wake-ups are not failures of the stream.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED) continue;
      Report(Error::Wrap(kind == Kind::kRTP ? "read rtp" : "read rtcp", Error::Errno("read udp", errno)));
      return;
    }
    if (!FromServer(from)) {
      foreign_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (n == 0) continue;
    const std::span<const uint8_t> packet(buf.data(), static_cast<size_t>(n));
    if (kind == Kind::kRTP)
      handler.OnRTP(pair.mediaId, packet);
    else
      handler.OnRTCP(pair.mediaId, packet);
  }
}

void TransportUDP::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && wake_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    closed_ = true;
    // A handler that closes the client runs on a reading task, which the collector waits for:
    // that join is left to a later Close from another task, or to the destructor.
    for (const std::jthread& t : tasks_)
      if (t.get_id() == std::this_thread::get_id()) return;
  }
  std::lock_guard lock(joinMu_);
  if (collector_.joinable()) collector_.join();
}

}  // namespace vexa::rtsp
