// Feeds arbitrary bytes to the playlist decoder. A decoded playlist must encode, and when the
// encoded text decodes again it must list the same segments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "m3u8/m3u8.h"

namespace {

size_t Segments(const vexa::m3u8::Playlist& p) {
  size_t n = 0;
  for (const auto& item : p.Items) n += std::holds_alternative<vexa::m3u8::ExtInf>(item);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vexa::Result<vexa::m3u8::Playlist> p = vexa::m3u8::Decode(text);
  if (!p.ok()) return 0;
  std::string encoded = p->Encode();
  vexa::Result<vexa::m3u8::Playlist> again = vexa::m3u8::Decode(encoded);
  if (again.ok() && Segments(*again) != Segments(*p)) std::abort();
  return 0;
}
