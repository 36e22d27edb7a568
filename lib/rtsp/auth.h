#pragma once
// Credentials for RTSP requests: the Authorization header value that answers a server's
// WWW-Authenticate challenge, in the Basic or the Digest scheme (MD5, with or without
// qop="auth").
// Threads: an Auth belongs to one client and is called by one exchange at a time.

#include <boost/url/url_view.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::rtsp {

// The Authorization header for one request.
class Auth {
 public:
  virtual ~Auth() = default;
  // The header value for a request of `method` to `uri` (the URI exactly as written in the
  // request line).
  virtual std::string Header(std::string_view method, std::string_view uri) = 0;
};

// "Basic <Base64 of login:password>", the same for every request.
class AuthBasic : public Auth {
 public:
  AuthBasic(std::string_view login, std::string_view password);
  std::string Header(std::string_view method, std::string_view uri) override;

 private:
  std::string header_;
};

// Makes the client nonce of a qop="auth" answer.
using CnonceSource = std::function<std::string()>;

// The Digest answer. Without qop the response is MD5(HA1:nonce:HA2); when the server offers
// qop="auth" it is MD5(HA1:nonce:nc:cnonce:auth:HA2), with nc counting the requests made with
// this nonce (00000001 for the first) and a fresh cnonce for each.
class AuthDigest : public Auth {
 public:
  struct Challenge {
    std::string realm;
    std::string nonce;
    std::string opaque;
    bool qopAuth = false;  // the server offered qop="auth"
  };
  // `cnonce` defaults to 8 random bytes in hex.
  AuthDigest(std::string_view login, std::string_view password, Challenge challenge,
             CnonceSource cnonce = nullptr);
  // Empty when the challenge had no nonce.
  std::string Header(std::string_view method, std::string_view uri) override;

 private:
  std::string login_;
  std::string password_;
  std::string nonce_;
  std::string opaque_;
  std::string realm_;
  bool qopAuth_;
  uint32_t nc_ = 0;  // requests answered with this nonce
  CnonceSource cnonce_;
};

// nullptr when the URL has no user+password (an empty password written with ":" counts) or the
// challenge offers neither Basic nor a usable Digest (MD5; qop absent or including "auth").
// The challenge is a WWW-Authenticate value and may list several challenges; Digest is
// preferred over Basic. User and password are taken percent-decoded.
std::unique_ptr<Auth> NewAuth(const boost::urls::url_view& url, std::string_view challenge);
// The same with the cnonce source of a Digest answer given (for tests).
std::unique_ptr<Auth> NewAuth(const boost::urls::url_view& url, std::string_view challenge,
                              CnonceSource cnonce);

std::unique_ptr<Auth> NewAuthBasic(std::string_view login, std::string_view password);
std::unique_ptr<Auth> NewAuthDigest(std::string_view login, std::string_view password,
                                    AuthDigest::Challenge challenge, CnonceSource cnonce = nullptr);

}  // namespace vexa::rtsp
