#include "rtsp/auth.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "rtsp/text.h"

namespace vexa::rtsp {
namespace {

// Token characters of HTTP (RFC 7230 tchar).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

struct Challenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;  // names in lower case

  const std::string* Param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// Splits a WWW-Authenticate value into its challenges: a scheme, then "name=value" parameters
// separated by commas, values plain or quoted (commas inside quotes are part of the value,
// backslash escapes a character). A token not followed by "=" starts the next challenge.
// Anything else that does not fit is skipped; every step consumes input, so the work is linear.
std::vector<Challenge> ParseChallenges(std::string_view s) {
  std::vector<Challenge> out;
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && IsBlank(s[i])) ++i;
  };
  while (i < s.size()) {
    if (IsBlank(s[i]) || s[i] == ',') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < s.size() && IsTokenChar(s[i])) ++i;
    if (i == start) {  // not a token: skip the character
      ++i;
      continue;
    }
    std::string_view token = s.substr(start, i - start);
    skipSpace();
    if (i >= s.size() || s[i] != '=') {
      out.push_back(Challenge{std::string(token), {}});
      continue;
    }
    // A parameter, or the tail of a token68 ("abc==") which ends up as a parameter nobody reads.
    ++i;
    skipSpace();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value.push_back(s[i]);
        ++i;
      }
      if (i < s.size()) ++i;  // the closing quote
    } else {
      size_t vstart = i;
      while (i < s.size() && s[i] != ',' && !IsBlank(s[i])) ++i;
      value = s.substr(vstart, i - vstart);
    }
    if (out.empty()) continue;  // parameters before any scheme
    std::string name;
    for (char c : token) name.push_back(Lower(c));
    out.back().params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// True when the comma-separated qop list names "auth".
bool OffersAuth(std::string_view qop) {
  while (true) {
    size_t comma = qop.find(',');
    if (EqualFold(TrimSpace(qop.substr(0, comma)), "auth")) return true;
    if (comma == std::string_view::npos) return false;
    qop.remove_prefix(comma + 1);
  }
}

// The challenge's Digest parameters when we can answer it: a nonce, MD5 (or no algorithm named)
// and, when a qop list is given, "auth" in it.
std::optional<AuthDigest::Challenge> UsableDigest(const Challenge& c) {
  const std::string* nonce = c.Param("nonce");
  if (nonce == nullptr || nonce->empty()) return std::nullopt;
  if (const std::string* alg = c.Param("algorithm"); alg != nullptr && !EqualFold(*alg, "MD5")) {
    return std::nullopt;
  }
  AuthDigest::Challenge d;
  d.nonce = *nonce;
  if (const std::string* qop = c.Param("qop")) {
    if (!OffersAuth(*qop)) return std::nullopt;
    d.qopAuth = true;
  }
  if (const std::string* realm = c.Param("realm")) d.realm = *realm;
  if (const std::string* opaque = c.Param("opaque")) d.opaque = *opaque;
  return d;
}

// The text of a quoted-string (without its quotes).
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

AuthBasic::AuthBasic(std::string_view login, std::string_view password)
    : header_("Basic " + crypto::Base64Encode(fmt::format("{}:{}", login, password))) {}

std::string AuthBasic::Header(std::string_view, std::string_view) {
  return header_;
}

AuthDigest::AuthDigest(std::string_view login, std::string_view password, Challenge challenge,
                       CnonceSource cnonce)
    : login_(login),
      password_(password),
      nonce_(std::move(challenge.nonce)),
      opaque_(std::move(challenge.opaque)),
      realm_(std::move(challenge.realm)),
      qopAuth_(challenge.qopAuth),
      cnonce_(cnonce ? std::move(cnonce) : CnonceSource([] { return crypto::RandomHex(8); })) {}

std::string AuthDigest::Header(std::string_view method, std::string_view uri) {
  if (nonce_.empty()) return {};
  std::string ha1 = crypto::Md5Hex(fmt::format("{}:{}:{}", login_, realm_, password_));
  std::string ha2 = crypto::Md5Hex(fmt::format("{}:{}", method, uri));
  std::string nc, cnonce, response;
  if (qopAuth_) {
    nc = fmt::format("{:08x}", ++nc_);
    cnonce = cnonce_();
    response = crypto::Md5Hex(fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce_, nc, cnonce, ha2));
  } else {
    response = crypto::Md5Hex(fmt::format("{}:{}:{}", ha1, nonce_, ha2));
  }
  std::string out = fmt::format(R"(Digest username="{}", uri="{}", realm="{}", nonce="{}", response="{}")",
                                Quote(login_), Quote(uri), Quote(realm_), Quote(nonce_), response);
  if (!opaque_.empty()) out += fmt::format(R"(, opaque="{}")", Quote(opaque_));
  if (qopAuth_) out += fmt::format(R"(, qop=auth, nc={}, cnonce="{}")", nc, Quote(cnonce));
  return out;
}

std::unique_ptr<Auth> NewAuthBasic(std::string_view login, std::string_view password) {
  return std::make_unique<AuthBasic>(login, password);
}

std::unique_ptr<Auth> NewAuthDigest(std::string_view login, std::string_view password,
                                    AuthDigest::Challenge challenge, CnonceSource cnonce) {
  return std::make_unique<AuthDigest>(login, password, std::move(challenge), std::move(cnonce));
}

std::unique_ptr<Auth> NewAuth(const boost::urls::url_view& url, std::string_view challenge) {
  return NewAuth(url, challenge, nullptr);
}

std::unique_ptr<Auth> NewAuth(const boost::urls::url_view& url, std::string_view challenge,
                              CnonceSource cnonce) {
  if (!url.has_password()) return nullptr;
  std::string login = url.user();
  std::string password = url.password();
  std::vector<Challenge> challenges = ParseChallenges(challenge);
  for (const Challenge& c : challenges) {
    if (!EqualFold(c.scheme, "digest")) continue;
    if (std::optional<AuthDigest::Challenge> d = UsableDigest(c)) {
      return NewAuthDigest(login, password, std::move(*d), std::move(cnonce));
    }
  }
  for (const Challenge& c : challenges) {
    if (EqualFold(c.scheme, "basic")) return NewAuthBasic(login, password);
  }
  return nullptr;
}

}  // namespace vexa::rtsp
