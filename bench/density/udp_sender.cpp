// vexa-udp-sender [-s seconds] [-r bits-per-second] file.ts host first-port count
//
// Feeds `count` UDP unicast sources from one transport-stream file: port first-port + i gets its
// own copy of the stream, in datagrams of 7 packets, at the file's own rate (from its PCRs, or
// -r), all from one thread and one socket with sendmmsg batches. The file is read once into
// memory. Each source starts at its own place in the file, so that the channels do not all cut
// their segments at the same moment, and the file plays in a loop: on every turn the PCR, PTS
// and DTS values are moved on by the file's duration, so that every source stays one continuous
// stream. Runs for -s seconds (default: until SIGINT or SIGTERM), then prints what it sent and
// its own CPU time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t kPacket = 188;
constexpr size_t kPerDatagram = 7;
constexpr size_t kDatagram = kPacket * kPerDatagram;
constexpr int64_t kTickNs = 4'000'000;  // one batch round every 4 ms
constexpr uint64_t kWrap33 = uint64_t(1) << 33;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop.store(true);
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The 27 MHz PCR of a packet, when it carries one.
std::optional<uint64_t> Pcr(const uint8_t* p) {
  if (p[0] != 0x47 || !(p[3] & 0x20) || p[4] < 7 || !(p[5] & 0x10)) return std::nullopt;
  const uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                        (uint64_t(p[9]) << 1) | (p[10] >> 7);
  const uint64_t ext = (uint64_t(p[10] & 1) << 8) | p[11];
  return base * 300 + ext;
}

uint16_t Pid(const uint8_t* p) {
  return uint16_t(((p[1] & 0x1F) << 8) | p[2]);
}

// The mean rate of the file in bits per second, from the first and last PCR of one PID.
std::optional<double> PcrRate(const std::vector<uint8_t>& ts) {
  std::optional<uint16_t> pid;
  uint64_t first = 0, last = 0;
  size_t first_at = 0, last_at = 0;
  for (size_t at = 0; at + kPacket <= ts.size(); at += kPacket) {
    const uint8_t* p = &ts[at];
    auto pcr = Pcr(p);
    if (!pcr) continue;
    if (!pid) {
      pid = Pid(p);
      first = *pcr;
      first_at = at;
    } else if (Pid(p) == *pid && *pcr > first) {
      last = *pcr;
      last_at = at;
    }
  }
  if (!pid || last_at <= first_at) return std::nullopt;
  return double(last_at - first_at) * 8 * 27e6 / double(last - first);
}

// Moves a 33-bit timestamp in the 5-byte PES form on by `delta` ticks of 90 kHz.
void ShiftTimestamp(uint8_t* t, uint64_t delta) {
  uint64_t v = (uint64_t(t[0] & 0x0E) << 29) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] & 0xFE) << 14) |
               (uint64_t(t[3]) << 7) | (t[4] >> 1);
  v = (v + delta) % kWrap33;
  t[0] = uint8_t((t[0] & 0xF1) | ((v >> 29) & 0x0E));
  t[1] = uint8_t(v >> 22);
  t[2] = uint8_t((t[2] & 0x01) | ((v >> 14) & 0xFE));
  t[3] = uint8_t(v >> 7);
  t[4] = uint8_t((t[4] & 0x01) | ((v << 1) & 0xFE));
}

// Moves the PCR and the PTS/DTS of one packet on by `delta` ticks of 90 kHz.
void ShiftPacket(uint8_t* p, uint64_t delta) {
  if (p[0] != 0x47) return;
  size_t payload = 4;
  if (p[3] & 0x20) {
    const size_t af = p[4];
    if (af >= 7 && (p[5] & 0x10)) {
      uint64_t base = (uint64_t(p[6]) << 25) | (uint64_t(p[7]) << 17) | (uint64_t(p[8]) << 9) |
                      (uint64_t(p[9]) << 1) | (p[10] >> 7);
      base = (base + delta) % kWrap33;
      p[6] = uint8_t(base >> 25);
      p[7] = uint8_t(base >> 17);
      p[8] = uint8_t(base >> 9);
      p[9] = uint8_t(base >> 1);
      p[10] = uint8_t((p[10] & 0x7F) | ((base & 1) << 7));
    }
    payload = 5 + af;
  }
  // A PES header at the start of the payload: 00 00 01, stream id, length, flags, flags,
  // header length, then PTS and DTS.
  if (!(p[1] & 0x40) || !(p[3] & 0x10) || payload + 19 > kPacket) return;
  uint8_t* h = p + payload;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1) return;
  const uint8_t id = h[3];
  if (id == 0xBC || id == 0xBE || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xFF || id == 0xF2 ||
      id == 0xF8)
    return;  // streams without the optional header
  const uint8_t flags = h[7] >> 6;
  if (flags & 2) ShiftTimestamp(h + 9, delta);
  if (flags == 3) ShiftTimestamp(h + 14, delta);
}

struct Source {
  sockaddr_in to{};
  size_t pos = 0;     // next byte of the file to send (a multiple of the datagram size)
  uint64_t turn = 0;  // complete plays of the file so far
  int64_t sent = 0;   // bytes sent
};

