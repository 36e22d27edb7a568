/*
 * Builds RTSP request text and reads RTSP responses from a BufferedReader, and parses the Session
 * and RTP-Info header values. ReadResponse runs ReadResponseHead, which reads the status line and
 * header fields within kMaxHeaderLine and kMaxHeaderBytes. It then runs ReadBody, which reads
 * exactly Content-Length bytes, so the reader must sit at the start of a response. Header::Get
 * matches names without regard to case. Quote renders received text for error messages, keeping
 * valid UTF-8 and escaping quotes, backslashes, control bytes and invalid bytes.
 */
#include "rtsp/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "rtsp/text.h"

namespace vexa::rtsp {
namespace {

// Length of the valid UTF-8 sequence at s[i] (0 when it is not one).
size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  // Lead bytes 0xc0 and 0xc1 are left out because they can only start overlong two-byte forms, and
  // 0xf5 and above would pass U+10FFFF.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // Rejects overlong three- and four-byte forms, values above U+10FFFF and UTF-16 surrogates. For
  // example, E0 80 80 decodes to cp 0, which is below 0x800, so it returns 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    // A lone or invalid byte such as 0xff is written as \xff, one byte at a time, so a bad
    // sequence never swallows the bytes that follow it.
    if (c >= 0x80) {
      if (size_t n = Utf8Len(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other C0 controls and DEL become hex escapes: 0x01 gives \x01.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

std::optional<std::string_view> Header::Get(std::string_view name) const {
  // Fields are scanned in stored order, so with a repeated name the first one wins.
  for (const auto& [k, v] : fields_)
    if (EqualFold(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string EncodeRequest(const Request& req, std::string_view userAgent, int cseq, std::string_view session,
                          std::string_view authorization) {
  // Fixed lines come first in the order User-Agent, CSeq, Session, Authorization, then req.Header
  // in its own order. Empty userAgent, session or authorization are left out.
  std::string out = fmt::format("{} {} RTSP/1.0\r\n", req.Method, req.URL);
  if (!userAgent.empty()) out += fmt::format("User-Agent: {}\r\n", userAgent);
  out += fmt::format("CSeq: {}\r\n", cseq);
  if (!session.empty()) out += fmt::format("Session: {}\r\n", session);
  if (!authorization.empty()) out += fmt::format("Authorization: {}\r\n", authorization);
  for (const auto& [name, value] : req.Header) out += fmt::format("{}: {}\r\n", name, value);
  // The blank line ends the head, and no body is written.
  out += "\r\n";
  return out;
}

Result<Response> ReadResponseHead(BufferedReader& r) {
  Response resp;
  std::string line;
  if (Status st = r.ReadLine(line, kMaxHeaderLine, "response line too long"); !st) return st.error();
  // The protocol is the text before the first space. "RTSP/1.0 200 OK" gives Proto "RTSP/1.0",
  // code 200 and Status "200 OK".
  const size_t blank = line.find(' ');
  if (blank == std::string::npos) return Error("invalid response line " + Quote(line), ErrorKind::kInvalid);
  std::string_view status = TrimSpace(std::string_view(line).substr(blank + 1));
  std::string_view code = status.substr(0, status.find(' '));
  std::optional<int> n = ParseDecimal<int>(code);
  // Only values from 100 to 999 are accepted; a missing or non-numeric code is rejected the same
  // way.
  if (!n || *n < 100 || *n > 999) return Error("invalid response line " + Quote(line), ErrorKind::kInvalid);
  resp.Proto = line.substr(0, blank);
  resp.StatusCode = *n;
  resp.Status = std::string(status);

  size_t total = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  for (;;) {
    if (Status st = r.ReadLine(line, kMaxHeaderLine, "header line too long"); !st) return st.error();
    if (line.empty()) break;
    // The +2 charges each line for its line ending. Neither the status line nor the final blank
    // line counts toward kMaxHeaderBytes.
    total += line.size() + 2;
    if (total > kMaxHeaderBytes) return Error("header too large", ErrorKind::kInvalid);
    // A line is treated as folded only when a field exists to extend. A leading-space line before
    // any field falls through to the colon check.
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {  // a folded continuation
      std::string& v = fields.back().second;
      v += ' ';
      v += TrimSpace(line);
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // not a field; tolerated
    fields.emplace_back(std::string(TrimSpace(std::string_view(line).substr(0, colon))),
                        std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
  }
  // Fields are handed to Header only after the whole head is read, so folded lines are already
  // joined.
  for (auto& [k, v] : fields) resp.Header.Add(std::move(k), std::move(v));
  return resp;
}

Status ReadBody(BufferedReader& r, Response& resp) {
  // Clearing first means a response without Content-Length ends with an empty body rather than an
  // earlier one.
  resp.Body.clear();
  std::optional<std::string_view> cl = resp.Header.Get("content-length");
  if (!cl) return Ok();
  std::optional<uint64_t> n = ParseDecimal<uint64_t>(*cl);
  if (!n) return Error(fmt::format("invalid content-length {}", Quote(*cl)), ErrorKind::kInvalid);
  // The cap is checked before resize, so an oversized length allocates nothing.
  if (*n > kMaxBody) return Error(fmt::format("content-length too large {}", *n), ErrorKind::kInvalid);
  resp.Body.resize(*n);
  return r.ReadFull(std::span(reinterpret_cast<uint8_t*>(resp.Body.data()), resp.Body.size()));
}

Result<Response> ReadResponse(BufferedReader& r) {
  Result<Response> resp = ReadResponseHead(r);
  if (!resp) return resp;
  if (Status st = ReadBody(r, *resp); !st) return st.error();
  return resp;
}

std::optional<int> CSeqOf(const Response& r) {
  std::optional<std::string_view> v = r.Header.Get("cseq");
  if (!v) return std::nullopt;
  // Leading and trailing space is trimmed, and a non-numeric CSeq gives nullopt.
  return ParseDecimal<int>(TrimSpace(*v));
}

SessionHeader ParseSessionHeader(std::string_view value) {
  SessionHeader out;
  const size_t semi = value.find(';');
  // "12345678;timeout=60" gives id "12345678" and timeout 60. Without ';' the whole value is the
  // id.
  out.id = std::string(TrimSpace(value.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    std::string_view param = TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const size_t eq = param.find('=');
    if (eq == std::string_view::npos || !EqualFold(TrimSpace(param.substr(0, eq)), "timeout")) continue;
    // A zero, negative or unparsable timeout leaves the default. When timeout appears more than
    // once, the last valid value wins.
    if (auto t = ParseDecimal<int>(TrimSpace(param.substr(eq + 1))); t && *t > 0) out.timeout = *t;
  }
  return out;
}

std::vector<RtpInfoEntry> ParseRtpInfo(std::string_view value) {
  // Entries are separated by ","; a URL may hold a "," itself, so a piece that does not start
  // a new url= entry continues the previous one.
  std::vector<std::string> entries;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (StartsWithFold(TrimSpace(piece), "url=") || entries.empty())
      entries.emplace_back(TrimSpace(piece));
    else
      entries.back().append(",").append(piece);
  }
  std::vector<RtpInfoEntry> out;
  for (const std::string& entry : entries) {
    RtpInfoEntry e;
    std::string_view rest = entry;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view param = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = TrimSpace(param.substr(0, eq));
      std::string_view v = TrimSpace(param.substr(eq + 1));
      if (EqualFold(name, "url")) {
        e.url = std::string(v);
      } else if (EqualFold(name, "seq")) {
        // Parsing wider and then range-checking drops 65536 instead of letting it wrap to 0;
        // rtptime does the same for 32 bits.
        if (auto s = ParseDecimal<uint32_t>(v); s && *s <= 0xffff) e.seq = static_cast<uint16_t>(*s);
      } else if (EqualFold(name, "rtptime")) {
        if (auto t = ParseDecimal<uint64_t>(v); t && *t <= 0xffffffffu) e.rtptime = static_cast<uint32_t>(*t);
      }
    }
    // An entry with no url is kept only if seq or rtptime tests true.
    if (!e.url.empty() || e.seq || e.rtptime) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vexa::rtsp
