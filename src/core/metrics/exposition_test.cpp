// The text format writer: families, escaping, values and histograms against fixed text.

#include "core/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vexa::core::metrics {
namespace {

// The r2 sample lands under vexa_a_total even though vexa_b was written in between, so there is a
// single HELP and TYPE pair per name.
TEST(Exposition, SamplesAreGroupedUnderTheirFamilyInFirstWrittenOrder) {
  Exposition out;
  out.Counter("vexa_a_total", "First family.", {{"receiver", "r1"}}, 3);
  out.Gauge("vexa_b", "Second family.", {}, 1.5);
  out.Counter("vexa_a_total", "First family.", {{"receiver", "r2"}}, 0);
  // A name already written as a counter cannot turn into a gauge: the sample is dropped.
  out.Gauge("vexa_a_total", "Other.", {{"receiver", "r3"}}, 9);
  // The later help "Other." never appears, because the first help of a family is kept.
  EXPECT_EQ(out.Text(),
            "# HELP vexa_a_total First family.\n"
            "# TYPE vexa_a_total counter\n"
            "vexa_a_total{receiver=\"r1\"} 3\n"
            "vexa_a_total{receiver=\"r2\"} 0\n"
            "# HELP vexa_b Second family.\n"
            "# TYPE vexa_b gauge\n"
            "vexa_b 1.5\n");
  // With no samples there are no families, so not even header lines are written.
  EXPECT_EQ(Exposition().Text(), "");
}

TEST(Exposition, LabelValuesAndHelpAreEscaped) {
  Exposition out;
  // The help keeps its double quotes, while the label value escapes all three characters.
  out.Gauge("vexa_x", "Back\\slash and\nnew line; \"quotes\" stay.",
            {{"channel", "a\"b\\c\nd"}, {"group", "plain/ünïcode"}}, 1);
  // The non-ASCII group value passes through byte for byte.
  EXPECT_EQ(out.Text(),
            "# HELP vexa_x Back\\\\slash and\\nnew line; \"quotes\" stay.\n"
            "# TYPE vexa_x gauge\n"
            "vexa_x{channel=\"a\\\"b\\\\c\\nd\",group=\"plain/ünïcode\"} 1\n");
}

TEST(Exposition, ValueFormats) {
  struct Case {
    double value;
    const char* text;
  };
  // -0.0 prints "0" because it is whole. 1/3 gets the shortest round-trip digits. 1e300 lies past
  // 2^53 and takes exponent form.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {-7, "-7"},
      {1e15, "1000000000000000"},
      {9007199254740991.0, "9007199254740991"},  // the largest whole number a double holds exactly
      {0.25, "0.25"},
      {1.0 / 3, "0.3333333333333333"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  // The expected text is streamed so a failure names its case.
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.value), c.text) << c.text;
}

TEST(Exposition, HistogramBucketsAreCumulativeWithSumAndCount) {
  Exposition out;
  const std::vector<double> bounds = {0.5, 1, 2.5};
  const std::vector<uint64_t> counts = {1, 0, 3, 2};  // the last one is above 2.5
  // Running totals are 1, 1 and 4; +Inf and _count are 6.
  out.Histogram("vexa_d_seconds", "Durations.", {{"channel", "c"}}, bounds, counts, 14.25);
  // A second series joins the same family without a second HELP or TYPE. Its all-zero counts give
  // zero at every bucket.
  out.Histogram("vexa_d_seconds", "Durations.", {{"channel", "e"}}, bounds, std::vector<uint64_t>(4, 0), 0);
  EXPECT_EQ(out.Text(),
            "# HELP vexa_d_seconds Durations.\n"
            "# TYPE vexa_d_seconds histogram\n"
            "vexa_d_seconds_bucket{channel=\"c\",le=\"0.5\"} 1\n"
            "vexa_d_seconds_bucket{channel=\"c\",le=\"1\"} 1\n"
            "vexa_d_seconds_bucket{channel=\"c\",le=\"2.5\"} 4\n"
            "vexa_d_seconds_bucket{channel=\"c\",le=\"+Inf\"} 6\n"
            "vexa_d_seconds_sum{channel=\"c\"} 14.25\n"
            "vexa_d_seconds_count{channel=\"c\"} 6\n"
            "vexa_d_seconds_bucket{channel=\"e\",le=\"0.5\"} 0\n"
            "vexa_d_seconds_bucket{channel=\"e\",le=\"1\"} 0\n"
            "vexa_d_seconds_bucket{channel=\"e\",le=\"2.5\"} 0\n"
            "vexa_d_seconds_bucket{channel=\"e\",le=\"+Inf\"} 0\n"
            "vexa_d_seconds_sum{channel=\"e\"} 0\n"
            "vexa_d_seconds_count{channel=\"e\"} 0\n");
}

TEST(Exposition, HistogramWithoutLabels) {
  Exposition out;
  const std::vector<double> bounds = {10};
  const std::vector<uint64_t> counts = {2, 5};
  // Without labels, bucket lines carry only "le" and the sum and count lines have no braces. 2+5
  // gives 7.
  out.Histogram("vexa_h", "H.", {}, bounds, counts, 100);
  EXPECT_EQ(out.Text(),
            "# HELP vexa_h H.\n"
            "# TYPE vexa_h histogram\n"
            "vexa_h_bucket{le=\"10\"} 2\n"
            "vexa_h_bucket{le=\"+Inf\"} 7\n"
            "vexa_h_sum 100\n"
            "vexa_h_count 7\n");
}

}  // namespace
}  // namespace vexa::core::metrics
