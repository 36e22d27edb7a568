// Feeds arbitrary bytes to the configuration decoder: the whole application record with every
// nested manager, then encodes what was accepted and decodes it again, which must succeed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "core/app/app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vexa::core::app::App app;
  if (!vexa::json::Decode(text, app).ok()) return 0;
  std::string encoded = vexa::json::EncodeIndent(app);
  vexa::core::app::App again;
  if (!vexa::json::Decode(encoded, again).ok()) std::abort();
  if (vexa::json::EncodeIndent(again) != encoded) std::abort();
  return 0;
}
