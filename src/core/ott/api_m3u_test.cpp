// Channel lists in M3U form: the path proposals, the playlist parse, the export text, the
// fetch against a real HTTP server on loopback, and the routes on a real api server with the
// real authentication middleware, against a manager whose changes are written to a file.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "base/json.h"
#include "channel/storage/local/local_storage.h"
#include "core/ott/api.h"
#include "core/ott/m3u.h"
#include "core/ott/testing_test.h"
#include "core/user/crypto.h"
#include "m3u8/m3u8.h"
#include "transport/http/client.h"

namespace vexa::core::ott {
namespace {

namespace web = server::web;
namespace http = transport::http;
using namespace std::chrono_literals;
using testing::DummyReceiver;
using testing::MakeChannel;
using web::testing::RawResponse;

// Every table case below starts from this same counter, so a case that ends at kCounter made a
// path from its name, and one that ends at kCounter + 1 used exactly one number.
constexpr int64_t kCounter = 467005;  // "a0cd" in base 36

}  // namespace

// Defined in the ott namespace, outside the anonymous one, so gtest finds it by argument-dependent
// lookup and prints a failing playListItem as compact JSON.
void PrintTo(const playListItem& p, std::ostream* os) {
  *os << json::EncodeCompact(p);
}

namespace {

// ---- channel paths ----

TEST(M3uChannelPath, Table) {
  // One name, the path it should give, and the counter expected after the call; an unchanged
  // counter means no number was used.
  struct Case {
    std::string_view name;
    std::string_view path;
    int64_t counter_after;
  };
  // Names that keep fewer than four characters fall back to the numbered path: "TV 1" keeps "tv1"
  // (three) and becomes "a0cd", while "Kino" keeps four and stays "kino". Likewise "X_Y" keeps
  // "x-y" and "Россия 1" keeps only "1", so both are numbered. "News.24" shows a "." turning into
  // "-".
  const Case cases[] = {
      {"City One HD", "cityonehd", kCounter},
      {"News.24", "news-24", kCounter},
      {"Sport 1", "sport1", kCounter},
      {"Kino", "kino", kCounter},
      {"TV 1", "a0cd", kCounter + 1},  // three characters: numbered instead
      {"abc", "a0cd", kCounter + 1},
      {"", "a0cd", kCounter + 1},
      {"ab--..__cd", "ab-cd", kCounter},    // a run of separators is one "-"
      {"--._lead", "lead", kCounter},       // no separator before the first letter
      {"tail1234_", "tail1234", kCounter},  // one trailing "-" removed
      {"a . b c d", "a-bcd", kCounter},     // blanks between do not end the run
      {"Россия 24 HD", "24hd", kCounter},
      {"Россия 1", "a0cd", kCounter + 1},
      {"Première Chaîne", "premirechane", kCounter},  // non-ASCII letters are dropped
      {"ÄB-CD", "b-cd", kCounter},
      {"X_Y", "a0cd", kCounter + 1},
  };
  // Each case calls with kCounter afresh, so the cases do not depend on each other's counters.
  for (const Case& c : cases) {
    // The call returns the path and the counter to pass to the next call.
    auto [path, next] = generateChannelPath(c.name, kCounter);
    EXPECT_EQ(path, c.path) << c.name;
    EXPECT_EQ(next, c.counter_after) << c.name;
  }
  // Consecutive short names get consecutive numbers; a counter of 0 gives an empty path.
  auto [first, c1] = generateChannelPath("TV", kCounter);
  // Passing c1 on is how a caller numbers a list: the second short name takes the next value.
  auto [second, c2] = generateChannelPath("TV", c1);
  EXPECT_EQ(first, "a0cd");
  EXPECT_EQ(second, "a0ce");
  EXPECT_EQ(c2, kCounter + 2);
  // Even when the path comes out empty, the counter still advances from 0 to 1.
  EXPECT_EQ(generateChannelPath("x", 0), std::make_pair(std::string(), int64_t{1}));
  // 35 giving "z" and 36 giving "10" show the digits run 0–9 then a–z and that 36 carries into a
  // second digit.
  EXPECT_EQ(generateChannelPath("x", 35).first, "z");
  EXPECT_EQ(generateChannelPath("x", 36).first, "10");
}

// ---- parsing ----

TEST(M3uParse, EntriesInOrderWithPathsAndCounter) {
  // The input mixes CRLF and LF endings and puts a URI line before any EXTINF. It also has a
  // comment line, commas inside quoted attribute values and inside a URL, and padding around a
  // name and an address.
  Result<parsedPlayList> list = parseM3UData(
      "#EXTM3U x-tvg-url=\"http://epg/x.xml\"\r\n"
      "stray-uri-line\n"
      "#EXTINF:-1 tvg-id=\"s1\" group-title=\"Sport, Live\",Sport 1\r\n"
      "  http://h/sport1.ts  \r\n"
      "# a comment\n"
      "#EXTINF:-1 tvg-logo=\"http://l/a,b.png\",  Sport 2  \n"
      "udp://@239.0.0.2:1234\n"
      "#EXTINF:-1,Kino\n"
      "http://h/kino.m3u8?x=1,2\n"
      "#EXTINF:-1,TV\n"
      "http://h/tv\n"
      "#EXTINF:-1,N1\n"
      "http://h/n1\n",
      kCounter);
  // ASSERT so that the comparisons below never read the value of a failed result.
  ASSERT_TRUE(list.ok()) << list.error().Text();
  // Expected items: the stray line and the comment are dropped, the name is what follows the comma
  // after the quoted attributes, names and addresses are trimmed, and the first field stays empty
  // in a parse.
  const std::vector<playListItem> want = {
      {"", "Sport 1", "sport1", "http://h/sport1.ts"},
      {"", "Sport 2", "sport2", "udp://@239.0.0.2:1234"},
      {"", "Kino", "kino", "http://h/kino.m3u8?x=1,2"},
      {"", "TV", "a0cd", "http://h/tv"},
      {"", "N1", "a0ce", "http://h/n1"},
  };
  // "TV" and "N1" are too short for their own path, so they take a0cd and a0ce in file order.
  EXPECT_EQ(list->items, want);
  // Two numbered entries move the counter by two, which is the value the preview routes store.
  EXPECT_EQ(list->counter, kCounter + 2);
}

// The decoder's message is handed back unchanged as the error text.
TEST(M3uParse, DecoderErrorsAreReturned) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // An empty text, a header missing its "#", and an HTML page.
  const Case cases[] = {
      {"", "empty playlist"},
      {"EXTM3U\n#EXTINF:-1,a\nhttp://a\n", "extm3u tag not found"},
      {"<html>not a playlist</html>", "extm3u tag not found"},
  };
  for (const Case& c : cases) {
    Result<parsedPlayList> list = parseM3UData(c.text, kCounter);
    ASSERT_FALSE(list.ok()) << c.text;
    EXPECT_EQ(list.error().Text(), c.error);
  }
  // A non-numeric duration; only the prefix is checked, as the rest of the message comes from the
  // number parse.
  Result<parsedPlayList> bad = parseM3UData("#EXTM3U\n#EXTINF:abc,x\nhttp://x\n", kCounter);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Text().starts_with("#EXTINF: ")) << bad.error().Text();
}

