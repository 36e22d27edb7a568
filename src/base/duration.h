#pragma once
// The compact duration text used in log lines: "1h2m3.5s", "2m0s", "12.000011s", "150ms",
// "1.5µs", "40ns", "0s".

#include <chrono>
#include <string>

namespace vexa::base {

std::string DurationString(std::chrono::nanoseconds d);

}  // namespace vexa::base
