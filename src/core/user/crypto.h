#pragma once
// The accounts use the shared digests and codings under their own namespace's names.

#include "crypto/crypto.h"

namespace vexa::core::user {

using crypto::Base64Decode;
using crypto::Base64Encode;
using crypto::ConstantTimeEqual;
using crypto::Sha1Hex;
using crypto::Sha256Hex;

}  // namespace vexa::core::user
