// Feeds arbitrary bytes to the decoder of every JSON body the management front reads from a
// client: login and the user routes, the control socket's password reset, bearer token content,
// the server settings, the whole configuration, the OTT records (channels, groups, receivers,
// HLS settings, storages, authorizers and the create requests) and the archive index read back
// from disk. Whatever a decoder accepts must encode, decode again and encode to the same text;
// no accepted document may nest deeper than the codec allows; a refused one is refused with a
// text. A login decoded from the input is tried against one known account.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
    accounts->users["admin"] = u;
    accounts->Start([] { return vexa::Ok(); });
    return accounts;
  }();
  return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  vexa::Result<json::Value> doc = json::Parse(text);
  if (doc.ok() && Depth(text) > json::kMaxDepth) std::abort();

  RoundTrip<user::UserAuthorize>(text);
  RoundTrip<user::UserCreateRequest>(text);
  RoundTrip<user::UserUpdateRequest>(text);
  RoundTrip<user::UserPasswordRequest>(text);
  RoundTrip<user::ResetPasswordArgs>(text);
  RoundTrip<user::UserOptions>(text);
  RoundTrip<user::Bearer>(text);
  RoundTrip<user::Manager>(text);
  RoundTrip<vexa::core::server::Server>(text);
  RoundTrip<vexa::core::app::App>(text);
  RoundTrip<ott::Channel>(text);
  RoundTrip<ott::ChannelGroup>(text);
  RoundTrip<ott::HlsAccess>(text);
  RoundTrip<ott::ChannelCreateRequest>(text);
  RoundTrip<ott::ReceiverCreateRequest>(text);
  RoundTrip<vexa::receiver::Receiver>(text);
  RoundTrip<vexa::channel::storage::Storage>(text);
  RoundTrip<vexa::channel::storage::StorageCommonSettings>(text);
  RoundTrip<ott::authorizer::Auth>(text);
  RoundTrip<vexa::channel::storage::index::StorageIndex>(text);

  // Only the right password of the one account logs in, from any address.
  user::UserAuthorize login;
  if (json::Decode(text, login).ok()) {
    bool right = login.id == "admin" && login.password == "secret";
    std::optional<std::string> token = Accounts().Login(login, "fuzz");
    if (token && !right) std::abort();
  }
  return 0;
}
