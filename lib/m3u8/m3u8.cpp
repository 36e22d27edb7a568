/*
 * Reads and writes HLS playlists as a vector of Item variants. Decode takes the text line by line,
 * turns each known tag into its item through a Decode helper, attaches the next URI line to the
 * preceding EXTINF or STREAM-INF, numbers segments from the media sequence and hands each segment
 * the key then in effect. Writing goes through each item's String, and the media items (version,
 * sequence, target duration, segments) share AppendMediaItem so EncodeTo can append them in place.
 * Append keeps the target duration at index 2 as the largest segment duration, so media playlists
 * must start from NewMediaPlaylist.
 */
#include "m3u8/m3u8.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vexa::m3u8 {
namespace {

constexpr std::string_view kExtM3U = "#EXTM3U";
constexpr std::string_view kVersion = "#EXT-X-VERSION";
constexpr std::string_view kTargetDuration = "#EXT-X-TARGETDURATION";
constexpr std::string_view kMediaSequence = "#EXT-X-MEDIA-SEQUENCE";
constexpr std::string_view kPlaylistType = "#EXT-X-PLAYLIST-TYPE";
constexpr std::string_view kEndList = "#EXT-X-ENDLIST";
constexpr std::string_view kKey = "#EXT-X-KEY";
constexpr std::string_view kInf = "#EXTINF";
constexpr std::string_view kStreamInf = "#EXT-X-STREAM-INF";

// A line with its line feed may take at most this many bytes; a longer one ends the reading.
constexpr size_t kMaxLine = 65536;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view Trim(std::string_view s) {
  return TrimRight(TrimLeft(s));
}

Error InvalidFormat() {
  return Error("invalid format", ErrorKind::kInvalid);
}

// Gives text such as parsing "12x": invalid syntax, or value out of range when range is set.
Error NumberError(std::string_view text, bool range) {
  return Error(fmt::format("parsing \"{}\": {}", text, range ? "value out of range" : "invalid syntax"),
               ErrorKind::kInvalid);
}

// A decimal integer with an optional sign.
Result<int64_t> ParseInt(std::string_view text, int64_t lo = std::numeric_limits<int64_t>::min(),
                         int64_t hi = std::numeric_limits<int64_t>::max()) {
  // The sign is taken off by hand because from_chars into an unsigned value rejects it; "+-5"
  // therefore still fails, at from_chars, as invalid syntax.
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return NumberError(text, false);
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Trailing characters are reported before any overflow, so "99999999999999999999x" is invalid
  // syntax while "99999999999999999999" is out of range.
  if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return NumberError(text, false);
  if (ec == std::errc::result_out_of_range) return NumberError(text, true);
  int64_t v;
  if (neg) {
    // A magnitude of 2^63 fits only as a negative value; it is mapped straight to INT64_MIN
    // because negating it as int64_t would overflow.
    if (mag > uint64_t(std::numeric_limits<int64_t>::max()) + 1) return NumberError(text, true);
    v = mag == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min()
                                                                 : -int64_t(mag);
  } else {
    if (mag > uint64_t(std::numeric_limits<int64_t>::max())) return NumberError(text, true);
    v = int64_t(mag);
  }
  // The caller's bounds are applied after the int64 conversion, so a value outside them is out of
  // range, not invalid syntax.
  if (v < lo || v > hi) return NumberError(text, true);
  return v;
}

// A decimal floating-point number with an optional sign ("inf" and "nan" included).
Result<double> ParseFloat(std::string_view text) {
  std::string_view s = text;
  // from_chars accepts a leading minus but not a plus, so a plus is removed here and a minus right
  // after it is refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return NumberError(text, false);
  }
  if (s.empty()) return NumberError(text, false);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size() || ec == std::errc::invalid_argument) return NumberError(text, false);
  // A magnitude a double cannot hold, such as 1e400, is out of range.
  if (ec == std::errc::result_out_of_range) return NumberError(text, true);
  return v;
}

