/*
 * Writes the Prometheus text format. Each Counter, Gauge or Histogram call finds or creates a
 * family by name with a linear search of families_, then appends finished sample lines to that
 * family's samples string. Text then writes each family's HELP and TYPE lines followed by its
 * samples, in the order the families were created. A family's type and help come from its first
 * call. A later call under the same name with another type writes nothing.
 */
#include "core/metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace vexa::core::metrics {

namespace {

std::string_view TypeName(Exposition::Type type) {
  switch (type) {
    case Exposition::Type::kCounter: return "counter";
    case Exposition::Type::kGauge: return "gauge";
    case Exposition::Type::kHistogram: return "histogram";
  }
  // Reached only for a value outside the three enumerators.
  return "untyped";
}

// `name{a="x",b="y"} value\n`; `extra` is one more label written last (the bucket's "le").
void AppendSample(std::string& out, std::string_view name, const Labels& labels, double value,
                  std::pair<std::string_view, std::string_view> extra = {}) {
  out += name;
  // Braces are written only when there is at least one label. An extra label with an empty key
  // counts as none. So a histogram's bucket lines always have braces, while a label-less "_sum"
  // comes out as "vexa_h_sum 100".
  if (!labels.empty() || !extra.first.empty()) {
    out += '{';
    bool first = true;
    auto label = [&](std::string_view key, std::string_view text) {
      if (!first) out += ',';
      first = false;
      // Keys are written as given; only the value is escaped.
      fmt::format_to(std::back_inserter(out), "{}=\"{}\"", key, EscapeLabelValue(text));
    };
    for (const auto& [key, text] : labels) label(key, text);
    if (!extra.first.empty()) label(extra.first, extra.second);
    out += '}';
  }
  out += ' ';
  out += FormatValue(value);
  out += '\n';
}

}  // namespace

// Only backslash, double quote and newline change. Every other byte, UTF-8 included, is copied
// unchanged.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += ch;
    }
  }
  return out;
}

// Double quotes stay as they are in help text; only backslash and newline are escaped.
std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char ch : help) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers up to 2^53 are exact in a double: write them without an exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

Exposition::Family* Exposition::family(std::string_view name, std::string_view help, Type type) {
  for (Family& f : families_) {
    // Names are compared exactly. A match with another type returns null, so the caller drops the
    // sample. The help passed on later calls is ignored.
    if (f.name == name) return f.type == type ? &f : nullptr;
  }
  families_.push_back(Family{std::string(name), std::string(help), type, {}});
  return &families_.back();
}

void Exposition::Counter(std::string_view name, std::string_view help, const Labels& labels, double value) {
  if (Family* f = family(name, help, Type::kCounter)) AppendSample(f->samples, name, labels, value);
}

void Exposition::Gauge(std::string_view name, std::string_view help, const Labels& labels, double value) {
  if (Family* f = family(name, help, Type::kGauge)) AppendSample(f->samples, name, labels, value);
}

void Exposition::Histogram(std::string_view name, std::string_view help, const Labels& labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts, double sum) {
  Family* f = family(name, help, Type::kHistogram);
  if (!f) return;
  const std::string bucket = fmt::format("{}_bucket", name);
  uint64_t total = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // Missing counts count as zero. With bounds {0.5,1,2.5} and counts {1,0,3,2}, the running
    // totals are 1, 1 and 4.
    total += i < counts.size() ? counts[i] : 0;
    AppendSample(f->samples, bucket, labels, double(total), {"le", FormatValue(bounds[i])});
  }
  // Every count past the bounds folds into +Inf. In the example, 4+2 gives +Inf 6 and _count 6.
  for (size_t i = bounds.size(); i < counts.size(); ++i) total += counts[i];
  AppendSample(f->samples, bucket, labels, double(total), {"le", "+Inf"});
  // The sum is written as given and is not checked against the counts.
  AppendSample(f->samples, fmt::format("{}_sum", name), labels, sum);
  AppendSample(f->samples, fmt::format("{}_count", name), labels, double(total));
}

std::string Exposition::Text() const {
  std::string out;
  for (const Family& f : families_) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", f.name, EscapeHelp(f.help),
                   f.name, TypeName(f.type));
    out += f.samples;
  }
  return out;
}

}  // namespace vexa::core::metrics
