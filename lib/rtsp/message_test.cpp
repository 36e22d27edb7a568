/*
 * Table-driven tests for the RTSP message code and the interleaved reader, run over in-memory byte
 * sources. Most cases are fed twice: whole, and one byte per read through a 16-byte reader buffer,
 * so lines, bodies and frames cross buffer refills. Two test-only sources, an endless header
 * generator and a prefixing wrapper, check that a server sending header lines forever is stopped
 * near the header cap. Other tests check request encoding, Session and RTP-Info parsing, and how
 * '$' frames and RTSP answers are told apart in one stream.
 */
#include "rtsp/message.h"

#include <gtest/gtest.h>

#include <string>

#include "rtsp/transport_tcp.h"

namespace vexa::rtsp {
namespace {

// One ReadResponse case; when error is set, the code, status and body fields are not checked.
struct ReadCase {
  std::string name;
  std::string input;
  std::string error;  // empty: success
  int code = 0;
  std::string status;
  std::string body;
};

TEST(ReadResponse, Table) {
  // Exactly kMaxBody bytes, the largest body that must still be accepted; 70000 below is past it.
  const std::string big(65536, 'x');
  const std::vector<ReadCase> cases = {
      {"plain", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", "", 200, "200 OK", ""},
      {"body", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", 200, "200 OK", "hello"},
      {"lf only", "RTSP/1.0 404 Not Found\nCSeq: 2\n\n", "", 404, "404 Not Found", ""},
      {"code only", "RTSP/1.0 200\r\n\r\n", "", 200, "200", ""},
      {"largest body", "RTSP/1.0 200 OK\r\ncontent-length: 65536\r\n\r\n" + big, "", 200, "200 OK", big},
      {"no blank", "RTSP/1.0\r\n\r\n", "invalid response line \"RTSP/1.0\"", 0, "", ""},
      {"code too small", "RTSP/1.0 99 X\r\n\r\n", "invalid response line \"RTSP/1.0 99 X\"", 0, "", ""},
      {"code too large", "RTSP/1.0 1000 X\r\n\r\n", "invalid response line \"RTSP/1.0 1000 X\"", 0, "", ""},
      {"code not a number", "HTTP/1.1 OK\r\n\r\n", "invalid response line \"HTTP/1.1 OK\"", 0, "", ""},
      {"control bytes quoted", "R\x01 \"x\"\r\n", "invalid response line \"R\\x01 \\\"x\\\"\"", 0, "", ""},
      {"content-length too large", "RTSP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n",
       "content-length too large 70000", 0, "", ""},
      {"negative content-length", "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid content-length \"-1\"", 0, "", ""},
      {"content-length not a number", "RTSP/1.0 200 OK\r\nContent-Length: 1e3\r\n\r\n",
       "invalid content-length \"1e3\"", 0, "", ""},
      {"huge content-length", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "invalid content-length \"99999999999999999999999\"", 0, "", ""},
      {"short body", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF", 0, "", ""},
      {"end in headers", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", "unexpected EOF", 0, "", ""},
      {"end in status line", "RTSP/1.0 200", "unexpected EOF", 0, "", ""},
      {"empty", "", "unexpected EOF", 0, "", ""},
      {"header line too long", "RTSP/1.0 200 OK\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "header line too long", 0, "", ""},
      {"status line too long", "RTSP/1.0 200 " + std::string(9000, 'a') + "\r\n\r\n",
       "response line too long", 0, "", ""},
  };
  // SIZE_MAX as chunk means MemorySource hands over everything it can per Read; chunk 1 also
  // shrinks the reader buffer to 16 bytes.
  for (const ReadCase& c : cases) {
    // Whole, and a byte at a time through a small buffer: lines and bodies straddle refills.
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      SCOPED_TRACE(c.name + (chunk == 1 ? " (bytewise)" : ""));
      MemorySource src(c.input, chunk);
      BufferedReader r(src, chunk == 1 ? 16 : 4096);
      Result<Response> resp = ReadResponse(r);
      // Only the error text is compared, so these cases pin the exact wording, including the
      // Go-style quoting of the offending line.
      if (!c.error.empty()) {
        ASSERT_FALSE(resp.ok());
        EXPECT_EQ(resp.error().Text(), c.error);
        continue;
      }
      ASSERT_TRUE(resp.ok()) << resp.error().Text();
      EXPECT_EQ(resp->Proto, "RTSP/1.0");
      EXPECT_EQ(resp->StatusCode, c.code);
      EXPECT_EQ(resp->Status, c.status);
      EXPECT_EQ(resp->Body, c.body);
    }
  }
}

// The header has five lines, but "not a field" has no colon and is not counted, which gives size
// 4; "  7 " is trimmed to "7", and the continuation line starting with a blank is joined to the
// second WWW-Authenticate value with one space.
TEST(ReadResponse, HeaderNamesIgnoreCaseAndValuesAreTrimmed) {
  MemorySource src(
      "RTSP/1.0 200 OK\r\ncseq:  7 \r\nSESSION: abc;timeout=60\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
      "WWW-Authenticate: Digest realm=\"a\",\r\n nonce=\"n\"\r\nnot a field\r\n\r\n");
  BufferedReader r(src);
  Result<Response> resp = ReadResponse(r);
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ(resp->Header.Get("CSeq"), "7");
  EXPECT_EQ(resp->Header.Get("session"), "abc;timeout=60");
  EXPECT_FALSE(resp->Header.Has("content-length"));
  ASSERT_EQ(resp->Header.size(), 4u);
  // Index 3 is the fourth field in arrival order, the second WWW-Authenticate.
  EXPECT_EQ(resp->Header.Fields()[3].second, "Digest realm=\"a\", nonce=\"n\"");  // folded line joined
}

// A source of header lines that never ends: the reader must stop at the header cap, having
// taken in no more than the cap plus one line and one buffer.
class EndlessHeaders : public ByteSource {
 public:
  // Fills every byte of buf by cycling through kLine, so each Read succeeds and the input never
  // ends; pos_ counts every byte handed out.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    static constexpr std::string_view kLine = "X-Filler: 0123456789abcdef\r\n";
    for (size_t i = 0; i < buf.size(); ++i) {
      buf[i] = kLine[pos_ % kLine.size()];
      ++pos_;
    }
    return buf.size();
  }
  size_t Consumed() const { return pos_; }

 private:
  size_t pos_ = 0;
};

// Serves head first, in pieces no larger than the caller's buffer, then forwards every later Read
// to rest; used here to put a valid status line in front of the endless headers.
class Prefixed : public ByteSource {
 public:
  Prefixed(std::string_view head, ByteSource& rest) : head_(head), rest_(rest) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (head_.empty()) return rest_.Read(buf);
    const size_t n = std::min(head_.size(), buf.size());
    std::copy_n(head_.begin(), n, buf.begin());
    head_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view head_;
  ByteSource& rest_;
};

// The upper bound allows for the cap, one header line still being read when the cap is crossed,
// and one reader buffer read ahead; the lower bound shows the cap was actually reached rather than
// failing early.
TEST(ReadResponse, EndlessHeadersAreBounded) {
  EndlessHeaders endless;
  Prefixed src("RTSP/1.0 200 OK\r\n", endless);
  BufferedReader r(src);
  Result<Response> resp = ReadResponse(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Text(), "header too large");
  EXPECT_LE(endless.Consumed(), kMaxHeaderBytes + kMaxHeaderLine + r.Capacity());
  EXPECT_GE(endless.Consumed(), kMaxHeaderBytes);
}

// The extras are given as Transport then Accept, but they are written Accept then Transport,
// sorted by name after the fixed fields.
TEST(EncodeRequest, LinesInOrderWithSortedExtras) {
  Request req{"SETUP", "rtsp://cam/live/trackID=1", {{"Transport", "RTP/AVP;unicast"}, {"Accept", "x"}}};
  EXPECT_EQ(EncodeRequest(req, "vexa/1", 3, "S1", "Basic dTpw"),
            "SETUP rtsp://cam/live/trackID=1 RTSP/1.0\r\n"
            "User-Agent: vexa/1\r\n"
            "CSeq: 3\r\n"
            "Session: S1\r\n"
            "Authorization: Basic dTpw\r\n"
            "Accept: x\r\n"
            "Transport: RTP/AVP;unicast\r\n"
            "\r\n");
  // Empty user agent, session and authorization leave out their lines, leaving only the request
  // line, CSeq and the blank line.
  EXPECT_EQ(EncodeRequest(Request{"OPTIONS", "rtsp://cam/", {}}, "", 1, "", ""),
            "OPTIONS rtsp://cam/ RTSP/1.0\r\nCSeq: 1\r\n\r\n");
}

TEST(SessionHeader, IdAndTimeout) {
  struct Case {
    std::string value, id;
    std::optional<int> timeout;
  };
  // Cases: a bare id has no timeout; blanks around the id and around "=" are trimmed and "Timeout"
  // matches in any case; a zero or non-numeric timeout gives no timeout.
  for (const Case& c : std::vector<Case>{{"12345678", "12345678", std::nullopt},
                                         {" abc ;timeout=60", "abc", 60},
                                         {"abc; Timeout = 20 ;x=y", "abc", 20},
                                         {"abc;timeout=0", "abc", std::nullopt},
                                         {"abc;timeout=x", "abc", std::nullopt}}) {
    SessionHeader s = ParseSessionHeader(c.value);
    EXPECT_EQ(s.id, c.id) << c.value;
    EXPECT_EQ(s.timeout, c.timeout) << c.value;
  }
}

TEST(RtpInfo, Entries) {
  std::vector<RtpInfoEntry> e = ParseRtpInfo(
      "url=rtsp://cam/live/trackID=1;seq=100;rtptime=4294967295, url=trackID=2;seq=70000;rtptime=5,"
      "url=rtsp://cam/a,b;seq=1");
  // Three entries, although the third URL contains a comma.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].url, "rtsp://cam/live/trackID=1");
  EXPECT_EQ(e[0].seq, 100);
  EXPECT_EQ(e[0].rtptime, 4294967295u);
  EXPECT_EQ(e[1].url, "trackID=2");
  // 70000 does not fit in uint16_t, so seq is left empty, while 4294967295, the largest uint32_t,
  // is accepted as rtptime.
  EXPECT_EQ(e[1].seq, std::nullopt);  // out of range
  EXPECT_EQ(e[1].rtptime, 5u);
  EXPECT_EQ(e[2].url, "rtsp://cam/a,b");  // a comma inside the URL
  EXPECT_EQ(e[2].seq, 1);
  EXPECT_EQ(e[2].rtptime, std::nullopt);
}

TEST(ReadInterleaved, FramesAndAnswersInOneStream) {
  std::string data;
  // An interleaved frame is '$', a channel byte and a two-byte big-endian length: here channel 0
  // with the 3-byte payload "abc".
  data += std::string("$\x00\x00\x03", 4) + "abc";
  data += std::string("$\x01\x00\x00", 4);  // empty frame
  data += "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 2\r\n\r\nok";
  data += std::string("$\x03\x00\x02", 4) + "xy";
  for (size_t chunk : {SIZE_MAX, size_t{1}}) {
    MemorySource src(data, chunk);
    BufferedReader r(src, 16);
    std::vector<uint8_t> buf(kInterleavedBufferSize);
    std::vector<std::string> seen;
    for (;;) {
      auto item = ReadInterleaved(r, buf);
      // The stream ends cleanly between items, so the loop stops on the reader's EOF, wrapped with
      // the header-reading context.
      if (!item) {
        EXPECT_EQ(item.error().Text(), "read interleved header: EOF");
        break;
      }
      if (auto* f = std::get_if<InterleavedFrame>(&*item))
        seen.push_back(std::to_string(f->channel) + ":" + std::string(f->payload.begin(), f->payload.end()));
      else
        seen.push_back("answer " + std::get<Response>(*item).Status + " " + std::get<Response>(*item).Body);
    }
    // The order must be kept: the RTSP answer in the middle is parsed whole, body included, and
    // the frame after it is still found.
    EXPECT_EQ(seen, (std::vector<std::string>{"0:abc", "1:", "answer 200 OK ok", "3:xy"}));
  }
}

TEST(ReadInterleaved, Errors) {
  struct Case {
    std::string name, data, error;
    size_t buf = kInterleavedBufferSize;
  };
  // "longer than the buffer" announces 5 payload bytes but gives a 4-byte payload buffer; it is
  // reported as a bad header, not as a short read.
  const std::vector<Case> cases = {
      {"out of step", "XYZW", "invalid interleved header"},
      {"short header", std::string("$\x00", 2), "read interleved header: unexpected EOF"},
      {"short packet", std::string("$\x00\x00\x05", 4) + "ab", "read interleaved packet: unexpected EOF"},
      {"longer than the buffer", std::string("$\x00\x00\x05", 4) + "abcde", "invalid interleved header", 4},
      {"bad answer", "RTSP/1.0 abc\r\n\r\n", "invalid response line \"RTSP/1.0 abc\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySource src(c.data);
    BufferedReader r(src);
    std::vector<uint8_t> buf(c.buf);
    auto item = ReadInterleaved(r, buf);
    ASSERT_FALSE(item.ok());
    EXPECT_EQ(item.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vexa::rtsp