std::chrono::nanoseconds SecondsToDuration(double seconds) {
  double ns = seconds * 1e9;
  if (std::isnan(ns)) return std::chrono::nanoseconds(0);
  // 9.2e18 lies just under the int64 limit of about 9.22e18 nanoseconds, so larger values clamp to
  // the limit instead of overflowing the cast; NaN became zero above.
  if (ns >= 9.2e18) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  if (ns <= -9.2e18) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));  // truncated
}

// Whole seconds plus the remaining nanoseconds, as a fraction.
double Seconds(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  // Splitting keeps the whole seconds exact, e.g. 10,500,000,000 ns gives 10 + 0.5.
  return double(n / 1000000000) + double(n % 1000000000) / 1e9;
}

void AppendInt(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64 text, the 20 characters of INT64_MIN with its sign.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Below this many whole seconds a double holds a duration to well under a nanosecond, so
// rounding the integer nanoseconds gives the same digits as formatting Seconds().
constexpr int64_t kExactNs = (int64_t{1} << 20) * 1000000000;

// Seconds(d) with three decimals, as "{:.3f}" prints it. Written from the integer nanoseconds;
// a value exactly half way between two milliseconds, a negative or a huge one is left to {fmt}.
void AppendSeconds3(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Rounds half up on integer milliseconds: 9,999,600,000 ns gives (9,999,600,000 + 500,000) /
  // 1,000,000 = 10000 ms, written 10.000. An exact half is left to {fmt} because it rounds the
  // double's binary value, which may fall on either side.
  if (n >= 0 && n < kExactNs && n % 1000000 != 500000) {
    const int64_t ms = (n + 500000) / 1000000;
    AppendInt(out, ms / 1000);
    const int64_t f = ms % 1000;
    // Three digits with leading zeros, so f = 5 gives .005.
    const char frac[4] = {'.', static_cast<char>('0' + f / 100), static_cast<char>('0' + f / 10 % 10),
                          static_cast<char>('0' + f % 10)};
    out.append(frac, sizeof frac);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.3f}", Seconds(d));
}

// Seconds(d) rounded up, as "{:.0f}" prints its ceiling.
void AppendCeilSeconds(std::string& out, std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n >= 0 && n < kExactNs) {
    // Any remainder adds a second: 6,000,000,001 ns gives 7, 6,000,000,000 ns gives 6.
    AppendInt(out, n / 1000000000 + (n % 1000000000 != 0 ? 1 : 0));
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.0f}", std::ceil(Seconds(d)));
}

// Writes the items a media playlist repeats (segments, sequence, target duration, version)
// straight into `out`; false, with nothing written, for any other item.
bool AppendMediaItem(std::string& out, const Item& item) {
  // A segment is written as the tag, the duration with three decimals, a comma, a line feed and
  // then its address, e.g. #EXTINF:9.009, with the URI on the next line.
  if (const auto* inf = std::get_if<ExtInf>(&item)) {
    out.append(kInf);
    out.push_back(':');
    AppendSeconds3(out, inf->Duration);
    out.append(",\n");
    out.append(inf->Address);
  } else if (const auto* seq = std::get_if<ExtMediaSequence>(&item)) {
    out.append(kMediaSequence);
    out.push_back(':');
    AppendInt(out, seq->Sequence);
  } else if (const auto* target = std::get_if<ExtTargetDuration>(&item)) {
    out.append(kTargetDuration);
    out.push_back(':');
    AppendCeilSeconds(out, target->Duration);
  } else if (const auto* version = std::get_if<ExtVersion>(&item)) {
    out.append(kVersion);
    out.push_back(':');
    AppendInt(out, version->Version);
  } else {
    return false;
  }
  return true;
}

// Both views point into the line being parsed and are valid only while it lives.
struct Attribute {
  std::string_view name;
  std::string_view value;
};

