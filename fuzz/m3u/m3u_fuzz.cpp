// Feeds arbitrary bytes to the channel-list import and sends what it proposes through the
// export. Every proposed path is usable as a group id or is the counter's number; the counter
// only grows, by one per numbered path. The export of the entries must decode to exactly as
// many entries, each with its address on its own line and the title written after the comma.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "core/ott/channel.h"
#include "core/ott/m3u.h"
#include "m3u8/m3u8.h"

namespace ott = vexa::core::ott;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kCounter = 467005;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vexa::Result<ott::parsedPlayList> list = ott::parseM3UData(text, kCounter);
  if (!list.ok()) return 0;

  int64_t numbered = 0;
  ott::putRequest request;
  for (size_t i = 0; i < list->items.size(); ++i) {
    const ott::playListItem& item = list->items[i];
    // Whether the title was too short for a path of its own: the counter moved for it.
    const bool isNumbered = ott::generateChannelPath(item.name, 0).second == 1;
    if (isNumbered) {
      if (item.channel_path != ott::generateChannelPath("", kCounter + numbered).first) std::abort();
      ++numbered;
    } else if (item.channel_path.size() <= 3 || !ott::IsSafeName(item.channel_path) ||
               item.channel_path.front() == '-' || item.channel_path.back() == '-') {
      std::abort();
    }
    request[std::to_string(i)] = ott::playListItem{item.channel_path, item.name, "", item.address};
  }
  if (list->counter != kCounter + numbered) std::abort();

  const std::string exported = ott::createExportPlayList(request, ott::Config{});
  vexa::Result<vexa::m3u8::Playlist> back = vexa::m3u8::Decode(exported);
  if (!back.ok()) std::abort();
  size_t entries = 0;
  for (const auto& it : back->Items) {
    const auto* inf = std::get_if<vexa::m3u8::ExtInf>(&it);
    if (inf == nullptr) std::abort();  // nothing in a title or an address may become a tag
    ++entries;
  }
  if (entries != request.size()) std::abort();
  return 0;
}