// ---- export ----

std::shared_ptr<channel::storage::Storage> StorageOf(int hours, std::string location = "/var/archive") {
  // The storage keeps an archive of the given hours; an empty location leaves it without local
  // storage, which the export treats as no catch-up (the 48 h case with "").
  auto st = std::make_shared<channel::storage::Storage>();
  st->duration = hours;
  if (!location.empty()) {
    st->local = std::make_shared<channel::storage::local::LocalStorage>();
    st->local->location = std::move(location);
  }
  return st;
}

// The EXTINF lines of an export, in order.
std::vector<std::string> InfLines(const std::string& text) {
  // Only EXTINF lines are kept, so the header and the address lines do not count in the size
  // checks.
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("#EXTINF")) out.push_back(line);
  }
  return out;
}

// The export promises whole days of catch-up from the channel's hours, or from the storage's when
// the channel has none. Hours are divided by 24 and rounded down: 49 h gives 2 days, while 23 h
// gives 0 and so no catch-up attributes.
TEST(M3uExport, CatchupDaysNeverExceedTheArchive) {
  struct Case {
    int64_t channel_hours;
    int storage_hours;
    std::string location;
    std::string_view days;  // "" : no catch-up attributes
  };
  // Cases 0, 72 and 0, 30 use the storage's hours; 0, 0 has none at all, and 48, 0 with no
  // location has no archive to replay.
  const Case cases[] = {
      {30, 0, "/a", "1"}, {48, 0, "/a", "2"}, {49, 0, "/a", "2"}, {12, 0, "/a", ""},  {23, 0, "/a", ""},
      {24, 0, "/a", "1"}, {0, 72, "/a", "3"}, {0, 0, "/a", ""},   {0, 30, "/a", "1"}, {48, 0, "", ""},
  };
  for (const Case& c : cases) {
    // Labels each failure with the case, since the loop would otherwise hide which one failed.
    SCOPED_TRACE(::testing::Message() << c.channel_hours << "h on a " << c.storage_hours << "h storage at \""
                                      << c.location << "\"");
    Config config;
    config.storages["st"] = StorageOf(c.storage_hours, c.location);
    Channel ch = MakeChannel("r");
    ch.storage = "st";
    ch.duration = c.channel_hours;
    // The id "g/main" puts the channel in group "g", the group the request below exports.
    config.channels["g/main"] = ch;
    const std::string text =
        createExportPlayList({{"1", playListItem{"g", "Group", "", "http://ott/g/index.m3u8"}}}, config);
    auto lines = InfLines(text);
    ASSERT_EQ(lines.size(), 1u);
    if (c.days.empty()) {
      // Without catch-up the line holds only the duration and, after the comma and a space, the
      // name.
      EXPECT_EQ(lines[0], "#EXTINF:-1, Group");
    } else {
      // In fmt, "${{start}}" prints the literal "${start}"; the source begins with "?" because the
      // exported URL has no query.
      EXPECT_EQ(lines[0], fmt::format("#EXTINF:-1 catchup=\"append\" catchup-days=\"{}\" "
                                      "catchup-source=\"?start=${{start}}\", Group",
                                      c.days));
    }
  }
}

