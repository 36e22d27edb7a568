#pragma once
// An RTSP 1.0 client for pulling one live session: connect, OPTIONS, DESCRIBE (with one retry
// after a 401, Basic or Digest), SETUP per wanted media over TCP interleaved channels or UDP
// port pairs, PLAY, then every RTP and RTCP packet to a MediaHandler until the caller stops or
// the session fails. While playing it keeps the session alive (GET_PARAMETER, or OPTIONS when
// the server refuses that) at half the session's timeout, and ends the session when no RTP
// comes for NoDataTimeout. Close sends TEARDOWN, so servers with a session limit take the next
// connection at once.
//
//   rtsp::Client c;
//   c.URL = url; c.UseTCP = true;
//   if (auto st = c.Start(stop); !st) ...
//   for (size_t i = 0; i < c.GetSDP().size(); ++i) c.Setup(stop, i, c.GetSDP()[i].URL);
//   Status end = c.Play(stop, handler);   // returns when stop fires (Ok) or the session fails
//   c.Close();
//
// Threads: Start, Setup and Play are called by one task, in this order. Close may be called
// from any task at any time and is safe twice; it ends a running Play. Every exchange has the
// deadline RequestTimeout and is cancelled by the stop token given to the call. The handler is
// called from the transport's reading tasks (see transport.h).

#include <atomic>
#include <boost/url/url.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "error/error.h"
#include "rtsp/auth.h"
#include "rtsp/message.h"
#include "rtsp/reader.h"
#include "rtsp/sdp.h"
#include "rtsp/transport.h"

namespace vexa::rtsp {

class TransportTCP;
class TransportUDP;

class Client {
 public:
  bool UseTCP = false;
  boost::urls::url URL;  // the presentation URL, user and password included
  std::string UserAgent;
  std::chrono::nanoseconds ConnectTimeout{0};  // 5 s when 0
  std::chrono::nanoseconds RequestTimeout{0};  // each request/answer exchange; 5 s when 0
  std::chrono::nanoseconds NoDataTimeout{std::chrono::seconds(10)};  // no RTP this long ends Play
  // The keep-alive period; 0: half the Session header's timeout= (30 s without one).
  std::chrono::nanoseconds KeepAliveInterval{0};
  // The even UDP port to try for the next pair; empty: random.
  std::function<uint16_t()> PickUdpPort;

  struct Stats {
    uint64_t foreignDatagrams = 0;  // UDP datagrams dropped: not from the server
    uint64_t keepAlives = 0;        // keep-alive requests answered
  };

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, sends OPTIONS and DESCRIBE, parses the description.
  Status Start(std::stop_token ctx);
  const std::vector<SdpItem>& GetSDP() const { return sdp_; }
  // SETUP of one media; the first answer's Session header gives the session.
  Status Setup(std::stop_token ctx, int mediaId, const boost::urls::url& track);
  // PLAY, then runs until ctx stops (Ok), Close is called (Ok), or the session fails (its
  // error). Closes the client before returning.
  Status Play(std::stop_token ctx, MediaHandler& handler);
  // TEARDOWN when a session is known (best effort, short deadline), then closes. Safe twice.
  void Close();

  // The keep-alive period in force (after SETUP it follows the session's timeout=).
  std::chrono::nanoseconds KeepAlivePeriod() const;
  const std::string& SessionID() const { return session_; }
  Stats stats() const;

 private:
  using Clock = std::chrono::steady_clock;
  class Watch;

  std::chrono::nanoseconds requestTimeout() const;
  // One exchange under exchangeMu_ (taken here): the request, its answer and one more try
  // after a 401 with a challenge; any status but 200 fails with the status text.
  Result<Response> Do(std::stop_token ctx, const std::string& method, const boost::urls::url& url,
                      std::map<std::string, std::string> extra = {});
  // The same without the status check; the caller holds exchangeMu_.
  Result<Response> roundTrip(std::stop_token ctx, const std::string& method, const boost::urls::url& url,
                             const std::map<std::string, std::string>& extra, Clock::time_point deadline);
  Result<Response> readAnswer(int cseq, Clock::time_point deadline, std::stop_token ctx);
  // One keep-alive: GET_PARAMETER, or OPTIONS once the server refused that with 405 or 501.
  Status ping(std::stop_token ctx);
  void endPlay(std::optional<Error> err);

  std::unique_ptr<TcpConn> conn_;
  std::unique_ptr<BufferedReader> br_;
  std::unique_ptr<Transport> transport_;
  TransportTCP* tcp_ = nullptr;  // transport_ in TCP mode
  TransportUDP* udp_ = nullptr;  // transport_ in UDP mode
  std::unique_ptr<Watch> watch_;

  // A mutex whose waiters may give up at a deadline (Close must not wait long for TEARDOWN).
  class ExchangeLock {
   public:
    void lock() {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !busy_; });
      busy_ = true;
    }
    bool try_lock_until(Clock::time_point t) {
      std::unique_lock l(mu_);
      if (!cv_.wait_until(l, t, [&] { return !busy_; })) return false;
      busy_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard l(mu_);
        busy_ = false;
      }
      cv_.notify_one();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;  // guarded by mu_
  };

  // The loop of Play once the transport runs.
  Status run(std::stop_token ctx);

  ExchangeLock exchangeMu_;            // one exchange at a time
  int cseq_ = 0;                       // guarded by exchangeMu_
  std::unique_ptr<Auth> auth_;         // guarded by exchangeMu_
  std::string session_;                // written under exchangeMu_ (Close reads it from any task)
  std::optional<int> sessionTimeout_;  // seconds, from the first SETUP answer
  bool pingOptions_ = false;           // the server refused GET_PARAMETER
  std::vector<SdpItem> sdp_;
  std::map<int, boost::urls::url> tracks_;  // media id -> the URL it was set up with
  std::atomic<uint64_t> keepAlives_{0};

  std::mutex closeMu_;  // serializes Close
  std::atomic<bool> closed_{false};

  std::mutex endMu_;
  std::condition_variable_any endCv_;
  std::optional<std::optional<Error>> ended_;  // guarded by endMu_: the transport's end
};

}  // namespace vexa::rtsp
