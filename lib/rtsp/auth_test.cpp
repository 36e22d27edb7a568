// Basic and Digest credentials: the challenge forms servers send, and Digest responses checked
// against values computed apart from this code, with openssl:
//   m() { printf '%s' "$1" | openssl md5 | awk '{print $2}'; }
//   HA1=$(m "Mufasa:testrealm@host.com:Circle Of Life")        # 939e7578ed9e3c518a452acee763bce9
//   HA2=$(m "GET:/dir/index.html")                              # 39aff3a2bab6126f332b942af96d3366
//   m "$HA1:dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:$HA2"
//                                       # 6629fae49393a05397450978507c4ef1 (RFC 2617's example)
//   m "$HA1:dcd98b7102dd2f0e8b11d0f600bfb0c093:00000002:0a4f113c:auth:$HA2"
//                                                               # 95badbd84ec7b7975ad5f2a1fb52b95e
//   H1=$(m "admin:IP Camera(21388):12345")
//   m "$H1:4e4449794e4449314d7a4d364e6a4d344d7a41314d4467364d7a6b7a:$(m
//   "DESCRIBE:rtsp://192.168.1.64:554/Streaming/Channels/101")"
//                                                               # 4b2717ef7081d578048d61f7c1acbc1b
//   m "$H1:4e4449794e4449314d7a4d364e6a4d344d7a41314d4467364d7a6b7a:$(m
//   "SETUP:rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=1")"
//                                                               # 685e4d07b282dd8147f7a131ac3a21b5
//   printf '%s' 'admin:p@ss:w' | base64                         # YWRtaW46cEBzczp3
//   printf '%s' 'user:' | base64                                # dXNlcjo=

#include "rtsp/auth.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <string>
#include <vector>

namespace vexa::rtsp {
namespace {

boost::urls::url Url(std::string_view s) {
  return boost::urls::url(boost::urls::parse_uri(s).value());
}

// Hands out the given cnonces in turn.
CnonceSource Cnonces(std::vector<std::string> list) {
  auto next = std::make_shared<size_t>(0);
  return [list = std::move(list), next] { return list.at((*next)++); };
}

constexpr std::string_view kRfcChallenge =
    R"(Digest realm="testrealm@host.com", qop="auth,auth-int", )"
    R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")";

TEST(Digest, AnswersQopAuthAsInTheRfcExampleAndCountsRequests) {
  auto auth = NewAuth(Url("rtsp://Mufasa:Circle%20Of%20Life@host.com/dir"), kRfcChallenge,
                      Cnonces({"0a4f113b", "0a4f113c"}));
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Header("GET", "/dir/index.html"),
            R"(Digest username="Mufasa", uri="/dir/index.html", realm="testrealm@host.com", )"
            R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", response="6629fae49393a05397450978507c4ef1", )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000001, cnonce="0a4f113b")");
  // The next request with the same nonce counts on, with a fresh cnonce.
  EXPECT_EQ(auth->Header("GET", "/dir/index.html"),
            R"(Digest username="Mufasa", uri="/dir/index.html", realm="testrealm@host.com", )"
            R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", response="95badbd84ec7b7975ad5f2a1fb52b95e", )"
            R"(opaque="5ccc069c403ebaf9f0171e9517f40e41", qop=auth, nc=00000002, cnonce="0a4f113c")");
}

TEST(Digest, WithoutQopAnswersTheShortFormPerRequest) {
  auto auth = NewAuth(Url("rtsp://admin:12345@192.168.1.64:554/Streaming/Channels/101"),
                      R"d(Digest realm="IP Camera(21388)", )d"
                      R"(nonce="4e4449794e4449314d7a4d364e6a4d344d7a41314d4467364d7a6b7a", stale="FALSE")");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(
      auth->Header("DESCRIBE", "rtsp://192.168.1.64:554/Streaming/Channels/101"),
      R"(Digest username="admin", uri="rtsp://192.168.1.64:554/Streaming/Channels/101", )"
      R"d(realm="IP Camera(21388)", nonce="4e4449794e4449314d7a4d364e6a4d344d7a41314d4467364d7a6b7a", )d"
      R"(response="4b2717ef7081d578048d61f7c1acbc1b")");
  EXPECT_EQ(
      auth->Header("SETUP", "rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=1"),
      R"(Digest username="admin", uri="rtsp://192.168.1.64:554/Streaming/Channels/101/trackID=1", )"
      R"d(realm="IP Camera(21388)", nonce="4e4449794e4449314d7a4d364e6a4d344d7a41314d4467364d7a6b7a", )d"
      R"(response="685e4d07b282dd8147f7a131ac3a21b5")");
}

TEST(Digest, DefaultCnonceIsFreshHex) {
  auto auth = NewAuth(Url("rtsp://Mufasa:x@h/"), kRfcChallenge);
  ASSERT_NE(auth, nullptr);
  auto cnonce = [](const std::string& h) {
    size_t at = h.find("cnonce=\"");
    return at == std::string::npos ? std::string() : h.substr(at + 8, h.find('"', at + 8) - at - 8);
  };
  std::string a = cnonce(auth->Header("OPTIONS", "rtsp://h/"));
  std::string b = cnonce(auth->Header("OPTIONS", "rtsp://h/"));
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(Basic, SendsPercentDecodedCredentialsForEveryRequest) {
  auto auth = NewAuth(Url("rtsp://admin:p%40ss%3Aw@cam/live"), R"(Basic realm="cam")");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Header("DESCRIBE", "rtsp://cam/live"), "Basic YWRtaW46cEBzczp3");
  EXPECT_EQ(auth->Header("PLAY", "rtsp://cam/live/"), "Basic YWRtaW46cEBzczp3");
  // An empty password written with ":" is a password.
  auto empty = NewAuth(Url("rtsp://user:@cam/live"), "basic");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Header("OPTIONS", "rtsp://cam/live"), "Basic dXNlcjo=");
}