// Each exported group takes its guide id and logo from its channels and its catch-up from the
// shortest archive of any variant. Entries come out ordered by group, and a URL that already has a
// query gets "&" before start.
TEST(M3uExport, GuideAttributesStorageLookupAndQueryJoin) {
  Config config;
  config.storages["st"] = StorageOf(48);
  Channel news = MakeChannel("r1");
  news.storage = "st";
  news.tvg_id = 7;
  news.tvg_logo = "http://logo/news.png";
  config.channels["news/hd"] = news;
  Channel sd = news;  // a second variant with a shorter archive bounds the group's promise
  sd.duration = 30;
  config.channels["news/sd"] = sd;
  Channel logoOnly = MakeChannel("r2");
  logoOnly.tvg_logo = "http://logo/l.png";
  logoOnly.storage = "nowhere";  // names no storage: no catch-up
  config.channels["logo/main"] = logoOnly;
  Channel idOnly = MakeChannel("r3");
  idOnly.tvg_id = 12;
  config.channels["id/main"] = idOnly;
  config.channels["id/sub/main"] = news;  // another group ("id/sub"), not a variant of "id"

  // The keys a to d do not set the output order; the expected text lists the groups as id, logo,
  // news, none.
  const putRequest req = {
      {"a", {"news", "News", "", "http://ott/news/index.m3u8?token=abc"}},
      {"b", {"logo", "Logo", "", "http://ott/logo/index.m3u8"}},
      {"c", {"id", "Id", "", "http://ott/id/index.m3u8#frag?x"}},
      {"d", {"none", "Nothing", "", "http://ott/none/index.m3u8"}},
  };
  // "news" has 48 h on hd but 30 h on sd, so it promises one day; "id" has no storage, and "none"
  // matches no channel, so both lines are plain.
  const std::string text = createExportPlayList(req, config);
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXTINF:-1 tvg-id=\"12\", Id\n"
            "http://ott/id/index.m3u8#frag?x\n"
            "#EXTINF:-1 tvg-logo=\"http://logo/l.png\", Logo\n"
            "http://ott/logo/index.m3u8\n"
            "#EXTINF:-1 tvg-id=\"7\" tvg-logo=\"http://logo/news.png\" catchup=\"append\" catchup-days=\"1\" "
            "catchup-source=\"&start=${start}\", News\n"
            "http://ott/news/index.m3u8?token=abc\n"
            "#EXTINF:-1, Nothing\n"
            "http://ott/none/index.m3u8\n");
}

// Two requests hold the same four entries under different keys and in a different insertion order.
TEST(M3uExport, OrderIsStableWhateverTheKeys) {
  Config config;
  const putRequest one = {
      {"1", {"b", "B", "", "http://x/b"}},
      {"2", {"a", "Z", "", "http://x/az"}},
      {"3", {"a", "A", "", "http://x/a2"}},
      {"4", {"a", "A", "", "http://x/a1"}},
  };
  const putRequest two = {
      {"z", {"a", "A", "", "http://x/a1"}},
      {"y", {"a", "A", "", "http://x/a2"}},
      {"x", {"a", "Z", "", "http://x/az"}},
      {"w", {"b", "B", "", "http://x/b"}},
  };
  const std::string text = createExportPlayList(one, config);
  EXPECT_EQ(text, createExportPlayList(two, config));
  // The order traced: group "a" first, then within it name "A" before "Z", and the two "A" entries
  // by address a1 before a2; group "b" last.
  EXPECT_EQ(text,
            "#EXTM3U\n#EXTINF:-1, A\nhttp://x/a1\n#EXTINF:-1, A\nhttp://x/a2\n#EXTINF:-1, Z\nhttp://x/az\n"
            "#EXTINF:-1, B\nhttp://x/b\n");
}

