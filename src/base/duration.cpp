#include "base/duration.h"

#include <cstdint>

namespace vexa::base {
namespace {

// Writes v / 10^prec's fraction (".125", trailing zeros dropped, nothing when zero) in front of
// `end` and returns v / 10^prec.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, std::uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Negating in unsigned arithmetic also handles the most negative value.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFraction(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

}  // namespace vexa::base