// Splits an attribute list NAME=VALUE,NAME="VALUE",... ; names are digits, upper-case letters
// and "-"; a quoted value is at least one character without inner quotes, a bare one at least
// one character without commas and spaces.
Result<std::vector<Attribute>> ParseAttributes(std::string_view rest) {
  std::vector<Attribute> out;
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t name_start = i;
    while (i < rest.size() &&
           ((rest[i] >= '0' && rest[i] <= '9') || (rest[i] >= 'A' && rest[i] <= 'Z') || rest[i] == '-'))
      ++i;
    // A name must be non-empty and directly followed by '=', so a lower-case name or a space
    // before '=' fails the whole list.
    if (i == name_start || i >= rest.size() || rest[i] != '=') return InvalidFormat();
    std::string_view name = rest.substr(name_start, i - name_start);
    ++i;
    size_t value_start = i;
    size_t value_end = std::string_view::npos;
    if (i < rest.size() && rest[i] == '"') {
      size_t close = rest.find('"', i + 1);
      // A quote opens a quoted value only when a closing quote comes at least one character later;
      // X="" and an unclosed quote fall back to the bare scan below.
      if (close != std::string_view::npos && close > i + 1) value_end = close + 1;
    }
    if (value_end == std::string_view::npos) {
      size_t j = i;
      while (j < rest.size() && rest[j] != ',' && rest[j] != ' ') ++j;
      if (j == i) return InvalidFormat();
      value_end = j;
    }
    // All surrounding quotes are then stripped, so X="" yields an empty value and an unclosed "abc
    // yields abc.
    std::string_view value = rest.substr(value_start, value_end - value_start);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    out.push_back({name, value});
    // Any run of commas and spaces after a value is skipped, so A=1,,B=2 gives two attributes.
    i = value_end;
    while (i < rest.size() && (rest[i] == ',' || rest[i] == ' ')) ++i;
    rest.remove_prefix(i);
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ExtVersion::String() const {
  std::string s;
  // Delegates to AppendMediaItem so String and EncodeTo write the same text for the item.
  AppendMediaItem(s, Item(*this));
  return s;
}

std::string ExtTargetDuration::String() const {
  std::string s;
  AppendMediaItem(s, Item(*this));
  return s;
}

std::string ExtMediaSequence::String() const {
  std::string s;
  AppendMediaItem(s, Item(*this));
  return s;
}

std::string ExtPlaylistType::String() const {
  return fmt::format("{}:{}", kPlaylistType, Type);
}

std::string ExtEndList::String() const {
  return std::string(kEndList);
}

std::vector<uint8_t> ExtKey::IV() const {
  // Empty when no IV attribute was decoded; otherwise the 16 bytes DecodeExtKey filled.
  if (!isIV) return {};
  return std::vector<uint8_t>(iv.begin(), iv.end());
}

std::string ExtKey::String() const {
  return fmt::format("{}:", kKey);
}

std::string ExtInf::String() const {
  std::string s;
  AppendMediaItem(s, Item(*this));
  return s;
}

std::string ExtStreamInf::String() const {
  // BANDWIDTH is always written; CODECS only when non-empty and RESOLUTION only when both sizes
  // are non-zero.
  std::string s = fmt::format("{}:BANDWIDTH={}", kStreamInf, Bandwidth);
  if (!Codecs.empty()) fmt::format_to(std::back_inserter(s), ",CODECS=\"{}\"", Codecs);
  if (ResolutionH != 0 && ResolutionV != 0)
    fmt::format_to(std::back_inserter(s), ",RESOLUTION={}x{}", ResolutionH, ResolutionV);
  // {fmt} prints a float in the shortest form that reads back as the same value: 25, 29.97.
  if (Framerate > 0) fmt::format_to(std::back_inserter(s), ",FRAME-RATE={}", Framerate);
  s += '\n';
  s += Address;
  return s;
}

std::string String(const Item& item) {
  return std::visit([](const auto& i) { return i.String(); }, item);
}

void Playlist::Append(Item item) {
  // Segments need the ExtTargetDuration that NewMediaPlaylist puts at index 2; without it the
  // process aborts. The target only grows: segments of 4 s then 6.5 s leave 6.5 s, written as 7.
  if (const auto* inf = std::get_if<ExtInf>(&item)) {
    ExtTargetDuration* target = Items.size() >= 3 ? std::get_if<ExtTargetDuration>(&Items[2]) : nullptr;
    if (target == nullptr) {
      std::fputs("playlist should be created with m3u8.NewMediaPlaylist()\n", stderr);
      std::abort();
    }
    if (target->Duration < inf->Duration) target->Duration = inf->Duration;
  }
  Items.push_back(std::move(item));
}

void Playlist::EncodeTo(std::string& out) const {
  out.append(kExtM3U);
  out.push_back('\n');
  for (const Item& item : Items) {
    // The items of a media playlist are written in place, without a temporary string each.
    if (!AppendMediaItem(out, item)) out.append(String(item));
    out.push_back('\n');
  }
}

std::string Playlist::Encode() const {
  std::string out;
  // Only a capacity guess: 96 bytes for the header, 24 plus the address per segment and 48 per
  // other item; a low guess just costs a reallocation.
  size_t size = 96;
  for (const Item& item : Items) {
    const auto* inf = std::get_if<ExtInf>(&item);
    size += inf != nullptr ? 24 + inf->Address.size() : 48;
  }
  out.reserve(size);
  EncodeTo(out);
  return out;
}

// Hands the header and then one line per item to write, stopping at and returning the first
// failure; the text matches EncodeTo since the media items' String uses the same writer.
Status Playlist::Encode(const std::function<Status(std::string_view)>& write) const {
  std::string line(kExtM3U);
  line.push_back('\n');
  if (Status st = write(line); !st.ok()) return st;
  for (const Item& item : Items) {
    line = String(item);
    line.push_back('\n');
    if (Status st = write(line); !st.ok()) return st;
  }
  return Ok();
}

std::chrono::nanoseconds Playlist::TargetDuration() const {
  // The first target-duration item wins; zero when there is none.
  for (const Item& item : Items) {
    if (const auto* t = std::get_if<ExtTargetDuration>(&item)) return t->Duration;
  }
  return std::chrono::nanoseconds(0);
}

Playlist NewMediaPlaylist(int64_t version, int64_t sequence) {
  Playlist p;
  // The order is required: Append looks for the target duration at index 2, and it starts at zero
  // so the first segment sets it.
  p.Items.reserve(20);
  p.Items.emplace_back(ExtVersion{version});
  p.Items.emplace_back(ExtMediaSequence{sequence});
  p.Items.emplace_back(ExtTargetDuration{});
  return p;
}

const Playlist& EmptyPlaylist() {
  static const Playlist kEmpty = NewMediaPlaylist(3, 0);
  return kEmpty;
}

namespace {

// The comma that ends the duration and attributes: the first one outside double quotes, so a
// quoted attribute value such as group-title="News, World" stays out of the title. A value whose
// quotes never close falls back to its first comma.
size_t TitleComma(std::string_view value) {
  // Quote state flips at each double quote, so in 10 x="a,b",Title the comma after the closing
  // quote is returned.
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ',' && !quoted) {
      return i;
    }
  }
  // With an unclosed quote, as in 5 x="a,b, the first comma is returned even though it lies inside
  // the quote.
  return value.find(',');
}

}  // namespace

