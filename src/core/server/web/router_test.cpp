// Routing, middleware, the error convention and the ready-made middleware, run through the
// application without sockets.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/server/web/app.h"
#include "core/server/web/json_body.h"
#include "core/server/web/middleware.h"

namespace vexa::core::server::web {
namespace {

// A record for exercising the JSON codec through ParseJson and SendJson; to_json and from_json are
// the hooks the codec uses for it.
struct Settings {
  std::string listen;
  int64_t connlimit = 0;
};
void to_json(json::Value& j, const Settings& s) {
  j = json::Value::object();
  json::Put(j, "listen", s.listen);
  json::PutOmitEmpty(j, "connlimit", s.connlimit);
}
void from_json(const json::Value& j, Settings& s) {
  json::RequireObject(j);
  json::Get(j, "listen", s.listen);
  json::Get(j, "connlimit", s.connlimit);
}

RequestData Req(std::string method, std::string target, std::vector<Header> headers = {},
                std::string body = "") {
  RequestData r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.remote_ip = "192.0.2.10";
  r.remote_port = 40000;
  return r;
}

// Case-insensitive lookup of the first header with that name. An absent header reads as "", so
// expecting "" asserts the header was not set.
std::string HeaderOf(const ResponseData& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(),
                                                   [](char a, char b) { return tolower(a) == tolower(b); }))
      return h.value;
  }
  return "";
}

// Answers 200 with fixed text, so the body shows which route answered.
Handler Answer(std::string text) {
  return [text](Ctx& c) { return c.SendString(text); };
}

