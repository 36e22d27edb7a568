#pragma once
// RTP over UDP: for each media a pair of sockets on an even port (RTP) and the next one (RTCP),
// bound on every local address. Datagrams are taken only from the RTSP server's IP address;
// others are dropped and counted.
//
// Threads: two reading tasks per pair (std::jthread, joined by Close) call the handler, so it is
// called concurrently. Setup, Play and Close are called by the client's task; stats() from any.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rtsp/transport.h"

namespace vexa::rtsp {

class TransportUDP : public Transport {
 public:
  // The even port to try for the next pair (tests pin it; by default a random even port from
  // 10000 to 64998).
  using PortPicker = std::function<uint16_t()>;
  static constexpr int kMaxBindTries = 100;

  struct Stats {
    uint64_t foreignDatagrams = 0;  // dropped: not from the server's address
  };

  // `server`: the RTSP server's address; only its IP is compared.
  explicit TransportUDP(const sockaddr_storage& server, PortPicker picker = nullptr);
  ~TransportUDP() override;

  // Binds a port pair for the media: "RTP/AVP;unicast;client_port=%d-%d". Gives up after
  // kMaxBindTries pairs that could not both be bound.
  Result<std::string> Setup(int mediaId) override;
  void Play(MediaHandler& handler, EndFn onEnd) override;
  void Close() override;

  Stats stats() const { return {foreign_.load(std::memory_order_relaxed)}; }

 private:
  struct Pair {
    int mediaId = 0;
    uint16_t port = 0;
    int rtp = -1;
    int rtcp = -1;
  };
  enum class Kind { kRTP, kRTCP };

  void Read(const Pair& pair, Kind kind, MediaHandler& handler);
  void Report(std::optional<Error> err);
  bool FromServer(const sockaddr_storage& from) const;

  sockaddr_storage server_;
  PortPicker picker_;
  int wake_ = -1;  // eventfd, readable once Close ran
  std::vector<Pair> pairs_;
  std::vector<std::jthread> tasks_;
  std::mutex joinMu_;       // Close may come from two tasks at once
  std::jthread collector_;  // waits for the reading tasks, then reports the end
  std::atomic<uint64_t> foreign_{0};

  std::mutex mu_;
  EndFn onEnd_;          // guarded by mu_; emptied once called
  bool closed_ = false;  // guarded by mu_
};

}  // namespace vexa::rtsp
