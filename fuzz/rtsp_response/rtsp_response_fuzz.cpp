// Feeds arbitrary bytes to the RTSP answer reader and to the interleaved stream reader, handed
// out in chunks of a size the first byte picks, through a small buffer, so that lines and
// frames straddle refills. Whatever is read must respect the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "rtsp/message.h"
#include "rtsp/reader.h"
#include "rtsp/transport_tcp.h"

namespace {

void CheckResponse(const vexa::rtsp::Response& r) {
  if (r.StatusCode < 100 || r.StatusCode > 999) std::abort();
  if (r.Body.size() > vexa::rtsp::kMaxBody) std::abort();
  size_t header = 0;
  for (const auto& [k, v] : r.Header.Fields()) header += k.size() + v.size();
  if (header > vexa::rtsp::kMaxHeaderBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 32 + 1;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  {
    vexa::rtsp::MemorySource src(text, chunk);
    vexa::rtsp::BufferedReader r(src, 64);
    for (int i = 0; i < 64; ++i) {
      vexa::Result<vexa::rtsp::Response> resp = vexa::rtsp::ReadResponse(r);
      if (!resp) break;
      CheckResponse(*resp);
    }
  }
  {
    vexa::rtsp::MemorySource src(text, chunk);
    vexa::rtsp::BufferedReader r(src, 64);
    static std::vector<uint8_t> buf(vexa::rtsp::kInterleavedBufferSize);
    for (int i = 0; i < 256; ++i) {
      auto item = vexa::rtsp::ReadInterleaved(r, buf);
      if (!item) break;
      if (const auto* resp = std::get_if<vexa::rtsp::Response>(&*item)) CheckResponse(*resp);
    }
  }
  return 0;
}
