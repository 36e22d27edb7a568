// Feeds arbitrary bytes to the decoder of every JSON body the management front reads from a
// client: login and the user routes, the control socket's password reset, bearer token content,
// the server settings, the whole configuration, the OTT records (channels, groups, receivers,
// HLS settings, storages, authorizers and the create requests) and the archive index read back
// from disk. Whatever a decoder accepts must encode, decode again and encode to the same text;
// no accepted document may nest deeper than the codec allows; a refused one is refused with a
// text. A login decoded from the input is tried against one known account. The input is a JSON
// text for every decoder at once, or one byte that picks a decoder followed by its text. With
// the whole service linked in, -entropic=0 runs it several times faster.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "channel/storage/index/index.h"
#include "channel/storage/storage.h"
#include "core/app/app.h"
#include "core/ott/authorizer/auth.h"
#include "core/ott/channel.h"
#include "core/ott/requests.h"
#include "core/server/server.h"
#include "core/user/manager.h"
#include "core/user/user.h"
#include "receiver/receiver.h"

namespace {

namespace json = vexa::json;
namespace user = vexa::core::user;
namespace ott = vexa::core::ott;

// Nesting of the text as a string-aware count of brackets.
size_t Depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

template <class T>
void RoundTrip(std::string_view text) {
  T first{};
  vexa::Status st = json::Decode(text, first);
  if (!st.ok()) {
    if (st.error().Text().empty()) std::abort();
    return;
  }
  std::string once = json::EncodeCompact(first);
  T second{};
  if (!json::Decode(once, second).ok()) std::abort();
  if (json::EncodeCompact(second) != once) std::abort();
}

const user::Manager& Accounts() {
  static const user::Manager* m = [] {
    auto* accounts = new user::Manager();
    user::User u;
    u.enable = true;
    u.role = user::Role::admin;
    u.SetPassword("secret");
    json::Value entry = json::Value::object();
    json::Put(entry, "admin", u);
    from_json(entry, *accounts);
    accounts->Start([] { return vexa::Ok(); });
    return accounts;
  }();
  return *m;
}

using Decoder = void (*)(std::string_view);

constexpr Decoder kDecoders[] = {
    RoundTrip<user::UserAuthorize>,
    RoundTrip<user::UserCreateRequest>,
    RoundTrip<user::UserUpdateRequest>,
    RoundTrip<user::UserPasswordRequest>,
    RoundTrip<user::ResetPasswordArgs>,
    RoundTrip<user::UserOptions>,
    RoundTrip<user::Bearer>,
    RoundTrip<user::Manager>,
    RoundTrip<vexa::core::server::Server>,
    RoundTrip<vexa::core::app::App>,
    RoundTrip<ott::Channel>,
    RoundTrip<ott::ChannelGroup>,
    RoundTrip<ott::HlsAccess>,
    RoundTrip<ott::ChannelCreateRequest>,
    RoundTrip<ott::ReceiverCreateRequest>,
    RoundTrip<vexa::receiver::Receiver>,
    RoundTrip<vexa::channel::storage::Storage>,
    RoundTrip<vexa::channel::storage::StorageCommonSettings>,
    RoundTrip<ott::authorizer::Auth>,
    RoundTrip<vexa::channel::storage::index::StorageIndex>,
};

}  // namespace

// A text that starts like a JSON document (the seeds do) goes through every decoder. Any other
// first byte picks one decoder for the rest of the input, which runs many times faster.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool every =
      text.empty() || std::string_view("{[\" \t\r\n").find(text.front()) != std::string_view::npos;
  if (!every) {
    const Decoder one = kDecoders[static_cast<uint8_t>(text.front()) % std::size(kDecoders)];
    text.remove_prefix(1);
    one(text);
  }

  vexa::Result<json::Value> doc = json::Parse(text);
  if (doc.ok() && Depth(text) > json::kMaxDepth) std::abort();
  if (every) {
    for (Decoder d : kDecoders) d(text);
  }

  // Only the right password of the one account logs in, from any address.
  user::UserAuthorize login;
  if (json::Decode(text, login).ok()) {
    bool right = login.id == "admin" && login.password == "secret";
    std::optional<std::string> token = Accounts().Login(login, "fuzz");
    if (token && !right) std::abort();
  }
  return 0;
}