// Names, logos and addresses carrying quotes, commas, CR/LF and a leading "#" must still give one
// EXTINF line and one address line per entry.
TEST(M3uExport, HostileValuesCannotBreakTheFile) {
  Config config;
  Channel ch = MakeChannel("r");
  ch.tvg_logo = "http://logo/a\"b, c\r\n#EXTINF:-1,x.png";
  config.channels["g/main"] = ch;
  const putRequest req = {
      {"1", {"g", "Evil, \"Name\"\r\n#EXTINF:-1,Injected\nhttp://injected", "", "http://x/a\r\nhttp://b"}},
      {"2", {"h", "Second, with comma", "", "#notatag"}},
  };
  const std::string text = createExportPlayList(req, config);
  // Two entries, two lines each, after the header.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // Reading the text back with the m3u8 decoder checks the structure, not just the bytes.
  Result<m3u8::Playlist> back = m3u8::Decode(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->Items.size(), 2u) << text;
  const auto& first = std::get<m3u8::ExtInf>(back->Items[0]);
  // Each of CR and LF in a name becomes a space (hence the two spaces), and the leading space is
  // the one after the comma.
  EXPECT_EQ(first.Name, " Evil, \"Name\"  #EXTINF:-1,Injected http://injected");
  // In an address, CR and LF are percent-encoded as %0D%0A, so the second URL stays on the same
  // line.
  EXPECT_EQ(first.Address, "http://x/a%0D%0Ahttp://b");
  const auto& second = std::get<m3u8::ExtInf>(back->Items[1]);
  EXPECT_EQ(second.Name, " Second, with comma");
  // A leading "#" is encoded as %23, so the address line cannot be read as a tag or a comment.
  EXPECT_EQ(second.Address, "%23notatag");
  // The logo stays one attribute value: the quote inside is encoded.
  EXPECT_NE(text.find("tvg-logo=\"http://logo/a%22b, c%0D%0A#EXTINF:-1,x.png\", Evil"), std::string::npos)
      << text;
}

// ---- a real HTTP server for the fetch ----

// Serves playlists, errors, redirects, an oversized and a slow body on loopback.
class PlaylistServer {
 public:
  // Two entries: a group-title with a comma in it, and "TV", which is short enough to be numbered.
  static constexpr std::string_view kList =
      "#EXTM3U\n#EXTINF:-1 group-title=\"A, B\",Channel One\nhttp://src/1\n#EXTINF:-1,TV\nhttp://src/2\n";

  // Registers one handler per behaviour, then listens on loopback port 0 so the system picks a
  // free port.
  PlaylistServer() {
    web::Config wc;
    wc.app_name = "playlists";
    app_ = web::App::New(wc);
    app_->Get("/list.m3u", [](web::Ctx& c) { return c.SendString(std::string(kList)); });
    app_->Get("/missing", [](web::Ctx& c) {
      c.SetStatus(404);
      // The body holds text that must not reach the fetch's error; the loop in AnswersAndRefusals
      // checks this.
      return c.SendString("internal detail: /srv/secret/list.m3u not on host db-7");
    });
    app_->Get("/odd", [](web::Ctx& c) {
      // A 2xx status other than 200, which the fetch refuses with the bare code "299".
      c.SetStatus(299);
      return c.SendString("odd");
    });
    app_->Get("/html", [](web::Ctx& c) { return c.SendString("<html>login</html>"); });
    app_->Get("/hop/:n", [](web::Ctx& c) {
      // /hop/<n> takes n + 1 redirects to reach the list.
      const int n = std::stoi(std::string(c.Params("n")));
      // /hop/0 redirects straight to the list, so /hop/2 takes three redirects and /hop/3 takes
      // four.
      c.Set("Location", n > 0 ? "/hop/" + std::to_string(n - 1) : "/list.m3u");
      c.SetStatus(302);
      return c.SendString("");
    });
    app_->Get("/tofile", [](web::Ctx& c) {
      // A redirect to a file: URL, which must be refused after the redirect just as it is when
      // given directly.
      c.Set("Location", "file:///etc/passwd");
      c.SetStatus(302);
      return c.SendString("");
    });
    app_->Get("/big", [](web::Ctx& c) {
      // No length announced: the cap must hold while the bytes arrive.
      auto sent = std::make_shared<size_t>(0);
      // The block is exactly 64 KiB (8 header bytes plus 64 KiB − 8) and starts with a valid
      // header, so only the size can fail.
      auto block = std::make_shared<std::string>("#EXTM3U\n" + std::string(64 * 1024 - 8, '#'));
      return c.SendStream([sent, block]() -> Result<std::optional<web::Chunk>> {
        // Stops after 6 MiB, that is 96 blocks, well over the 4 MiB max_body used in the test.
        if (*sent >= 6u * 1024 * 1024) return std::optional<web::Chunk>();
        *sent += block->size();
        web::Chunk ch;
        ch.buffers.push_back(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block->data()), block->size()));
        // The chunk shares ownership of the block, keeping the bytes the span points at alive
        // while they are sent.
        ch.owner = block;
        return std::optional<web::Chunk>(std::move(ch));
      });
    });
    app_->Get("/slow", [](web::Ctx& c) {
      auto n = std::make_shared<int>(0);
      auto line = std::make_shared<std::string>("#EXTM3U\n");
      return c.SendStream([n, line]() -> Result<std::optional<web::Chunk>> {
        if (++*n > 40) return std::optional<web::Chunk>();
        // After the first chunk, each of the remaining 39 waits 50 ms, about 1.95 s in all, longer
        // than the 1500 ms deadline.
        if (*n > 1) std::this_thread::sleep_for(50ms);
        web::Chunk ch;
        ch.buffers.push_back(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line->data()), line->size()));
        ch.owner = line;
        return std::optional<web::Chunk>(std::move(ch));
      });
    });
    auto ln = web::Listener::Open("127.0.0.1:0");
    EXPECT_TRUE(ln.ok());
    listener_ = *ln;
    EXPECT_TRUE(app_->Start(*listener_).ok());
  }
  ~PlaylistServer() { (void)app_->Shutdown(std::chrono::seconds(5)); }

  // The URL uses the port the listener was given, as port 0 was requested.
  std::string Url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", listener_->Port(), path);
  }

 private:
  std::shared_ptr<web::App> app_;
  std::shared_ptr<web::Listener> listener_;
};

