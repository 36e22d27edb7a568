#pragma once
// RTSP 1.0 messages: the header map, writing requests and reading responses.
//
// ReadResponse is pure over a BufferedReader and bounded: a header line (the status line too)
// of at most kMaxHeaderLine bytes, kMaxHeaderBytes of header in all, a body of at most
// kMaxBody bytes, so a hostile server cannot make the client grow. Nothing here does I/O of its
// own or starts a task.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.h"
#include "rtsp/reader.h"
#include "rtsp/text.h"

namespace vexa::rtsp {

inline constexpr size_t kMaxHeaderLine = 8 * 1024;
inline constexpr size_t kMaxHeaderBytes = 64 * 1024;
inline constexpr size_t kMaxBody = 64 * 1024;

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The first value of the field, if present.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Response {
  std::string Proto;
  int StatusCode = 0;
  std::string Status;  // after the protocol, code included: "200 OK"
  rtsp::Header Header;
  std::string Body;
};

// One request: method, URL (written without user and password) and extra header fields, which
// go out sorted by name.
struct Request {
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Header;
};

// The request's bytes: request line, User-Agent (when not empty), CSeq, Session (when not
// empty), Authorization (when not empty), the extra fields, the empty line.
std::string EncodeRequest(const Request& req, std::string_view userAgent, int cseq, std::string_view session,
                          std::string_view authorization);

// Reads the status line and the header (stopping at the empty line). Errors: "invalid response
// line %q", "header line too long", "header too large", UnexpectedEof() or the source's error.
Result<Response> ReadResponseHead(BufferedReader& r);
// Reads the body the "content-length" field announces: "invalid content-length %q",
// "content-length too large %d".
Status ReadBody(BufferedReader& r, Response& resp);
// Head and body.
Result<Response> ReadResponse(BufferedReader& r);

// The answer's CSeq, when it has a valid one.
std::optional<int> CSeqOf(const Response& r);

// s in double quotes with Go-style escapes, as error texts show outside input.
std::string Quote(std::string_view s);

// The session identifier and its timeout= parameter (seconds) from a Session field value.
struct SessionHeader {
  std::string id;
  std::optional<int> timeout;
};
SessionHeader ParseSessionHeader(std::string_view value);

// One entry of an RTP-Info field: url=, seq=, rtptime= (absent fields stay empty).
struct RtpInfoEntry {
  std::string url;
  std::optional<uint16_t> seq;
  std::optional<uint32_t> rtptime;
};
std::vector<RtpInfoEntry> ParseRtpInfo(std::string_view value);

}  // namespace vexa::rtsp
