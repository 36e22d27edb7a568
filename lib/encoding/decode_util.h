#pragma once
// Small helpers shared by the video header decoders: early return on a failed read.

#include "bitstream/bitstream.h"
#include "error/error.h"

// Declares `var` with the value of a Result expression, or returns its error.
#define VEXA_TRY(var, expr)                  \
  auto var##_r = (expr);                     \
  if (!var##_r.ok()) return var##_r.error(); \
  auto var = *var##_r

// Returns the error of a Status or Result expression, if any.
#define VEXA_CHECK(expr)                                  \
  do {                                                    \
    if (auto st_ = (expr); !st_.ok()) return st_.error(); \
  } while (0)

namespace vexa::encoding {

// Skips n Exp-Golomb codes (ue(v) and se(v) have the same length).
inline Status SkipGolomb(bitstream::Bitstream& bs, int n = 1) {
  for (int i = 0; i < n; ++i) {
    auto r = bs.GetUE();
    if (!r) return r.error();
  }
  return Ok();
}

}  // namespace vexa::encoding
