#pragma once
// A small codec for HLS playlists (the subset of RFC 8216 the service speaks). A playlist is an
// ordered list of items; each item knows its own text form. The encoder writes the playlists
// served to viewers; the decoder reads the playlists of HLS sources and imported lists, and
// copes with what real servers send (CRLF line ends, a UTF-8 byte-order mark, unknown tags,
// comments, stray URI lines, missing attributes).
//
// Playlists are plain values with no shared state; EmptyPlaylist() is built once and only read.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.h"

namespace vexa::m3u8 {

struct ExtVersion {
  int64_t Version = 0;
  std::string String() const;
};

struct ExtTargetDuration {
  std::chrono::nanoseconds Duration{0};
  // Whole seconds, rounded up.
  std::string String() const;
};

struct ExtMediaSequence {
  int64_t Sequence = 0;
  std::string String() const;
};

struct ExtPlaylistType {
  std::string Type;  // "VOD" or "EVENT"
  std::string String() const;
};

struct ExtEndList {
  std::string String() const;
};

struct ExtKey {
  std::string Method;
  std::string URI;
  // The IV bytes when one was given, otherwise empty.
  std::vector<uint8_t> IV() const;
  // The attributes are not written: no served playlist carries a key.
  std::string String() const;

  std::array<uint8_t, 16> iv{};
  bool isIV = false;
};

struct ExtInf {
  std::chrono::nanoseconds Duration{0};
  int64_t Sequence = 0;               // media sequence number, set by the decoder
  std::string Address;                // segment URI
  std::string Name;                   // title after the comma (not written)
  std::shared_ptr<const ExtKey> Key;  // key in force for this segment, if any
  void SetAddress(std::string address) { Address = std::move(address); }
  // Two lines: "#EXTINF:<seconds, 3 decimals>," and the address.
  std::string String() const;
};

struct ExtStreamInf {
  int64_t Bandwidth = 0;
  int64_t ResolutionH = 0;
  int64_t ResolutionV = 0;
  std::string Codecs;
  float Framerate = 0;
  std::string Address;  // variant playlist URI
  void SetAddress(std::string address) { Address = std::move(address); }
  // Two lines: the attribute line and the address.
  std::string String() const;
};

using Item = std::variant<ExtVersion, ExtTargetDuration, ExtMediaSequence, ExtPlaylistType, ExtEndList,
                          ExtKey, ExtInf, ExtStreamInf>;

// The text form of any item, without a final newline.
std::string String(const Item& item);

class Playlist {
 public:
  std::vector<Item> Items;

  // Appends an item. A segment entry raises the target duration (always the third item of a
  // media playlist) to its own duration; appending one to a playlist not made by
  // NewMediaPlaylist is a programming error and stops the program.
  void Append(Item item);

  // "#EXTM3U" and each item, every line ended by "\n". `write` receives the text piece by
  // piece; its first error is returned and nothing is written after it.
  Status Encode(const std::function<Status(std::string_view)>& write) const;
  // The whole text at once.
  std::string Encode() const;
  void EncodeTo(std::string& out) const;

  // The target duration of a media playlist (0 when there is none).
  std::chrono::nanoseconds TargetDuration() const;
};

// Version, media sequence and a target duration of 0, in this order.
Playlist NewMediaPlaylist(int64_t version, int64_t sequence);

// Made once (version 3, sequence 0); sent when a media playlist has nothing to list.
const Playlist& EmptyPlaylist();

Result<Playlist> Decode(std::string_view text);

Result<ExtInf> DecodeExtInf(std::string_view value, int64_t sequence);
Result<ExtVersion> DecodeExtVersion(std::string_view value);
Result<ExtTargetDuration> DecodeExtTargetDuration(std::string_view value);
Result<ExtMediaSequence> DecodeExtMediaSequence(std::string_view value);
Result<ExtStreamInf> DecodeExtStreamInf(std::string_view value);
Result<ExtKey> DecodeExtKey(std::string_view value);
Result<ExtPlaylistType> DecodeExtPlaylistType(std::string_view value);

}  // namespace vexa::m3u8
