#pragma once
// What the HTTP inputs share: the data blocks bodies are read into, from one process-wide pool,
// and the one HTTP client every source request of a receiver goes through (transport streams,
// playlists, segments, keys), with its GET.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "transport/http/client.h"

namespace vexa::receiver::http::pool {

// 2048 transport packets.
inline constexpr size_t kBlockSize = 385024;

struct Block {
  size_t Size = 0;  // bytes in use
  std::array<uint8_t, kBlockSize> Buffer;
};

// A block from the pool (made on demand); Release hands it back with its Size reset. Blocks
// kept in the pool for reuse are bounded; the rest are freed.
std::unique_ptr<Block> Get();
void Release(std::unique_ptr<Block> block);

// The receivers' HTTP client: connect 5 s, TLS 10 s, response headers 2 s, a body read fails
// after 5 s without a byte, redirects up to 10, response headers up to 32 KiB, four idle
// connections per host, the service's agent string. Peers are verified against the platform's
// certificate authorities, or against those named by CURL_CA_BUNDLE or SSL_CERT_FILE (a PEM
// bundle) and SSL_CERT_DIR (a hashed directory) when the service starts with them set.
transport::http::Client& Client();

// The largest playlist and segment body accepted.
inline constexpr uint64_t kMaxPlaylistBytes = 1 << 20;
inline constexpr uint64_t kMaxSegmentBytes = 64ull << 20;

// GET of `url` through the receivers' client: the response when the status is 200; otherwise
// "response: <status line>" (the body is closed). `deadline` bounds the whole exchange (0: none);
// `max_body` caps the body (0: none).
Result<transport::http::Response> Get(std::stop_token stop, const std::string& url,
                                      std::chrono::milliseconds deadline = std::chrono::milliseconds(0),
                                      uint64_t max_body = 0);

}  // namespace vexa::receiver::http::pool
