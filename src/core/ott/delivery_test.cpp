// Segment bodies over real sockets, read by curl as the independent client: HTTP/1.1 (chunked),
// HTTP/1.0 (no chunked framing: the body runs to the close, with its length), plain and TLS,
// from the ring's pool blocks and from the archive, for segment sizes around the block edge
// where the chunked body's end does or does not fit behind the bytes. And what a viewer gets
// when the archive lost a segment: an error status, or a body cut off so that it cannot pass
// for a whole one.

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/testing/testing.h"
#include "channel/segment/block_pool.h"
#include "channel/storage/local/local_instance.h"
#include "channel/variant.h"
#include "core/ott/handlers.h"
#include "core/server/web/app.h"

namespace vexa::core::ott {
namespace {

namespace fs = std::filesystem;
namespace web = server::web;
using base::testing::LogCapture;
using channel::segment::kBlockSize;
using namespace std::chrono_literals;

constexpr int64_t kBase = 1700000000;  // Unix seconds of the first segment

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string error;
};

Fetched Fetch(const std::string& url, bool http10, const std::string& ca = "",
              const std::string& resolve = "") {
  Fetched f;
  CURL* h = curl_easy_init();
  curl_slist* pinned = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        std::string line(d, s * n);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          value.erase(value.find_last_not_of("\r\n ") + 1);
          (*static_cast<std::map<std::string, std::string>*>(u))[name] = value;
        }
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  f.error = err;
  curl_easy_cleanup(h);
  curl_slist_free_all(pinned);
  return f;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("vexa_delivery_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    archive_ = std::make_shared<channel::storage::local::LocalInstance>((dir_ / "archive").string(), 24h);
    ASSERT_TRUE(archive_->Init().ok());
    variant_ = std::make_shared<channel::Variant>("grp/hd");
    variant_->UseSegmentStorage(archive_);

    const std::string cert = (dir_ / "t.crt").string(), key = (dir_ / "t.key").string();
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout {} -out {} >/dev/null 2>&1",
        key, cert);
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ca_ = cert;
    web::TlsFiles files{cert, key};

    auto variant = variant_;
    for (bool tls : {false, true}) {
      auto app = web::App::New();
      app->Get("/grp/hd/*", [variant](web::Ctx& c) {
        std::string_view file = c.Path().substr(c.Path().rfind('/') + 1);
        return segmentHandler(c, *variant, file.substr(0, file.find('.')));
      });
      auto ln = web::Listener::Open("127.0.0.1:0", tls ? &files : nullptr);
      ASSERT_TRUE(ln.ok()) << ln.error().Text();
      ASSERT_TRUE(app->Start(**ln).ok());
      apps_.push_back(app);
      listeners_.push_back(*ln);
    }
  }
  void TearDown() override {
    for (auto& ln : listeners_) (void)ln->Close();
    for (auto& app : apps_) (void)app->Shutdown(2s);
    variant_.reset();
    archive_->Stop();
    fs::remove_all(dir_);
  }

  // Appends a segment of `size` bytes, each segment with its own bytes; returns its number.
  int64_t Append(size_t size) {
    std::shared_ptr<channel::segment::Segment> s = variant_->CreateSegment();
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 131 + size_t(s->Sequence) * 7) % 251);
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    s->StartTime = std::chrono::system_clock::time_point(std::chrono::seconds(kBase + 3 * s->Sequence));
    s->Duration = 3s;
    variant_->AppendSegment(s);
    bodies_[s->Sequence] = body;
    return s->Sequence;
  }
  // Pushes every segment so far out of the ring: later fetches read them from the archive.
  void PushOutOfTheRing() {
    for (int i = 0; i < channel::GetSegmentPlaylistCount(); ++i) Append(188);
  }
  std::string Url(int64_t seq, bool tls) const {
    return fmt::format("{}://{}:{}/grp/hd/{}.ts", tls ? "https" : "http", tls ? "localhost" : "127.0.0.1",
                       listeners_[tls ? 1 : 0]->Port(), variant_->MakeName(seq, 0));
  }
  Fetched Get(int64_t seq, bool tls, bool http10) {
    if (!tls) return Fetch(Url(seq, false), http10);
    // The certificate names localhost, which is pinned to the listener's address.
    return Fetch(Url(seq, true), http10, ca_, fmt::format("localhost:{}:127.0.0.1", listeners_[1]->Port()));
  }
  fs::path SegmentFile(int64_t seq) const {
    return dir_ / "archive" / channel::storage::local::SegmentFileName(kBase + 3 * seq, 3000);
  }

  fs::path dir_;
  std::string ca_;
  std::shared_ptr<channel::storage::local::LocalInstance> archive_;
  std::shared_ptr<channel::Variant> variant_;
  std::vector<std::shared_ptr<web::App>> apps_;
  std::vector<std::shared_ptr<web::Listener>> listeners_;
  std::map<int64_t, std::string> bodies_;
};

struct Client {
  const char* name;
  bool tls;
  bool http10;
};
constexpr Client kClients[] = {
    {"HTTP/1.1", false, false},
    {"HTTP/1.0", false, true},
    {"HTTP/1.1 over TLS", true, false},
    {"HTTP/1.0 over TLS", true, true},
};