// Which scheme, if any, answers a challenge: "basic", "digest" (with its nonce) or "" for none.
std::string Chosen(std::string_view url, std::string_view challenge) {
  auto auth = NewAuth(Url(url), challenge, Cnonces({"c1", "c2"}));
  if (auth == nullptr) return "";
  std::string h = auth->Header("OPTIONS", "rtsp://h/");
  if (h.starts_with("Basic ")) return "basic";
  size_t at = h.find("nonce=\"");
  std::string out = "digest " + h.substr(at + 7, h.find('"', at + 7) - at - 7);
  if (h.find("qop=auth, nc=00000001") != std::string::npos) out += " qop";
  return out;
}

TEST(NewAuth, PicksTheSchemeItCanAnswer) {
  struct Case {
    std::string_view url, challenge, want;
  };
  const Case cases[] = {
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="n1")", "digest n1"},
      {"rtsp://u:p@h/", R"(  DIGEST realm="r",nonce=n2)", "digest n2"},
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="n1", algorithm=MD5)", "digest n1"},
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="n1", algorithm="md5", qop="auth")", "digest n1 qop"},
      {"rtsp://u:p@h/", R"(Digest qop="auth-int,auth", realm="a, b", nonce="n,3")", "digest n,3 qop"},
      // Only a body-checking qop: not answerable.
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="n1", qop="auth-int")", ""},
      // Algorithms other than MD5 are passed over, for a later MD5 challenge or Basic.
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="s", algorithm=SHA-256)", ""},
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="s", algorithm=SHA-256, Digest realm="r", nonce="m")",
       "digest m"},
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="s", algorithm=SHA-256, Basic realm="r")", "basic"},
      // Several challenges in one value: Digest is preferred whatever the order.
      {"rtsp://u:p@h/", R"(Basic realm="r", Digest realm="r", nonce="n4")", "digest n4"},
      {"rtsp://u:p@h/", R"(Digest realm="r", nonce="n5", Basic realm="r")", "digest n5"},
      // A Digest challenge without a nonce cannot be answered; Basic can.
      {"rtsp://u:p@h/", R"(Digest realm="r")", ""},
      {"rtsp://u:p@h/", R"(Digest realm="r", Basic realm="x")", "basic"},
      {"rtsp://u:p@h/", R"(Negotiate abc==)", ""},
      {"rtsp://u:p@h/", R"(Bearer realm="r")", ""},
      {"rtsp://u:p@h/", "", ""},
      {"rtsp://u:p@h/", R"(Digest nonce="unterminated)", "digest unterminated"},
      // No password, no credentials, whatever the challenge.
      {"rtsp://u@h/", R"(Digest realm="r", nonce="n1")", ""},
      {"rtsp://u@h/", R"(Basic realm="r")", ""},
      {"rtsp://h/", R"(Basic realm="r")", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Chosen(c.url, c.challenge), c.want) << c.url << " " << c.challenge;
}

TEST(Digest, QuotesAndEscapesRoundTrip) {
  auto auth = NewAuth(Url("rtsp://a%22b:p@h/"), R"(Digest realm="say \"hi\"", nonce="n")");
  ASSERT_NE(auth, nullptr);
  std::string h = auth->Header("OPTIONS", "rtsp://h/");
  EXPECT_NE(h.find(R"(username="a\"b")"), std::string::npos) << h;
  EXPECT_NE(h.find(R"(realm="say \"hi\"")"), std::string::npos) << h;
}

}  // namespace
}  // namespace vexa::rtsp