TEST(M3uFetch, AnswersAndRefusals) {
  PlaylistServer server;
  // A 1.5 s deadline and a 4 MiB body cap, which /slow and /big are built to exceed.
  const FetchLimits limits{.deadline = 1500ms, .max_body = 4 * 1024 * 1024};
  Result<std::string> ok = fetchM3U(ImportClient(), server.Url("/list.m3u"), limits);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, PlaylistServer::kList);
  Result<std::string> hops = fetchM3U(ImportClient(), server.Url("/hop/2"), limits);
  ASSERT_TRUE(hops.ok()) << hops.error().Text();  // three redirects are followed
  EXPECT_EQ(*hops, PlaylistServer::kList);

  struct Case {
    std::string url;
    std::string error;
  };
  // Each refusal is matched by its exact text.
  const Case cases[] = {
      {server.Url("/missing"), "404 Not Found"},  // the status, not the remote's text
      {server.Url("/odd"), "299"},
      {server.Url("/hop/3"), "Number of redirects hit maximum amount"},  // a fourth one
      {server.Url("/tofile"), "protocol not allowed"},
      {"file:///etc/passwd", "protocol not allowed"},
      {"ftp://127.0.0.1/list.m3u", "protocol not allowed"},
      {server.Url("/big"), "response body too large"},
      {server.Url("/slow"), "deadline exceeded"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = fetchM3U(ImportClient(), c.url, limits);
    ASSERT_FALSE(got.ok()) << c.url;
    if (!c.error.empty()) {
      EXPECT_EQ(got.error().Text(), c.error) << c.url;
    }
    // No error may carry the remote body or the loopback address the request went to.
    EXPECT_EQ(got.error().Text().find("secret"), std::string::npos);
    EXPECT_EQ(got.error().Text().find("127.0.0.1"), std::string::npos) << got.error().Text();
  }
  // The parse follows the fetch.
  Result<parsedPlayList> list = parseM3UUrl(ImportClient(), server.Url("/list.m3u"), kCounter, limits);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0].name, "Channel One");
  EXPECT_EQ(list->items[1].channel_path, "a0cd");
  Result<parsedPlayList> html = parseM3UUrl(ImportClient(), server.Url("/html"), kCounter, limits);
  ASSERT_FALSE(html.ok());
  EXPECT_EQ(html.error().Text(), "extm3u tag not found");
}