TEST(Router, PatternsMatchAsRegisteredFirstWins) {
  auto app = App::New();
  app->Get("/hwinfo", Answer("monitor"));
  app->Get("/sport/index.m3u8", Answer("master-index"));
  app->Get("/sport/video-*.m3u8", Answer("master-video-star"));
  app->Get("/sport/hd/live.m3u8*", Answer("media-access"));
  app->Get("/sport/hd/*", Answer("media"));
  // ":id" captures exactly one segment, so "/user/alice/bob/info" finds no route.
  app->Get("/user/:id/info", [](Ctx& c) { return c.SendString("user " + std::string(c.Params("id"))); });
  // Group prefixes are joined onto each route path: an empty path registers the prefix itself, and
  // SubGroup nests a further prefix.
  auto api = app->MakeGroup("/api/server");
  api.Get("", Answer("server-get"));
  api.Put("", Answer("server-put"));
  api.SubGroup("/x").Post("/y", Answer("x-y"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/hwinfo", 200, "monitor"},
      {"GET", "/HWINFO", 200, "monitor"},   // paths match case-insensitively
      {"GET", "/hwinfo/", 200, "monitor"},  // a trailing slash is ignored
      {"GET", "/sport/index.m3u8?start=-60", 200, "master-index"},
      {"GET", "/sport/video-600-now.m3u8", 200, "master-video-star"},
      {"GET", "/sport/video-.m3u8", 200, "master-video-star"},  // "*" may match nothing
      {"GET", "/sport/hd/live.m3u8", 200, "media-access"},      // registered before /sport/hd/*
      {"GET", "/sport/hd/live.m3u8x", 200, "media-access"},
      {"GET", "/sport/hd/0001abcd.m3u8", 200, "media"},
      {"GET", "/sport/hd/a/b/c.ts", 200, "media"},  // "*" crosses "/"
      {"GET", "/sport/hd", 200, "media"},           // "/x/*" covers "/x" itself
      {"GET", "/sport/sd/1.ts", 404, "Cannot GET /sport/sd/1.ts"},
      {"POST", "/hwinfo", 404, "Cannot POST /hwinfo"},
      {"GET", "/user/alice/info", 200, "user alice"},
      {"GET", "/user/alice/bob/info", 404, "Cannot GET /user/alice/bob/info"},
      {"GET", "/api/server?id=api", 200, "server-get"},
      {"PUT", "/api/server", 200, "server-put"},
      {"DELETE", "/api/server", 404, "Cannot DELETE /api/server"},
      {"POST", "/api/server/x/y", 200, "x-y"},
      {"GET", "/<script>", 404, "Cannot GET /&lt;script&gt;"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // Handle runs the whole chain on a ready request without sockets. The 404 cases show the
    // default body naming the method and path, with < and > HTML-escaped.
    auto res = app->Handle(Req(tc.method, tc.target));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
}

TEST(Router, WildcardCapturesAndParams) {
  struct Case {
    std::string pattern, path;
    bool match;
    std::vector<std::pair<std::string, std::string>> params;
  } cases[] = {
      {"/g/video-*.m3u8", "/g/video-600-120.m3u8", true, {{"*1", "600-120"}}},
      {"/g/n/*", "/g/n/seg/1.ts", true, {{"*1", "seg/1.ts"}}},
      {"/g/n/*", "/g/n", true, {{"*1", ""}}},
      {"/g/n/*", "/g/nx", false, {}},
      {"/a/*/b/*", "/a/1/2/b/3", true, {{"*1", "1/2"}, {"*2", "3"}}},
      {"/:group/:name.m3u8", "/sport/hd.m3u8", true, {{"group", "sport"}, {"name", "hd"}}},
      {"/a", "/ab", false, {}},
      {"*", "/anything/at/all", true, {{"*1", "/anything/at/all"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern + " vs " + tc.path);
    std::vector<std::pair<std::string, std::string>> params;
    EXPECT_EQ(MatchPattern(tc.pattern, tc.path, &params), tc.match);
    if (tc.match) {
      EXPECT_EQ(params, tc.params);
    }
  }
  // "*" is the first wildcard by its short name.
  auto app = App::New();
  // Params("*") reads the first wildcard, the capture MatchPattern names "*1".
  app->Get("/files/*", [](Ctx& c) { return c.SendString(std::string(c.Params("*"))); });
  EXPECT_EQ(app->Handle(Req("GET", "/files/a/b.txt")).body, "a/b.txt");
}

TEST(Router, MiddlewareRunsInOrderAndOnlyBelowItsPrefix) {
  auto app = App::New();
  // Each trace middleware appends its name and ">" to the "trace" local and continues; show
  // answers with the collected text, so the body lists the middleware that ran, in order.
  auto trace = [](std::string name) {
    return [name](Ctx& c) -> Status {
      auto* seen = c.Local("trace");
      // Local returns null until something is stored, hence the empty start.
      std::string so_far = seen ? std::any_cast<std::string>(*seen) : "";
      c.SetLocal("trace", so_far + name + ">");
      return c.Next();
    };
  };
  auto show = [](Ctx& c) {
    auto* seen = c.Local("trace");
    return c.SendString(seen ? std::any_cast<std::string>(*seen) : "");
  };
  app->Use(trace("all"));
  app->Use("/api", trace("api"));
  app->Get("/api/a", show);
  app->Use(trace("late"));  // registered after /api/a: runs only for later routes
  app->Get("/api/b", show);
  // "/apix" shares the text "/api" but not a whole segment, so only the unprefixed middleware runs
  // for it.
  app->Get("/apix", show);
  app->Use("/stop", [](Ctx& c) { return c.SendStatus(401); });  // answers without Next
  app->Get("/stop/here", show);

  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/a", 200, "all>api>"},
      {"/api/b", 200, "all>api>late>"},
      {"/apix", 200, "all>late>"},  // "/api" middleware is not a plain string prefix
      {"/stop/here", 401, "Unauthorized"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto res = app->Handle(Req("GET", tc.target));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
  }
}

TEST(Router, ErrorConvention) {
  auto app = App::New();
  app->Use([](Ctx& c) {
    c.Set("X-Seen", "1");  // headers set before an error stay on the answer
    return c.Next();
  });
  app->Get("/http", [](Ctx&) -> Status { return HttpError(404); });
  app->Get("/http-text", [](Ctx&) -> Status { return HttpError(422, "requested port is not available"); });
  // A plain Error becomes 500 with its own text as the body.
  app->Get("/plain", [](Ctx&) -> Status { return Error("app save: disk full"); });
  app->Get("/status", [](Ctx&) -> Status { return vexa::Status(Error("wrapped")); });
  // An exception escaping a handler is answered 500 with the generic reason, not the exception's
  // message.
  app->Get("/throws", [](Ctx&) -> Status { throw std::runtime_error("bug"); });
  // A body already written before the error is discarded, and the answer becomes the plain-text
  // reason, as the cases below check.
  app->Get("/half", [](Ctx& c) -> Status {
    c.Set("Content-Type", "application/json");
    (void)c.SendString("{\"partial\":");
    return HttpError(403);
  });
  // Returns the parser's message as the error, so a bad body's 500 answer carries exactly that
  // text.
  auto decode = [](std::string_view body) -> vexa::Status {
    try {
      [[maybe_unused]] auto parsed = nlohmann::json::parse(body);
      return vexa::Ok();
    } catch (const std::exception& e) {
      return Error(e.what());
    }
  };
  app->Post("/body", [decode](Ctx& c) -> Status {
    // A JSON type with parameters, or no Content-Type at all, runs decode. A non-JSON type is
    // answered 422 without calling it.
    if (auto st = c.BodyParser(decode); !st.ok()) return st;
    return c.SendStatus(204);
  });

  // The expected message is taken from the parser itself rather than written out, so the case
  // follows whatever text the library gives.
  std::string bad_json_text;
  try {
    [[maybe_unused]] auto parsed = nlohmann::json::parse("{bad");
  } catch (const std::exception& e) {
    bad_json_text = e.what();
  }

  struct Case {
    std::string method, target;
    std::vector<Header> headers;
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"GET", "/http", {}, "", 404, "Not Found"},
      {"GET", "/http-text", {}, "", 422, "requested port is not available"},
      {"GET", "/plain", {}, "", 500, "app save: disk full"},
      {"GET", "/status", {}, "", 500, "wrapped"},
      {"GET", "/throws", {}, "", 500, "Internal Server Error"},
      {"GET", "/half", {}, "", 403, "Forbidden"},
      {"POST", "/body", {{"Content-Type", "application/json"}}, "{\"a\":1}", 204, ""},
      {"POST", "/body", {{"Content-Type", "application/json; charset=utf-8"}}, "{}", 204, ""},
      {"POST", "/body", {}, "{}", 204, ""},
      {"POST", "/body", {{"Content-Type", "application/json"}}, "{bad", 500, bad_json_text},
      {"POST", "/body", {{"Content-Type", "text/csv"}}, "{}", 422, "Unprocessable Entity"},
      {"POST",
       "/body",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1",
       422,
       "Unprocessable Entity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    auto res = app->Handle(Req(tc.method, tc.target, tc.headers, tc.body));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.text);
    // Every error answer, whatever produced it, is plain text with this exact Content-Type.
    if (tc.status >= 400) {
      EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
    }
    // The header set by the middleware before the handler failed survives on error answers too.
    EXPECT_EQ(HeaderOf(res, "X-Seen"), "1");
  }
}

TEST(Router, JsonBodiesThroughTheCodec) {
  auto app = App::New();
  app->Put("/settings", [](Ctx& c) -> Status {
    Settings s;
    // A decode failure's status is returned unchanged, so the codec's own text becomes the 500
    // body.
    if (auto st = ParseJson(c, s); !st.ok()) return st;
    // The increment shows the decoded value was used: 4 goes out as 5, and a body without
    // connlimit goes out as 1.
    s.connlimit += 1;
    return SendJson(c, s);
  });
  // A bad body is answered with the codec's own error text, as it stands.
  struct Case {
    std::string type, body;
    int status;
    std::string answer;
  } cases[] = {
      {"application/json", R"({"listen":":8100","connlimit":4,"unknown":1})", 200,
       R"({"listen":":8100","connlimit":5})"},
      {"application/json", R"({"listen":"<&>"})", 200, R"({"listen":"\u003c\u0026\u003e","connlimit":1})"},
      {"application/json", R"({"listen":)", 500,
       "syntax error at line 1, column 9: unexpected end of input; expected '[', '{', or a literal"},
      {"application/json", R"({"connlimit":"x"})", 500,
       "value error at line 1, column 15: cannot unmarshal string into field connlimit of type int64"},
      {"text/plain", R"({})", 422, "Unprocessable Entity"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto res = app->Handle(Req("PUT", "/settings", {{"Content-Type", tc.type}}, tc.body));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.answer);
  }
}

TEST(Router, CustomErrorHandlerAndItsFailure) {
  Config cfg;
  // The custom handler sets the failing status itself and writes JSON; for 418 it fails in turn.
  cfg.error_handler = [](Ctx& c, const Status& err) -> Status {
    if (err.Code() == 418) return Error("handler gave up");
    c.SetStatus(err.Code());
    return c.Json(fmt::format("{{\"error\":{}}}", err.Code()));
  };
  auto app = App::New(cfg);
  app->Get("/a", [](Ctx&) -> Status { return HttpError(409); });
  app->Get("/b", [](Ctx&) -> Status { return HttpError(418); });
  auto a = app->Handle(Req("GET", "/a"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "{\"error\":409}");
  auto b = app->Handle(Req("GET", "/b"));
  // When the error handler fails, the answer falls back to a bare 500 with the generic reason, not
  // the handler's error text.
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "Internal Server Error");
}

TEST(Router, QueryHeadersAndClientAddress) {
  Config cfg;
  // Only peers in these ranges may name the client's address through forwarding headers.
  cfg.trusted_proxies = {"10.0.0.0/8", "::1"};
  auto app = App::New(cfg);
  app->Get("/q", [](Ctx& c) {
    // Query gives the first decoded value ("+" and "%20" become spaces), HasQuery is true for a
    // bare key such as "flag", and RawQuery keeps the undecoded text.
    return c.SendString(fmt::format("id={}|has={}|raw={}|path={}", c.Query("id"), c.HasQuery("flag"),
                                    c.RawQuery(), c.Path()));
  });
  // Ip, Protocol and Hostname combine the peer, the forwarding headers and Host, as the cases
  // below pin down.
  app->Get("/ip", [](Ctx& c) { return c.SendString(c.Ip() + "|" + c.Protocol() + "|" + c.Hostname()); });

  struct QCase {
    std::string target, body;
  } qcases[] = {
      {"/q?id=api", "id=api|has=false|raw=id=api|path=/q"},
      {"/q?id=a%20b&flag", "id=a b|has=true|raw=id=a%20b&flag|path=/q"},
      {"/q?id=a+b&id=second", "id=a b|has=false|raw=id=a+b&id=second|path=/q"},
      {"/q?bad=%zz&id=ok", "id=ok|has=false|raw=bad=%zz&id=ok|path=/q"},  // one bad escape hides nothing else
      {"/q", "id=|has=false|raw=|path=/q"},
  };
  for (const auto& tc : qcases) {
    SCOPED_TRACE(tc.target);
    EXPECT_EQ(app->Handle(Req("GET", tc.target)).body, tc.body);
  }

  struct IpCase {
    std::string peer;
    std::vector<Header> headers;
    std::string body;
  } ipcases[] = {
      {"192.0.2.10", {{"Host", "h:8080"}}, "192.0.2.10|http|h:8080"},
      // An untrusted peer cannot claim another address; the scheme and host headers are believed.
      {"192.0.2.10",
       {{"X-Forwarded-For", "203.0.113.5"},
        {"X-Forwarded-Proto", "https, http"},
        {"X-Forwarded-Host", "tv.example, x"}},
       "192.0.2.10|https|tv.example"},
      {"10.1.2.3", {{"X-Forwarded-For", "203.0.113.5, 10.1.2.3"}, {"Host", "h"}}, "203.0.113.5|http|h"},
      {"10.1.2.3", {{"X-Real-Ip", "203.0.113.9"}, {"X-Forwarded-Ssl", "on"}}, "203.0.113.9|https|"},
      {"10.1.2.3", {{"X-Forwarded-For", "not-an-ip"}, {"X-Url-Scheme", "https"}}, "10.1.2.3|https|"},
      {"::1", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7|http|"},
      {"11.0.0.1", {{"X-Forwarded-For", "203.0.113.5"}}, "11.0.0.1|http|"},
  };
  for (const auto& tc : ipcases) {
    SCOPED_TRACE(tc.peer);
    auto r = Req("GET", "/ip", tc.headers);
    r.remote_ip = tc.peer;
    EXPECT_EQ(app->Handle(std::move(r)).body, tc.body);
  }
  auto tls = Req("GET", "/ip", {{"X-Forwarded-Proto", "http"}});
  // A TLS connection reports https even when X-Forwarded-Proto says http.
  tls.tls = true;
  EXPECT_EQ(app->Handle(std::move(tls)).body, "192.0.2.10|https|");
}

TEST(Router, HeadAndAttachment) {
  auto app = App::New();
  app->Get("/export", [](Ctx& c) {
    // Only the last path segment becomes the download's filename.
    c.Attachment("/etc/vexa/main.conf");
    return c.Send("{}", "application/json");
  });
  app->Get("/dl", [](Ctx& c) {
    // The quotes inside the name come out backslash-escaped within the quoted filename, and the
    // Content-Type follows the ".m3u" extension.
    c.Attachment("list \"1\".m3u");
    return c.SendString("#EXTM3U");
  });
  auto res = app->Handle(Req("GET", "/export"));
  EXPECT_EQ(HeaderOf(res, "Content-Disposition"), "attachment; filename=\"main.conf\"");
  EXPECT_EQ(HeaderOf(res, "Content-Type"), "application/json");
  auto dl = app->Handle(Req("HEAD", "/dl"));  // Get routes answer HEAD too
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(HeaderOf(dl, "Content-Disposition"), "attachment; filename=\"list \\\"1\\\".m3u\"");
  EXPECT_EQ(HeaderOf(dl, "Content-Type"), "audio/x-mpegurl");
}

// Fixed instants against their RFC 9110 texts, asked in turns so that a text kept from the
// previous call can never stand in for the next one.
TEST(HttpDate, FormatsEachInstantAsItsOwnImfFixdate) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  struct Case {
    int64_t unix;
    const char* text;
  };
  const Case cases[] = {
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1797465599, "Wed, 16 Dec 2026 23:59:59 GMT"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      // Each instant is a whole second, including one second before the epoch.
      const system_clock::time_point t{seconds(c.unix)};
      EXPECT_EQ(HttpDate(t), c.text) << c.unix;
      // The fraction of a second does not show, and asking again gives the same text.
      EXPECT_EQ(HttpDate(t + std::chrono::milliseconds(999)), c.text) << c.unix;
    }
  }
}

TEST(Cors, AllowedOriginsAndPreflight) {
  struct Case {
    std::vector<std::string> origins;
    std::string method, origin;
    int status;
    std::string allow_origin, credentials, methods;
  } cases[] = {
      {{"https://a.example", "https://b.example"},
       "GET",
       "https://b.example",
       200,
       "https://b.example",
       "true",
       ""},
      {{"https://a.example,https://b.example"},
       "GET",
       "https://a.example",
       200,
       "https://a.example",
       "true",
       ""},
      {{"https://a.example"}, "GET", "https://evil.example", 200, "", "", ""},
      {{"https://a.example"}, "GET", "", 200, "", "", ""},
      {{"https://a.example"},
       "OPTIONS",
       "https://a.example",
       204,
       "https://a.example",
       "true",
       "GET,POST,HEAD,PUT,DELETE,PATCH"},
      {{"https://a.example"}, "OPTIONS", "https://evil.example", 204, "", "", ""},
      // A wildcard is served without credentials.
      {{"*"}, "GET", "https://any.example", 200, "*", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.origin);
    // Each case gets a fresh app with credentials switched on, so the wildcard case shows
    // credentials being dropped, not merely left unset.
    auto app = App::New();
    CorsConfig cors;
    cors.allow_origins = tc.origins;
    cors.allow_credentials = true;
    app->Use(Cors(std::move(cors)));
    app->All("/api/x", Answer("x"));
    std::vector<Header> headers;
    if (!tc.origin.empty()) headers.push_back({"Origin", tc.origin});
    // Every request carries Access-Control-Request-Headers, which only a preflight reads.
    headers.push_back({"Access-Control-Request-Headers", "Authorization"});
    auto res = app->Handle(Req(tc.method, "/api/x", headers));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Origin"), tc.allow_origin);
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Credentials"), tc.credentials);
    // Allow-Methods appears only on allowed preflights, carrying the default method list.
    EXPECT_EQ(HeaderOf(res, "Access-Control-Allow-Methods"), tc.methods);
    if (tc.status == 200) {
      EXPECT_EQ(res.body, "x");
    }
    // Vary names Origin in every case, whether allowed or not and whether a preflight or not.
    EXPECT_NE(HeaderOf(res, "Vary").find("Origin"), std::string::npos);
  }
}

TEST(StaticFiles, ServesTreeDirectoriesAndFallsThrough) {
  auto tree = std::make_shared<MapFileTree>(std::map<std::string, std::string, std::less<>>{
      {"index.html", "<html>root</html>"},
      {"favicon.ico", "ICO"},
      {"assets/app.js", "js()"},
      {"assets/fonts/a.woff2", "W2"},
      {"docs/index.html", "<html>docs</html>"},
  });
  auto app = App::New();
  app->Use(StaticFiles(tree));
  // Receives whatever the tree does not serve: GET gets index.html, and other methods get an empty
  // 200 with no Content-Type.
  app->All("*", [tree](Ctx& c) {
    c.SetStatus(200);
    if (c.Method() != "GET") return Ok();
    return SendFile(c, *tree, "index.html");
  });
  struct Case {
    std::string method, target;
    int status;
    std::string body, type;
  } cases[] = {
      {"GET", "/", 200, "<html>root</html>", "text/html; charset=utf-8"},
      {"GET", "/favicon.ico", 200, "ICO", "image/x-icon"},
      {"GET", "/assets/app.js?v=3", 200, "js()", "text/javascript; charset=utf-8"},
      {"GET", "/assets/fonts/a.woff2", 200, "W2", "font/woff2"},
      {"GET", "/docs/", 200, "<html>docs</html>", "text/html; charset=utf-8"},
      {"GET", "/assets", 403, "Forbidden", "text/plain; charset=utf-8"},
      {"GET", "/assets/%61pp.js", 200, "js()", "text/javascript; charset=utf-8"},
      {"GET", "/../../etc/passwd", 200, "<html>root</html>", "text/html; charset=utf-8"},  // fallback
      {"GET", "/channels/12", 200, "<html>root</html>", "text/html; charset=utf-8"},
      {"POST", "/assets/app.js", 200, "", ""},  // only GET and HEAD read files
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    // "/assets" is a directory without an index (403), "%61" decodes to "a", and
    // "/../../etc/passwd" resolves to "etc/passwd", which is not in the tree, so the fallback
    // answers.
    auto res = app->Handle(Req(tc.method, tc.target));
    EXPECT_EQ(res.status, tc.status);
    EXPECT_EQ(res.body, tc.body);
    EXPECT_EQ(HeaderOf(res, "Content-Type"), tc.type);
  }
}

TEST(Monitor, PageAndFigures) {
  auto app = App::New();
  app->Get("/hwinfo", Monitor("Vexa Hardware Monitor"));
  auto page = app->Handle(Req("GET", "/hwinfo"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Vexa Hardware Monitor</title>"), std::string::npos);
  // The JSON form comes from the same route, chosen by the Accept header.
  auto json = app->Handle(Req("GET", "/hwinfo", {{"Accept", "application/json"}}));
  ASSERT_EQ(HeaderOf(json, "Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(json.body);
  EXPECT_GT(doc["pid"]["ram"].get<uint64_t>(), 0u);
  // The host's total memory must exceed this process's resident memory, a check that both byte
  // conversions are sane.
  EXPECT_GT(doc["os"]["total_ram"].get<uint64_t>(), doc["pid"]["ram"].get<uint64_t>());
  EXPECT_GE(doc["os"]["cpu"].get<double>(), 0.0);
  // Handle opens no socket, so the engine's open-connection count is 0.
  EXPECT_EQ(doc["pid"]["conns"].get<int>(), 0);
}

TEST(HandleRaw, MalformedRequestsGetCleanAnswers) {
  Config cfg;
  // A 64-byte body limit keeps the 413 cases small: Content-Length 65 and a chunk of hex size 41
  // (65 bytes) both exceed it.
  cfg.body_limit = 64;
  auto app = App::New(cfg);
  app->Post("/echo", [](Ctx& c) { return c.SendString(c.Body()); });
  app->Get("/", Answer("root"));
  // The 5000-byte header line is expected to exceed the header limit and give 431.
  std::string big_header = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"ok", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.x\r\n\r\n", 400},
      {"no target", "GET HTTP/1.1\r\n\r\n", 400},
      {"space in name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400},
      {"bad length", "POST /echo HTTP/1.1\r\nContent-Length: -4\r\n\r\nabcd", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"header too large", big_header, 431},
      {"body too large", "POST /echo HTTP/1.1\r\nContent-Length: 65\r\n\r\n" + std::string(65, 'b'), 413},
      {"chunked too large",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'c') +
           "\r\n0\r\n\r\n",
       413},
      {"truncated", "GET / HTTP/1.1\r\nHost:", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // HandleRaw parses the raw bytes itself and returns a serialised answer even for input it
    // cannot parse.
    std::string out = app->HandleRaw(tc.bytes);
    // The length check guards substr: "HTTP/1.1 " is nine characters, so bytes 9 to 11 hold the
    // status code.
    ASSERT_GE(out.size(), 12u);
    EXPECT_EQ(out.substr(9, 3), std::to_string(tc.status));
    // Every answer, parse errors included, carries a Date header.
    EXPECT_NE(out.find("\r\nDate: "), std::string::npos);
  }
  // The chunked body is decoded to "abc" and echoed right after the blank line that ends the
  // headers.
  EXPECT_NE(app->HandleRaw(cases[1].bytes).find("\r\n\r\nabc"), std::string::npos);
}

}  // namespace
}  // namespace vexa::core::server::web
