#pragma once
// The text a Prometheus server scrapes: metric families, each with one HELP and one TYPE line
// and its samples grouped under them, in the order the families were first written. Label values
// are escaped (backslash, double quote, newline) and so is the help text (backslash, newline).
//
// Threads: one writer per scrape; not shared.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexa::core::metrics {

// Label pairs in the order they are written; names are the caller's constants, values any text.
using Labels = std::vector<std::pair<std::string_view, std::string>>;

class Exposition {
 public:
  enum class Type { kCounter, kGauge, kHistogram };

  // One sample of a counter or a gauge. A name first written with another type keeps its first
  // type and the sample is dropped, so the text always parses.
  void Counter(std::string_view name, std::string_view help, const Labels& labels, double value);
  void Gauge(std::string_view name, std::string_view help, const Labels& labels, double value);
  // One histogram: `counts` holds the observations per bucket, not cumulative, one per bound of
  // `bounds` (ascending upper bounds) and a last one for the observations above them all.
  // Written as cumulative "_bucket" samples with "le", then "_sum" and "_count".
  void Histogram(std::string_view name, std::string_view help, const Labels& labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  // The whole text, every line ending with a newline.
  std::string Text() const;

 private:
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::string samples;
  };
  Family* family(std::string_view name, std::string_view help, Type type);

  std::vector<Family> families_;
};

// A label value or help text as the text format writes it.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);
// A sample value: integers without a fraction, "+Inf", "-Inf" and "NaN" by name, other numbers
// in their shortest exact form.
std::string FormatValue(double value);

}  // namespace vexa::core::metrics