TEST(M3uFetch, RefusedOnAnEngineThread) {
  PlaylistServer server;
  // With this mark alive, a fetch on the current thread is refused; this is why the URL preview
  // route defers to a worker.
  http::EngineThreadMark mark;
  Result<std::string> got = fetchM3U(ImportClient(), server.Url("/list.m3u"), FetchLimits{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "request on an HTTP engine thread");
}

// ---- the routes ----

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class M3uRoutesTest : public testing::ManagerRouteTest {
 protected:
  // Receiver "live" (dummy://, running) feeds "grp/hd"; "spare" has the source
  // http://src/spare and no channel.
  void SetUp() override {
    // Stops if the base setup failed, so nothing below runs against a half-built fixture.
    ManagerRouteTest::SetUp();
    if (HasFatalFailure()) return;
    Config c;
    c.hlsaccess = testing::DefaultHls();
    // The same counter as the parse tests, so the route previews produce the same numbered paths.
    c.channel_path_counter = kCounter;
    c.receivers["live"] = DummyReceiver();
    c.receivers["spare"] = DummyReceiver(false);
    // The import test reuses this source, so an entry with it is reported as an existing receiver.
    c.receivers["spare"]->source = "http://src/spare";
    c.channels["grp/hd"] = MakeChannel("live");
    c.channels["grp/hd"].tvg_id = 5;
    // A 49 h archive on grp/hd, which the export route turns into two catch-up days.
    c.storages["st"] = StorageOf(49, (dir / "archive").string());
    c.channels["grp/hd"].storage = "st";
    StartManager(std::move(c));
    InitializeChannels();
    // Writes the starting config, so FileText and FileJson can show whether a request changed the
    // file.
    SaveFile();
    StartApi([this](web::App& a) { RegisterManagementRoutes(a, m); });
  }

  // The upload body is a JSON string holding base64, the form that PreviewFromUpload decodes.
  static std::string Upload(std::string_view playlist) { return "\"" + user::Base64Encode(playlist) + "\""; }

  static std::string ImportBody(const std::vector<playListItem>& items) {
    putResult r;
    // Keys "0", "1", … in item order, as an import body is a keyed object.
    for (size_t i = 0; i < items.size(); ++i) r[std::to_string(i)] = items[i];
    return json::EncodeCompact(r);
  }

  static std::vector<playListItem> ListOf(const std::string& body) {
    std::vector<playListItem> out;
    EXPECT_TRUE(json::Decode(body, out).ok()) << body;
    return out;
  }
};

// No credentials give 401, an observer on the URL preview or the import gives 403, and an admin
// without an id gives 400 from the id check.
TEST_F(M3uRoutesTest, Roles) {
  struct Case {
    const char* method;
    const char* target;
    const char* credentials;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/ott/receiver/importm3u?id=http://127.0.0.1:1/x", "", 401},
      {"GET", "/api/ott/receiver/importm3u?id=http://127.0.0.1:1/x", kObserver, 403},
      {"GET", "/api/ott/receiver/importm3u", kAdmin, 400},
      {"POST", "/api/ott/receiver/importm3u", "", 401},
      {"PUT", "/api/ott/receiver/importm3u", kObserver, 403},
      {"PUT", "/api/ott/receiver/importm3u", "", 401},
      {"PUT", "/api/ott/channel/exportm3u", "", 401},
  };
  // Taken before the calls to show that none of them wrote the file.
  const std::string before = FileText();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.method << " " << c.target << " as " << c.credentials);
    EXPECT_EQ(Call(c.method, c.target, "", c.credentials).status, c.status);
  }
  // An observer may preview an upload and export.
  EXPECT_EQ(Call("POST", "/api/ott/receiver/importm3u", Upload("#EXTM3U\n"), kObserver).status, 200);
  EXPECT_EQ(Call("PUT", "/api/ott/channel/exportm3u", "{}", kObserver).status, 200);
  EXPECT_EQ(FileText(), before);
}

TEST_F(M3uRoutesTest, PreviewByUploadStoresTheCounter) {
  // A body of one byte counts as empty, like no body at all.
  RawResponse empty = Call("POST", "/api/ott/receiver/importm3u", "\"");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(empty.body, "Empty file");
  RawResponse none = Call("POST", "/api/ott/receiver/importm3u", "");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.body, "Empty file");
  // Valid JSON but not base64, refused with 500.
  RawResponse bad = Call("POST", "/api/ott/receiver/importm3u", "\"#EXTM3U not base64\"");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, "illegal base64 data");
  // The text decodes but has no header, so the parse error comes back as 422.
  RawResponse notList = Call("POST", "/api/ott/receiver/importm3u", Upload("hello"));
  EXPECT_EQ(notList.status, 422);
  EXPECT_EQ(notList.body, "extm3u tag not found");
  // Failed previews leave the stored counter as it was.
  EXPECT_EQ(FileJson()["channel_path_counter"], kCounter);

  // "Channel Two" keeps its own path, while "TV 1" and "N" are numbered a0cd and a0ce, so the
  // counter moves by two.
  RawResponse got = Call("POST", "/api/ott/receiver/importm3u",
                         Upload("#EXTM3U\n#EXTINF:-1 group-title=\"News, World\",Channel Two\nhttp://a/2\n"
                                "#EXTINF:-1,TV 1\nhttp://a/tv1\n#EXTINF:-1,N\nhttp://a/n\n"));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.Header("content-type"), "application/json");
  const std::vector<playListItem> want = {
      {"", "Channel Two", "channeltwo", "http://a/2"},
      {"", "TV 1", "a0cd", "http://a/tv1"},
      {"", "N", "a0ce", "http://a/n"},
  };
  EXPECT_EQ(ListOf(got.body), want);
  EXPECT_EQ(FileJson()["channel_path_counter"], kCounter + 2);
  EXPECT_EQ(m->Snapshot().channel_path_counter, kCounter + 2);

  // The next preview goes on from the stored counter.
  RawResponse next = Call("POST", "/api/ott/receiver/importm3u", Upload("#EXTM3U\n#EXTINF:-1,X\nhttp://x\n"));
  ASSERT_EQ(next.status, 200);
  EXPECT_EQ(ListOf(next.body).at(0).channel_path, "a0cf");
  EXPECT_EQ(FileJson()["channel_path_counter"], kCounter + 3);
}

