// The HTTP transport-stream input against the UDP input on the same media: a peer process sends
// testdata/demo.ts over and over on loopback as fast as it can, once as one endless HTTP body and
// once as UDP datagrams of seven packets; the receiving client runs with the real demuxer
// (pacing off) into the discard sink. The figure is input bytes per CPU-second of this process
// (every thread: client, download task, demuxer), so the sending peer does not count.
//
// Prints both rates and their ratio. Google Benchmark's flags, given by `make bench`, are
// accepted and ignored.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "receiver/http/http.h"
#include "receiver/input/input.h"
#include "receiver/udp/udp.h"

namespace {

using namespace std::chrono_literals;
using vexa::receiver::input::Demuxer;
using vexa::receiver::input::DemuxerFactory;

constexpr auto kWarmUp = 1s;
constexpr auto kMeasure = 4s;

std::string Load(const std::string& name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/testdata/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The real demuxer with pacing held off: the point is how fast the input can go.
class Unpaced final : public Demuxer {
 public:
  explicit Unpaced(std::unique_ptr<Demuxer> d) : d_(std::move(d)) {}
  vexa::Status Demux(std::stop_token ctx, std::span<const uint8_t> chunk) override {
    return d_->Demux(ctx, chunk);
  }
  void SetUseDelay(bool) override { d_->SetUseDelay(false); }
  void PlayBuffer(std::stop_token ctx) override { d_->PlayBuffer(ctx); }
  void StopPlayBuffer() override { d_->StopPlayBuffer(); }
  bool IsPlayBuffer() const override { return d_->IsPlayBuffer(); }

 private:
  std::unique_ptr<Demuxer> d_;
};

DemuxerFactory UnpacedDemuxers() {
  return [real = vexa::receiver::input::MpegtsDemuxerFactory()](
             const std::string& name, std::shared_ptr<vexa::transport::stream::OutputWriter> output) {
    return std::make_unique<Unpaced>(real(name, std::move(output)));
  };
}

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The peer: answers every connection with a head and the media looped forever.
[[noreturn]] void ServeHttp(int listener, const std::string& media) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    char req[4096];
    (void)!recv(c, req, sizeof req, 0);
    bool ok = send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok) {
      for (size_t off = 0; ok && off < media.size();) {
        ssize_t n = send(c, media.data() + off, media.size() - off, MSG_NOSIGNAL);
        ok = n > 0;
        off += n > 0 ? static_cast<size_t>(n) : 0;
      }
    }
    close(c);
  }
}

// The peer: datagrams of seven packets, the media looped forever.
[[noreturn]] void SendUdp(uint16_t port, const std::string& media) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  const size_t dgram = 7 * 188;
  for (;;) {
    for (size_t off = 0; off + dgram <= media.size(); off += dgram) {
      sendto(fd, media.data() + off, dgram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double mb = 0;
  double cpu = 0;
  double rate() const { return cpu > 0 ? mb / cpu : 0; }
};

// Runs `client` until warm, then measures the bytes it reads against the CPU time spent.
Figure Measure(vexa::receiver::input::InputModule& client,
               const std::shared_ptr<vexa::transport::stream::OutputWriter>& output) {
  std::jthread task([&](std::stop_token st) { client.MainLoop(st); });
  std::this_thread::sleep_for(kWarmUp);
  const uint64_t bytes0 = output->ReadTotalBytes.load();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(kMeasure);
  Figure f;
  f.mb = static_cast<double>(output->ReadTotalBytes.load() - bytes0) / 1e6;
  f.cpu = CpuSeconds() - cpu0;
  task.request_stop();
  task.join();
  return f;
}

}  // namespace

int main() {
  vexa::log::SetStderrSink([](std::string_view) {});
  vexa::log::SetStdoutSink([](std::string_view) {});
  for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  const std::string media = Load("demo.ts");
  if (media.empty()) {
    std::fprintf(stderr, "httpinput_bench: testdata/demo.ts missing\n");
    return 1;
  }

  // The peers are forked before this process starts any thread.
  uint16_t http_port = 0;
  const int listener = Listen(&http_port);
  const pid_t http_peer = fork();
  if (http_peer == 0) ServeHttp(listener, media);
  close(listener);
  uint16_t udp_port = 0;
  close(Listen(&udp_port));  // a free port number
  const pid_t udp_peer = fork();
  if (udp_peer == 0) SendUdp(udp_port, media);

  Figure http, udp;
  {
    auto output = std::make_shared<vexa::transport::stream::OutputWriter>();
    auto c = vexa::receiver::http::Client::Open("bench",
                                                "http://127.0.0.1:" + std::to_string(http_port) + "/demo.ts",
                                                "bench", output, UnpacedDemuxers());
    if (c.ok()) http = Measure(**c, output);
  }
  {
    auto output = std::make_shared<vexa::transport::stream::OutputWriter>();
    auto c = vexa::receiver::udp::Client::Open("bench", "udp://127.0.0.1:" + std::to_string(udp_port),
                                               "bench", output, UnpacedDemuxers());
    if (c.ok()) udp = Measure(**c, output);
  }
  kill(http_peer, SIGKILL);
  kill(udp_peer, SIGKILL);
  waitpid(http_peer, nullptr, 0);
  waitpid(udp_peer, nullptr, 0);

  std::printf("%-28s %10s %10s %14s\n", "input (demo.ts, loopback)", "MB", "CPU s", "MB per CPU-s");
  std::printf("%-28s %10.1f %10.2f %14.1f\n", "HTTP transport stream", http.mb, http.cpu, http.rate());
  std::printf("%-28s %10.1f %10.2f %14.1f\n", "UDP", udp.mb, udp.cpu, udp.rate());
  std::printf("HTTP / UDP: %.2f (goal >= 0.8)\n", udp.rate() > 0 ? http.rate() / udp.rate() : 0.0);
  return http.mb > 0 && udp.mb > 0 ? 0 : 1;
}
