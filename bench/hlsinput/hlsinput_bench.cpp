// Input cost of an AES-128 HLS source against a UDP source of the same media, in input MB per
// CPU-second of the receiving side, with pacing off (the demuxer never waits for the clock).
//
// Each source runs in a child process (a small HTTP server with a live playlist that brings three
// new encrypted segments per poll, or a UDP sender), so the process CPU time measured here is the
// receiver's alone: HTTP client, AES-128-CBC decryption, demuxing to the discard sink. The
// ratio HLS/UDP is printed at the end; the goal is at least 0.8.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "receiver/http/hls/hls.h"
#include "receiver/http/pool/pool.h"
#include "receiver/input/input.h"
#include "receiver/udp/udp.h"
#include "transport/stream/output_writer.h"
#include "transport/timing/pacer.h"

namespace {

using namespace std::chrono_literals;
namespace hls = vexa::receiver::http::hls;
namespace input = vexa::receiver::input;
using vexa::transport::stream::OutputWriter;

constexpr auto kRun = 4s;                // wall time each source is read for
constexpr size_t kCopiesPerSegment = 4;  // demo.ts (10 s) four times: a 40 s segment
constexpr size_t kDatagram = 7 * 188;
constexpr uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kIV[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

std::string Media() {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/demo.ts", std::ios::binary);
  const std::string one{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string out;
  for (size_t i = 0; i < kCopiesPerSegment; ++i) out += one;
  return out;
}

std::string Encrypt(const std::string& plain) {
  std::string out(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kKey, kIV);
  EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n1,
                    reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<uint8_t*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The HLS source, run in the child: every poll of /live.m3u8 lists three new segments under one
// key tag; every segment is the same ciphertext.
[[noreturn]] void ServeHls(int listener, const std::string& cipher) {
  std::atomic<int64_t> next{0};
  std::string iv;
  char b[3];
  for (uint8_t v : kIV) {
    std::snprintf(b, sizeof b, "%02x", v);
    iv += b;
  }
  // Never joined: the parent ends the child, threads and all, with a signal.
  std::vector<std::thread> connections;
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    connections.emplace_back([c, &cipher, &next, iv] {
      std::string buf;
      char tmp[4096];
      for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = recv(c, tmp, sizeof tmp, 0);
          if (n <= 0) {
            close(c);
            return;
          }
          buf.append(tmp, static_cast<size_t>(n));
        }
        const std::string line = buf.substr(0, buf.find("\r\n"));
        buf.erase(0, end + 4);
        std::string body;
        if (line.find(" /live.m3u8 ") != std::string::npos) {
          const int64_t first = next.fetch_add(3);
          body = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                 "\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.key\",IV=0x" + iv + "\n";
          for (int64_t i = first; i < first + 3; ++i) body += "#EXTINF:1,\ns" + std::to_string(i) + ".ts\n";
        } else if (line.find(" /k.key ") != std::string::npos) {
          body.assign(reinterpret_cast<const char*>(kKey), 16);
        }
        const std::string& payload = line.find(".ts ") != std::string::npos ? cipher : body;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
        if (!SendAll(c, head.data(), head.size()) || !SendAll(c, payload.data(), payload.size())) {
          close(c);
          return;
        }
      }
    });
  }
}

// The UDP source, run in the child: the same media in 7-packet datagrams at about `rate` bytes
// per second.
[[noreturn]] void SendUdp(int port, const std::string& media, double rate) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = std::chrono::steady_clock::now();
  double sent = 0;
  for (size_t off = 0;; off = (off + kDatagram) % (media.size() / kDatagram * kDatagram)) {
    sendto(fd, media.data() + off, kDatagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    sent += kDatagram;
    const auto due = start + std::chrono::duration<double>(sent / rate);
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
  }
}

class NoWait final : public vexa::transport::timing::PacingClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool Sleep(std::chrono::nanoseconds, std::stop_token stop) override { return !stop.stop_requested(); }
};