TEST_F(Delivery, EveryClientGetsTheWholeSegmentFramedForIt) {
  struct Size {
    const char* name;
    size_t bytes;
  };
  const Size sizes[] = {
      {"ten packets", 1880},
      {"last block with room for the body's end", size_t(kBlockSize) - 7},
      {"last block 6 bytes short of the body's end", size_t(kBlockSize) - 6},
      {"last block with 1 byte free", size_t(kBlockSize) - 1},
      {"last block full", size_t(kBlockSize)},
      {"three blocks", 2 * size_t(kBlockSize) + 1000},
  };
  std::vector<std::pair<const Size*, int64_t>> segments;
  for (const Size& s : sizes) segments.emplace_back(&s, Append(s.bytes));

  auto check_all = [&](const char* from) {
    for (const auto& [size, seq] : segments) {
      for (const Client& c : kClients) {
        SCOPED_TRACE(fmt::format("{}, {}, from {}", size->name, c.name, from));
        Fetched f = Get(seq, c.tls, c.http10);
        ASSERT_EQ(f.code, CURLE_OK) << f.error;
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.headers["content-type"], "video/mp2t");
        EXPECT_EQ(f.body.size(), size->bytes);
        EXPECT_TRUE(f.body == bodies_[seq]) << "the bytes differ";
        if (c.http10) {
          EXPECT_EQ(f.headers.count("transfer-encoding"), 0u);
          EXPECT_EQ(f.headers["content-length"], std::to_string(size->bytes));
          EXPECT_NE(f.headers["connection"], "keep-alive") << "the body ends with the connection";
        } else {
          EXPECT_EQ(f.headers["transfer-encoding"], "chunked");
          EXPECT_EQ(f.headers.count("content-length"), 0u);
        }
      }
    }
  };
  check_all("the ring");
  PushOutOfTheRing();
  check_all("the archive");
}

TEST_F(Delivery, AnArchiveThatLostASegmentSaysSo) {
  const int64_t cut = Append(3 * 188 * 1000);  // several read pieces
  const int64_t gone = Append(1880);
  const int64_t fine = Append(1880);
  PushOutOfTheRing();
  fs::resize_file(SegmentFile(cut), 188 * 1000);
  fs::remove(SegmentFile(gone));

  LogCapture logs(true);
  for (const Client& c : kClients) {
    SCOPED_TRACE(c.name);
    // Cut short: the answer has begun, so the connection is cut before the body's end; no
    // client takes it for a whole segment.
    Fetched f = Get(cut, c.tls, c.http10);
    EXPECT_NE(f.code, CURLE_OK) << "a cut file passed for a whole segment (" << f.body.size() << " bytes)";
    EXPECT_LT(f.body.size(), bodies_[cut].size());
    // Gone: an error status, not a stand-in body.
    Fetched g = Get(gone, c.tls, c.http10);
    EXPECT_EQ(g.code, CURLE_OK) << g.error;
    EXPECT_EQ(g.status, 404);
    // The others are served as before.
    Fetched ok = Get(fine, c.tls, c.http10);
    EXPECT_EQ(ok.code, CURLE_OK) << ok.error;
    EXPECT_TRUE(ok.body == bodies_[fine]);
  }
  // Each fault leaves a line that names the file.
  EXPECT_TRUE(logs.Has(fmt::format("file ends after 188000 of {} bytes", bodies_[cut].size()))) << logs.All();
  EXPECT_TRUE(logs.Has(SegmentFile(gone).filename().string())) << logs.All();
  // The channel goes on: a new segment is served.
  const int64_t next = Append(1880);
  Fetched n = Get(next, false, false);
  EXPECT_EQ(n.code, CURLE_OK) << n.error;
  EXPECT_TRUE(n.body == bodies_[next]);
}

// What a caching edge may keep of archive answers: a range that ended, given in absolute times,
// lists the same segments for long; a range still open or counted back from now is as
// short-lived as the live playlist; an archived segment's sessionless name never changes; an
// archive that lost a segment answers an error nobody keeps.
TEST_F(Delivery, ArchiveAnswersCarryTheirCacheLifetimes) {
  for (int i = 0; i < 4; ++i) Append(1880);
  const int64_t gone = Append(1880);
  PushOutOfTheRing();
  fs::remove(SegmentFile(gone));

  auto app = web::App::New();
  auto vod = std::make_shared<VodHandler>(variant_);
  app->Get("/grp/hd/range.m3u8", [vod](web::Ctx& c) { return vod->Handle(c); });
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto range = [&](int64_t start, int64_t duration) {
    web::RequestData r;
    r.method = "GET";
    r.target = fmt::format("/grp/hd/range.m3u8?start={}&duration={}", start, duration);
    r.headers.push_back({"Host", "viewer.example"});
    r.remote_ip = "127.0.0.1";
    return app->Handle(std::move(r));
  };
  auto header = [](const web::ResponseData& res, std::string_view name) {
    for (const auto& h : res.headers) {
      if (h.name == name) return h.value;
    }
    return std::string();
  };
  struct Case {
    const char* name;
    int64_t start, duration;
    const char* cache_control;
  } cases[] = {
      {"ended, absolute", kBase, 9, "public, max-age=3600"},
      {"counted back from now", kBase - now, 9, "public, max-age=1"},
  };
  for (const Case& c : cases) {
    auto res = range(c.start, c.duration);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find("#EXTINF:"), std::string::npos) << c.name << ": " << res.body;
    EXPECT_EQ(header(res, "Cache-Control"), c.cache_control) << c.name;
  }

  Fetched archived = Get(0, false, false);
  ASSERT_EQ(archived.status, 200);
  EXPECT_TRUE(archived.body == bodies_[0]);
  EXPECT_EQ(archived.headers["cache-control"], "public, max-age=86400, immutable");
  Fetched lost = Get(gone, false, false);
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.headers["cache-control"], "no-store");
}

}  // namespace
}  // namespace vexa::core::ott
