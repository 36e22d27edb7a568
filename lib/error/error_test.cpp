/*
 * Checks that Wrap prefixes the text while Is still sees the leaf's kNotFound, and that Result and
 * Status hold either a value or an error.
 */
#include "error/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vexa {
namespace {

TEST(Error, WrapKeepsCauseAndText) {
  Error leaf = Error::Errno("open /nope", ENOENT);
  EXPECT_EQ(leaf.Text(), "open /nope: no such file or directory");
  Error wrapped = Error::Wrap("config", leaf);
  EXPECT_EQ(wrapped.Text(), "config: open /nope: no such file or directory");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(wrapped.Is(ErrorKind::kEof));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), leaf.Text());
}

TEST(Result, HoldsValueOrError) {
  // Result's implicit constructors let a plain value or an Error be assigned directly.
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Error("boom", ErrorKind::kEof);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kEof));
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_EQ(f.error().Text(), "x");
}

}  // namespace
}  // namespace vexa