struct Figures {
  double bytes = 0;
  double cpu = 0;
  double MBPerCpuSecond() const { return cpu > 0 ? bytes / 1e6 / cpu : 0; }
};
Figures g_hls, g_udp;

void Report(benchmark::State& state, const Figures& f) {
  state.SetIterationTime(f.cpu);
  state.SetBytesProcessed(static_cast<int64_t>(f.bytes));
  state.counters["input_MB"] = f.bytes / 1e6;
  state.counters["MB_per_cpu_s"] = f.MBPerCpuSecond();
}

void BM_HlsAes(benchmark::State& state) {
  vexa::log::SetStderrSink([](std::string_view) {});
  vexa::log::SetStdoutSink([](std::string_view) {});
  const std::string cipher = Encrypt(Media());
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listener, 16);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live.m3u8";
  const pid_t child = fork();
  if (child == 0) ServeHls(listener, cipher);
  close(listener);

  NoWait clock;
  for (auto _ : state) {
    auto output = std::make_shared<OutputWriter>();
    auto demuxer = input::MpegtsDemuxerFactory(clock)("bench", output);
    hls::RunState run;
    std::stop_source stop;
    const double cpu0 = CpuSeconds();
    std::jthread client([&] {
      while (!stop.stop_requested()) {
        auto first = vexa::receiver::http::pool::Get(stop.get_token(), url);
        if (!first.ok()) continue;
        hls::Attempt at;
        at.receiverId = "bench";
        at.sourceUrl = url;
        at.first = std::move(*first);
        at.demuxer = demuxer.get();
        at.output = output;
        at.state = &run;
        (void)hls::Start(stop.get_token(), std::move(at));
      }
    });
    std::this_thread::sleep_for(kRun);
    stop.request_stop();
    client.join();
    g_hls = {static_cast<double>(output->ReadTotalBytes.load()), CpuSeconds() - cpu0};
    Report(state, g_hls);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

void BM_Udp(benchmark::State& state) {
  vexa::log::SetStderrSink([](std::string_view) {});
  vexa::log::SetStdoutSink([](std::string_view) {});
  const std::string media = Media();
  // The receiver's socket first, so that the sender's first datagrams find it.
  int probe = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(probe);
  // About the rate the HLS source reaches (three 3.7 MB segments a second).
  const double rate = 3.0 * static_cast<double>(media.size());

  NoWait clock;
  for (auto _ : state) {
    auto output = std::make_shared<OutputWriter>();
    auto client = vexa::receiver::udp::Client::Open("bench", "udp://127.0.0.1:" + std::to_string(port),
                                                    "bench", output, input::MpegtsDemuxerFactory(clock));
    if (!client.ok()) {
      state.SkipWithError(client.error().Text().c_str());
      return;
    }
    std::stop_source stop;
    std::jthread reader([&] { (*client)->MainLoop(stop.get_token()); });
    std::this_thread::sleep_for(200ms);
    const pid_t child = fork();
    if (child == 0) SendUdp(port, media, rate);
    const double cpu0 = CpuSeconds();
    const uint64_t bytes0 = output->ReadTotalBytes.load();
    std::this_thread::sleep_for(kRun);
    g_udp = {static_cast<double>(output->ReadTotalBytes.load() - bytes0), CpuSeconds() - cpu0};
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    stop.request_stop();
    reader.join();
    Report(state, g_udp);
  }
}

BENCHMARK(BM_HlsAes)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Udp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_hls.cpu > 0 && g_udp.cpu > 0) {
    std::printf("hls+aes %.1f MB per CPU-second, udp %.1f: ratio %.2f (goal >= 0.80)\n",
                g_hls.MBPerCpuSecond(), g_udp.MBPerCpuSecond(),
                g_hls.MBPerCpuSecond() / g_udp.MBPerCpuSecond());
  }
  return 0;
}