TEST_F(M3uRoutesTest, PreviewByUrlRunsOffTheConnectionThread) {
  PlaylistServer server;
  // Escaped so that the playlist URL's own "://", "?" and "/" stay inside the id parameter.
  RawResponse got = Call("GET", "/api/ott/receiver/importm3u?id=" + QueryEscape(server.Url("/list.m3u")));
  ASSERT_EQ(got.status, 200) << got.body;
  const std::vector<playListItem> want = {
      {"", "Channel One", "channelone", "http://src/1"},
      {"", "TV", "a0cd", "http://src/2"},
  };
  EXPECT_EQ(ListOf(got.body), want);
  // Only "TV" was numbered, so the stored counter moves by one.
  EXPECT_EQ(FileJson()["channel_path_counter"], kCounter + 1);

  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {server.Url("/missing"), 422, "404 Not Found"},
      {"file:///etc/passwd", 422, "protocol not allowed"},
      {server.Url("/tofile"), 422, "protocol not allowed"},
      {server.Url("/html"), 422, "extm3u tag not found"},
      {"relative/list.m3u", 400, "invalid URI for request"},
      {"http://a b/", 400, ""},
  };
  for (const Case& c : cases) {
    RawResponse r = Call("GET", "/api/ott/receiver/importm3u?id=" + QueryEscape(c.url));
    EXPECT_EQ(r.status, c.status) << c.url << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.url;
    }
  }
  // None of the failed previews stored a counter.
  EXPECT_EQ(FileJson()["channel_path_counter"], kCounter + 1);
}

TEST_F(M3uRoutesTest, ImportCreatesDisabledAndReportsSkips) {
  // Traced: k1 and k2 are created with trimmed values, and k3 creates grp/main beside grp/hd. k4's
  // address is spare's source, so only its receiver is reported. k5 repeats k1's path and address
  // and lands in both lists, while k6 repeats k2's path and is a channel skip only.
  const std::vector<playListItem> items = {
      {"k1", "One", "one", " http://src/one "},          {"k2", "Two", " two ", "http://src/two"},
      {"k3", "Exists", "grp", "http://src/new"},          // grp/main is new: grp/hd is another variant
      {"k4", "Taken", "hd-channel", "http://src/spare"},  // the source of receiver "spare"
      {"k5", "Both", "one", "http://src/one"},            // repeats k1's path and address
      {"k6", "Path again", "two", "http://src/other"},    // repeats k2's path
  };
  RawResponse r = Call("PUT", "/api/ott/receiver/importm3u", ImportBody(items));
  ASSERT_EQ(r.status, 200) << r.body;
  // The channel list is written first, ahead of the receiver list.
  EXPECT_TRUE(r.body.starts_with("{\"Channel(s) already exists\":[")) << r.body;
  std::map<std::string, std::vector<playListItem>> doc;
  ASSERT_TRUE(json::Decode(r.body, doc).ok()) << r.body;
  EXPECT_EQ(doc.size(), 2u);
  const std::vector<playListItem>& channels = doc["Channel(s) already exists"];
  const std::vector<playListItem>& receivers = doc["Receiver(s) already exists"];
  // Skips keep request order: channels k5 and k6, receivers k4 and k5.
  EXPECT_EQ(channels, (std::vector<playListItem>{items[4], items[5]}));
  EXPECT_EQ(receivers, (std::vector<playListItem>{items[3], items[4]}));

  Config c = m->Snapshot();
  struct Want {
    std::string id, name, source;
  };
  for (const Want& w : {Want{"one/main", "One", "http://src/one"}, Want{"two/main", "Two", "http://src/two"},
                        Want{"grp/main", "Exists", "http://src/new"}}) {
    SCOPED_TRACE(w.id);
    ASSERT_TRUE(c.channels.contains(w.id));
    const Channel& ch = c.channels.at(w.id);
    EXPECT_FALSE(ch.enable);
    EXPECT_EQ(ch.name, w.name);
    // 36 characters, the text form of the UUID made for each new receiver.
    EXPECT_EQ(ch.receiver.size(), 36u);
    ASSERT_TRUE(c.receivers.contains(ch.receiver));
    EXPECT_FALSE(c.receivers.at(ch.receiver)->enable);
    EXPECT_EQ(c.receivers.at(ch.receiver)->name, w.name);
    EXPECT_EQ(c.receivers.at(ch.receiver)->source, w.source);
    // New channels are disabled and not started; grp/hd keeps running (checked below).
    EXPECT_FALSE(m->IsChannelActive(w.id));
    // And in the file.
    json::Value f = FileJson();
    EXPECT_EQ(f["channels"][w.id]["receiver"], ch.receiver);
    EXPECT_EQ(f["receivers"][ch.receiver]["source"], w.source);
  }
  // Three channels and three receivers were created, one pair per entry not skipped.
  EXPECT_EQ(c.channels.size(), 4u);   // grp/hd and three new
  EXPECT_EQ(c.receivers.size(), 5u);  // live, spare and three new
  EXPECT_TRUE(m->IsChannelActive("grp/hd"));

  // Everything again: all skipped, nothing written.
  const std::string before = FileText();
  // Both entries are now existing ones, so the change is marked unchanged: the file stays the
  // same, yet the answer is 200 with the skip lists.
  RawResponse again = Call("PUT", "/api/ott/receiver/importm3u", ImportBody({items[0], items[1]}));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(FileText(), before);
}