int Usage() {
  std::fprintf(stderr,
               "usage: vexa-udp-sender [-s seconds] [-r bits-per-second] file.ts host first-port count\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0, rate = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-s" || a == "-r") && i + 1 < argc) {
      char* end = nullptr;
      const double v = std::strtod(argv[++i], &end);
      if (*end != '\0' || v <= 0) return Usage();
      (a == "-s" ? seconds : rate) = v;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      args.push_back(a);
    }
  }
  if (args.size() != 4) return Usage();
  const int first_port = std::atoi(args[2].c_str());
  const int count = std::atoi(args[3].c_str());
  if (first_port <= 0 || count <= 0 || first_port + count > 65536) return Usage();

  std::ifstream in(args[0], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> ts(in ? size_t(in.tellg()) : 0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(ts.data()), std::streamsize(ts.size()))) ts.clear();
  ts.resize(ts.size() / kDatagram * kDatagram);
  if (ts.size() < 100 * kDatagram || ts[0] != 0x47) {
    std::fprintf(stderr, "vexa-udp-sender: %s is not a transport stream of some length\n", args[0].c_str());
    return 1;
  }
  if (rate == 0) {
    auto r = PcrRate(ts);
    if (!r) {
      std::fprintf(stderr, "vexa-udp-sender: no PCR in %s; give the rate with -r\n", args[0].c_str());
      return 1;
    }
    rate = *r;
  }
  const double bytes_per_ns = rate / 8 / 1e9;
  // One play of the file in 90 kHz ticks: what every turn adds to the timestamps.
  const uint64_t period = uint64_t(double(ts.size()) * 8 / rate * 90000 + 0.5);

  in_addr host{};
  if (inet_pton(AF_INET, args[1].c_str(), &host) != 1) {
    std::fprintf(stderr, "vexa-udp-sender: %s is not an IPv4 address\n", args[1].c_str());
    return 1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("vexa-udp-sender: socket");
    return 1;
  }
  const int sndbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);

  std::vector<Source> sources(static_cast<size_t>(count));
  const size_t datagrams = ts.size() / kDatagram;
  for (int i = 0; i < count; ++i) {
    Source& s = sources[size_t(i)];
    s.to.sin_family = AF_INET;
    s.to.sin_addr = host;
    s.to.sin_port = htons(uint16_t(first_port + i));
    s.pos = datagrams * size_t(i) / size_t(count) * kDatagram;
  }

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // One batch: up to this many datagrams per sendmmsg call.
  constexpr size_t kBatch = 1024;
  std::vector<uint8_t> buf(kBatch * kDatagram);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  size_t queued = 0;
  int64_t errors = 0, calls = 0;
  auto flush = [&] {
    size_t done = 0;
    while (done < queued) {
      const int n = sendmmsg(fd, msgs.data() + done, unsigned(queued - done), 0);
      ++calls;
      if (n < 0) {
        if (errno == EINTR) continue;
        ++errors;  // e.g. ENOBUFS: the rest of this batch is lost, as on a network
        break;
      }
      done += size_t(n);
    }
    queued = 0;
  };

  const int64_t start = NowNs();
  const int64_t end = seconds > 0 ? start + int64_t(seconds * 1e9) : INT64_MAX;
  int64_t next = start;
  while (!g_stop.load()) {
    const int64_t now = NowNs();
    if (now >= end) break;
    const int64_t due = int64_t(double(now - start) * bytes_per_ns);
    for (Source& s : sources) {
      while (s.sent + int64_t(kDatagram) <= due) {
        uint8_t* d = buf.data() + queued * kDatagram;
        std::memcpy(d, ts.data() + s.pos, kDatagram);
        if (s.turn > 0) {
          const uint64_t delta = (period * s.turn) % kWrap33;
          for (size_t k = 0; k < kPerDatagram; ++k) ShiftPacket(d + k * kPacket, delta);
        }
        iov[queued] = {d, kDatagram};
        msgs[queued].msg_hdr = {};
        msgs[queued].msg_hdr.msg_name = &s.to;
        msgs[queued].msg_hdr.msg_namelen = sizeof s.to;
        msgs[queued].msg_hdr.msg_iov = &iov[queued];
        msgs[queued].msg_hdr.msg_iovlen = 1;
        s.sent += int64_t(kDatagram);
        s.pos += kDatagram;
        if (s.pos >= ts.size()) {
          s.pos = 0;
          ++s.turn;
        }
        if (++queued == kBatch) flush();
      }
    }
    flush();
    next += kTickNs;
    if (next < now) next = now;  // fell behind: no burst to catch up beyond one tick
    timespec ts_next{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts_next, nullptr) == EINTR && !g_stop.load()) {
    }
  }

  const double wall = double(NowNs() - start) / 1e9;
  int64_t total = 0;
  for (const Source& s : sources) total += s.sent;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::printf(
      "vexa-udp-sender: %d sources at %.2f Mbit/s, %.1f s, %lld bytes, %lld sendmmsg calls, %lld failed, "
      "cpu %.2f s (%.1f%% of a core)\n",
      count, rate / 1e6, wall, static_cast<long long>(total), static_cast<long long>(calls),
      static_cast<long long>(errors), cpu, wall > 0 ? 100 * cpu / wall : 0.0);
  close(fd);
  return 0;
}
