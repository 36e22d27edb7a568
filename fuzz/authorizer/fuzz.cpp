// Feeds arbitrary bytes to the parsers of outside input behind viewer authorization: IP rule
// texts, back-end URLs with a viewer's query, and the token check. The first byte picks the
// parser. Parsed rules must read back from their own text; the token check must never allow a
// token it did not sign.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/ott/authorizer/authorizer.h"

using namespace vexa::core::ott::authorizer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (selector % 3) {
    case 0: {
      vexa::Result<NetAction> rule = ParseNetAction(text);
      if (!rule.ok()) return 0;
      vexa::Result<NetAction> again = ParseNetAction(rule->String());
      if (!again.ok() || !(*again == *rule)) std::abort();
      Addr probe = rule->net.addr;
      if (!rule->net.Contains(probe)) std::abort();
      (void)DoIPRules({&*rule, 1}, probe.Unmap());
      return 0;
    }
    case 1: {
      // "<url>\n<query>"
      size_t nl = text.find('\n');
      std::string_view url_text = text.substr(0, nl);
      std::string_view query = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      vexa::Result<BackendItem> item = ParseBackendItem(url_text);
      if (!item.ok()) return 0;
      vexa::Result<std::string> target = BackendTarget(item->url, query);
      if (target.ok()) {
        for (char c : *target) {
          if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
        }
      }
      return 0;
    }
    default: {
      // "<path>\n<query>", asked at a time inside any plausible token range.
      size_t nl = text.find('\n');
      Request req;
      req.ip = *Addr::Parse("192.0.2.9");
      req.date = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
      req.path = std::string(text.substr(0, nl));
      req.query = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
      Action a = DoSecuretoken("fuzz-key", req);
      // Forging a SHA-1 signature by mutation does not happen; an allow means the check is broken.
      if (a == Action::allow) std::abort();
      (void)FirstQueryValue(req.query, "token");
      return 0;
    }
  }
}