TEST_F(M3uRoutesTest, ImportRefusalsCreateNothing) {
  std::vector<playListItem> many;
  // 257 entries, one over the limit.
  for (int i = 0; i < 257; ++i) {
    many.push_back(
        {"", fmt::format("Channel {}", i), fmt::format("channel{}", i), fmt::format("http://src/{}", i)});
  }
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // Each of these refusals comes before any change: the count, then the empty and invalid paths
  // checked entry by entry, then a body that does not decode. An invalid second entry therefore
  // stops the valid first one too.
  const Case cases[] = {
      {ImportBody(many), 413, "The maximum number of receivers and channels is 256"},
      {ImportBody({{"", "A", "aaaa", "http://a"}, {"", "B", "bbbb", "  "}}), 400,
       "Address and channel path cannot be empty"},
      {ImportBody({{"", "A", "aaaa", "http://a"}, {"", "B", " ", "http://b"}}), 400,
       "Address and channel path cannot be empty"},
      {ImportBody({{"", "A", "aaaa", "http://a"}, {"", "B", "a/b", "http://b"}}), 400,
       "Invalid channel path \"a/b\""},
      {ImportBody({{"", "A", ".hidden", "http://a"}}), 400, "Invalid channel path \".hidden\""},
      {ImportBody({{"", "A", "../up", "http://a"}}), 400, "Invalid channel path \"../up\""},
      {"{\"a\": 5}", 500, ""},
  };
  const std::string before = FileText();
  const size_t channels = m->Snapshot().channels.size();
  for (const Case& c : cases) {
    RawResponse r = Call("PUT", "/api/ott/receiver/importm3u", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(m->Snapshot().channels.size(), channels);

  // 256 entries are accepted.
  many.pop_back();
  // Exactly 256 entries pass; none is skipped, so the answer is 204 with no body.
  RawResponse ok = Call("PUT", "/api/ott/receiver/importm3u", ImportBody(many));
  EXPECT_EQ(ok.status, 204) << ok.body;
  EXPECT_EQ(m->Snapshot().channels.size(), channels + 256);
  EXPECT_EQ(FileJson()["channels"].size(), channels + 256);

  // A failed write takes the change back.
  failSave = true;
  RawResponse unsaved =
      Call("PUT", "/api/ott/receiver/importm3u", ImportBody({{"", "New", "newone", "http://n"}}));
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_FALSE(m->Snapshot().channels.contains("newone/main"));
}

TEST_F(M3uRoutesTest, ExportRoute) {
  putRequest req = {{"x", {"grp", "Group", "", "http://ott/grp/index.m3u8"}}};
  // An observer may export; grp has tvg-id 5 and a 49 h archive, giving two days.
  RawResponse r = Call("PUT", "/api/ott/channel/exportm3u", json::EncodeCompact(req), kObserver);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body,
            "#EXTM3U\n#EXTINF:-1 tvg-id=\"5\" catchup=\"append\" catchup-days=\"2\" "
            "catchup-source=\"?start=${start}\", Group\nhttp://ott/grp/index.m3u8\n");
  // A JSON array is not a request object and is refused with 500.
  EXPECT_EQ(Call("PUT", "/api/ott/channel/exportm3u", "[1]").status, 500);
}

}  // namespace
}  // namespace vexa::core::ott
