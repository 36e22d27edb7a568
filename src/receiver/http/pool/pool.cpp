#include "receiver/http/pool/pool.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/version.h"

namespace vexa::receiver::http::pool {

namespace {

// Enough for every live HTTP receiver's working set on a large box; beyond it blocks are freed.
constexpr size_t kMaxKept = 256;

std::mutex g_mu;
std::vector<std::unique_ptr<Block>> g_free;  // guarded by g_mu

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::unique_ptr<Block> Get() {
  {
    std::lock_guard lock(g_mu);
    if (!g_free.empty()) {
      std::unique_ptr<Block> b = std::move(g_free.back());
      g_free.pop_back();
      return b;
    }
  }
  return std::make_unique<Block>();
}

void Release(std::unique_ptr<Block> block) {
  if (!block) return;
  block->Size = 0;
  std::lock_guard lock(g_mu);
  if (g_free.size() < kMaxKept) g_free.push_back(std::move(block));
}

transport::http::Client& Client() {
  static transport::http::Client client([] {
    transport::http::Options o;
    o.connect_timeout = std::chrono::seconds(5);
    o.tls_handshake_timeout = std::chrono::seconds(10);
    o.header_timeout = std::chrono::seconds(2);
    // A source that keeps its connection open but sends nothing would otherwise hold its
    // receiver forever; ending the read lets the receiver bridge the gap and reconnect.
    o.idle_timeout = std::chrono::seconds(5);
    o.keep_alive = std::chrono::seconds(30);
    o.idle_connection_timeout = std::chrono::seconds(90);
    o.max_idle_per_host = 4;
    // Long enough for CDN answers that carry large cookies.
    o.max_header_bytes = 32 * 1024;
    o.max_redirects = 10;
    o.user_agent = base::Agent();
    // Sources behind a private certificate authority: the operator names its certificates the
    // way OpenSSL and curl read them from the environment. Peers are verified either way.
    o.ca_file = Env("CURL_CA_BUNDLE");
    if (o.ca_file.empty()) o.ca_file = Env("SSL_CERT_FILE");
    o.ca_dir = Env("SSL_CERT_DIR");
    return o;
  }());
  return client;
}

Result<transport::http::Response> Get(std::stop_token stop, const std::string& url,
                                      std::chrono::milliseconds deadline, uint64_t max_body) {
  transport::http::Request req;
  req.url = url;
  req.deadline = deadline;
  req.max_body = max_body;
  Result<transport::http::Response> res = Client().Open(req, std::move(stop));
  if (!res.ok()) return res.error();
  if (res->status != 200) {
    std::string line = res->status_line;
    res->Close();
    return Error("response: " + line);
  }
  return res;
}

}  // namespace vexa::receiver::http::pool
