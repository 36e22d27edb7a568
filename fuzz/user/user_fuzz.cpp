// Feeds arbitrary Authorization header values to the user manager: Basic credentials and bearer
// tokens are outside input and must never crash or authenticate an unknown user.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/user/crypto.h"
#include "core/user/manager.h"
#include "core/user/user.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static vexa::core::user::Manager* manager = [] {
    auto* m = new vexa::core::user::Manager();
    m->Start([] { return vexa::Ok(); });
    return m;
  }();
  (void)vexa::core::user::Base64Decode(text, true);
  (void)vexa::core::user::DecodeBearer(text);
  for (const char* scheme : {"Basic ", "Bearer "}) {
    auto u = manager->Authenticate(std::string(scheme).append(text));
    // No user exists, so nothing may authenticate.
    if (!u.Anonymous()) std::abort();
  }
  return 0;
}