Result<ExtInf> DecodeExtInf(std::string_view value, int64_t sequence) {
  ExtInf inf;
  inf.Sequence = sequence;
  std::string_view duration = value;
  // Everything after the comma becomes Name; with no comma the whole value is the duration.
  if (size_t comma = TitleComma(value); comma != std::string_view::npos) {
    inf.Name = std::string(value.substr(comma + 1));
    duration = value.substr(0, comma);
  }
  if (size_t blank = duration.find_first_of(" \t"); blank != std::string_view::npos)
    duration = duration.substr(0, blank);
  // Only the first token is parsed, so 9.009 tvg-id="x" gives 9.009.
  Result<double> seconds = ParseFloat(duration);
  // Errors read like #EXTINF: parsing "abc": invalid syntax.
  if (!seconds.ok()) return Error::Wrap(kInf, seconds.error());
  inf.Duration = SecondsToDuration(*seconds);
  return inf;
}

Result<ExtVersion> DecodeExtVersion(std::string_view value) {
  Result<int64_t> v = ParseInt(value);
  if (!v.ok()) return Error::Wrap(kVersion, v.error());
  return ExtVersion{*v};
}

Result<ExtTargetDuration> DecodeExtTargetDuration(std::string_view value) {
  // Limited to the int32 range and read as whole seconds.
  Result<int64_t> v =
      ParseInt(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  if (!v.ok()) return Error::Wrap(kTargetDuration, v.error());
  return ExtTargetDuration{std::chrono::seconds(*v)};
}

Result<ExtMediaSequence> DecodeExtMediaSequence(std::string_view value) {
  Result<int64_t> v = ParseInt(value);
  if (!v.ok()) return Error::Wrap(kMediaSequence, v.error());
  return ExtMediaSequence{*v};
}

Result<ExtPlaylistType> DecodeExtPlaylistType(std::string_view value) {
  // Only VOD and EVENT, matched case-sensitively.
  if (value != "VOD" && value != "EVENT") return Error::Wrap(kPlaylistType, InvalidFormat());
  return ExtPlaylistType{std::string(value)};
}

Result<ExtStreamInf> DecodeExtStreamInf(std::string_view value) {
  Result<std::vector<Attribute>> attrs = ParseAttributes(value);
  if (!attrs.ok()) return Error::Wrap(kStreamInf, attrs.error());
  ExtStreamInf inf;
  for (const Attribute& a : *attrs) {
    if (a.name == "BANDWIDTH") {
      // A value that fails to parse is skipped and the field keeps its default.
      if (Result<int64_t> v = ParseInt(a.value); v.ok()) inf.Bandwidth = *v;
    } else if (a.name == "FRAME-RATE") {
      if (Result<double> v = ParseFloat(a.value); v.ok()) {
        double d = *v;
        // Only finite values within float range are stored, so FRAME-RATE=1e40 leaves Framerate
        // unchanged.
        if (std::isfinite(d) && std::fabs(d) <= std::numeric_limits<float>::max()) inf.Framerate = float(d);
      }
    } else if (a.name == "RESOLUTION") {
      size_t x = a.value.find('x');
      if (x == std::string_view::npos) continue;
      // Split at the first lower-case x: 1920x1080 gives 1920 and 1080; each half is set only if
      // it parses.
      if (Result<int64_t> h = ParseInt(a.value.substr(0, x)); h.ok()) inf.ResolutionH = *h;
      if (Result<int64_t> v = ParseInt(a.value.substr(x + 1)); v.ok()) inf.ResolutionV = *v;
    } else if (a.name == "CODECS") {
      inf.Codecs = std::string(a.value);
    }
  }
  return inf;
}

Result<ExtKey> DecodeExtKey(std::string_view value) {
  Result<std::vector<Attribute>> attrs = ParseAttributes(value);
  if (!attrs.ok()) return Error::Wrap(kKey, attrs.error());
  ExtKey key;
  // The cause's text follows the tag after a comma, not the colon Wrap would use.
  auto ivError = [](const Error& cause) {
    return Error::WrapText(fmt::format("{}, {}", kKey, cause.Text()), cause);
  };
  for (const Attribute& a : *attrs) {
    if (a.name == "METHOD") {
      key.Method = std::string(a.value);
    } else if (a.name == "URI") {
      key.URI = std::string(a.value);
    } else if (a.name == "IV") {
      if (a.value.size() < 2) return ivError(InvalidFormat());
      // The first two characters are dropped whatever they are.
      std::string_view hex = a.value.substr(2);  // the "0x" prefix
      for (size_t i = 0; i < hex.size(); ++i) {
        // A non-hex character is reported first, then an odd length, then any length other than 32
        // digits.
        if (HexDigit(hex[i]) < 0)
          return ivError(
              Error(fmt::format("invalid hexadecimal byte: {:#04x}", uint8_t(hex[i])), ErrorKind::kInvalid));
      }
      if (hex.size() % 2 != 0) return ivError(Error("odd length hexadecimal string", ErrorKind::kInvalid));
      if (hex.size() != 32) return ivError(InvalidFormat());
      // High nibble first: the digits 0A give 0x0A.
      for (size_t i = 0; i < 16; ++i)
        key.iv[i] = uint8_t(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
      key.isIV = true;
    }
  }
  return key;
}

Result<Playlist> Decode(std::string_view text) {
  size_t pos = 0;
  // Next line without its line feed and a carriage return before it; false at the end of the
  // input or at a line too long to read.
  auto nextLine = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // taken includes the line feed, so a 65,536-byte line plus its line feed is 65,537 bytes and
    // stops the reading; Decode then returns what it has parsed so far, or the empty-playlist
    // error if it is the first line.
    size_t taken = end - pos + (nl == std::string_view::npos ? 0 : 1);
    if (taken > kMaxLine) return false;
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return true;
  };

  std::string_view line;
  if (!nextLine(line)) return Error("empty playlist", ErrorKind::kInvalid);
  // Some servers start their playlists with a UTF-8 byte-order mark.
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
  // Only a prefix match, so text after the tag on the first line is accepted.
  if (line.substr(0, kExtM3U.size()) != kExtM3U) return Error("extm3u tag not found", ErrorKind::kInvalid);

  Playlist p;
  // Sequence number for the next segment: 0 by default and reset by each MEDIA-SEQUENCE, so
  // sequence 100 followed by three segments gives 100, 101, 102.
  int64_t counter = 0;
  std::shared_ptr<const ExtKey> current_key;
  while (nextLine(line)) {
    line = Trim(line);
    if (line.empty()) continue;
    if (line.front() != '#') {
      // A URI line fills the address of the last item only if it is a segment or a variant stream;
      // otherwise it is dropped, and a second URI line overwrites the first.
      if (!p.Items.empty()) {
        Item& last = p.Items.back();
        if (auto* inf = std::get_if<ExtInf>(&last)) {
          inf->Address = std::string(line);
        } else if (auto* sinf = std::get_if<ExtStreamInf>(&last)) {
          sinf->Address = std::string(line);
        }
      }
      continue;
    }
    // The bare tag has no colon and would be skipped below; the same tag followed by a colon is
    // caught further down.
    if (line == kEndList) {
      p.Items.emplace_back(ExtEndList{});
      continue;
    }
    size_t colon = line.find(':');
    // Tags without a colon and unknown tags are ignored.
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimRight(line.substr(0, colon));
    std::string_view value = TrimLeft(line.substr(colon + 1));
    if (name == kInf) {
      Result<ExtInf> inf = DecodeExtInf(value, counter);
      // The first tag that fails to decode fails the whole playlist with its wrapped error.
      if (!inf.ok()) return inf.error();
      // All segments after one KEY share the same key object.
      inf->Key = current_key;
      p.Items.emplace_back(std::move(*inf));
      ++counter;
    } else if (name == kKey) {
      Result<ExtKey> key = DecodeExtKey(value);
      if (!key.ok()) return key.error();
      // METHOD=NONE ends encryption for later segments, yet the key item itself is still kept.
      if (key->Method == "NONE") {
        current_key.reset();
      } else {
        current_key = std::make_shared<const ExtKey>(*key);
      }
      p.Items.emplace_back(std::move(*key));
    } else if (name == kEndList) {
      p.Items.emplace_back(ExtEndList{});
    } else if (name == kVersion) {
      Result<ExtVersion> v = DecodeExtVersion(value);
      if (!v.ok()) return v.error();
      p.Items.emplace_back(*v);
    } else if (name == kStreamInf) {
      Result<ExtStreamInf> v = DecodeExtStreamInf(value);
      if (!v.ok()) return v.error();
      p.Items.emplace_back(std::move(*v));
    } else if (name == kPlaylistType) {
      Result<ExtPlaylistType> v = DecodeExtPlaylistType(value);
      if (!v.ok()) return v.error();
      p.Items.emplace_back(std::move(*v));
    } else if (name == kMediaSequence) {
      Result<ExtMediaSequence> v = DecodeExtMediaSequence(value);
      if (!v.ok()) return v.error();
      counter = v->Sequence;
      p.Items.emplace_back(*v);
    } else if (name == kTargetDuration) {
      Result<ExtTargetDuration> v = DecodeExtTargetDuration(value);
      if (!v.ok()) return v.error();
      p.Items.emplace_back(*v);
    }
  }
  return p;
}

}  // namespace vexa::m3u8
