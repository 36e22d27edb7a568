/*
 * Tests the JSON layer by giving two record types hand-written to_json/from_json hooks and running
 * them through EncodeIndent, EncodeCompact, Decode and Parse. The hooks write fields with Put or
 * PutOmitEmpty in declaration order, and read them back with Get after RequireObject. The expected
 * texts therefore fix both the key order and which zero values are dropped. Failures are checked
 * by exact message. Syntax errors and nesting beyond kMaxDepth carry a line and a zero-based byte
 * column, and value errors name the field and its type. Nested builds the deep inputs used by the
 * depth tests.
 */
#include "base/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa::json::testrec {

// Small record that Outer holds in four ways: by value in a map, in an optional, and behind
// shared_ptr and unique_ptr.
struct Inner {
  std::string name;
  int port = 0;
};

void to_json(Value& j, const Inner& r) {
  j = Value::object();
  Put(j, "name", r.name);
  // Through PutOmitEmpty a zero port is left out, which is why the "zeta" entry in the first test
  // shows only its name.
  PutOmitEmpty(j, "port", r.port);
}

// Keys missing from the object leave the fields as they were; the merge test below depends on
// this.
void from_json(const Value& j, Inner& r) {
  RequireObject(j);
  Get(j, "name", r.name);
  Get(j, "port", r.port);
}

struct Outer {
  std::string title;
  bool enable = false;
  std::uint8_t small = 0;
  std::int64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, Inner> items;
  std::optional<Inner> extra;
  std::shared_ptr<Inner> shared;
  std::string note;
};

// Keys come out in the order of these calls, not sorted: the expected texts list title, ratio,
// items and shared in that order.
void to_json(Value& j, const Outer& r) {
  j = Value::object();
  Put(j, "title", r.title);
  PutOmitEmpty(j, "enable", r.enable);
  PutOmitEmpty(j, "small", r.small);
  PutOmitEmpty(j, "big", r.big);
  PutOmitEmpty(j, "ratio", r.ratio);
  PutOmitEmpty(j, "tags", r.tags);
  // Put keeps items and shared even when they are empty or null, so a default Outer still encodes
  // "items": {} and "shared": null.
  Put(j, "items", r.items);
  PutOmitEmpty(j, "extra", r.extra);
  Put(j, "shared", r.shared);
  PutOmitEmpty(j, "note", r.note);
}

// A value of the wrong JSON type for any of these fields yields a value error that names the key
// and the C++ type.
void from_json(const Value& j, Outer& r) {
  RequireObject(j);
  Get(j, "title", r.title);
  Get(j, "enable", r.enable);
  Get(j, "small", r.small);
  Get(j, "big", r.big);
  Get(j, "ratio", r.ratio);
  Get(j, "tags", r.tags);
  Get(j, "items", r.items);
  Get(j, "extra", r.extra);
  Get(j, "shared", r.shared);
  Get(j, "note", r.note);
}

}  // namespace vexa::json::testrec

namespace vexa::json {
namespace {

using testrec::Inner;
using testrec::Outer;

TEST(JsonEncode, IndentOrderEscapesAndOmitEmpty) {
  Outer o;
  o.title = "a<b>&c\u2028";
  o.items["zeta"] = Inner{"z", 0};
  o.items["Alpha"] = Inner{"a", 8100};
  o.items["beta"] = Inner{"b", 1};
  o.ratio = 3.0;
  // The indented form uses four spaces per level and ends with a newline; the compact form below
  // has no spaces and no trailing newline.
  EXPECT_EQ(EncodeIndent(o),
            "{\n"
            "    \"title\": \"a\\u003cb\\u003e\\u0026c\\u2028\",\n"
            "    \"ratio\": 3,\n"
            "    \"items\": {\n"
            "        \"Alpha\": {\n"
            "            \"name\": \"a\",\n"
            "            \"port\": 8100\n"
            "        },\n"
            "        \"beta\": {\n"
            "            \"name\": \"b\",\n"
            "            \"port\": 1\n"
            "        },\n"
            "        \"zeta\": {\n"
            "            \"name\": \"z\"\n"
            "        }\n"
            "    },\n"
            "    \"shared\": null\n"
            "}\n");
  EXPECT_EQ(EncodeCompact(o),
            "{\"title\":\"a\\u003cb\\u003e\\u0026c\\u2028\",\"ratio\":3,\"items\":{\"Alpha\":{\"name\":\"a\","
            "\"port\":"
            "8100},\"beta\":{\"name\":\"b\",\"port\":1},\"zeta\":{\"name\":\"z\"}},\"shared\":null}");
}

// Every omit-empty field that is set to a non-zero value must appear, and a default Outer must
// drop those same fields yet keep items and shared.
TEST(JsonEncode, OmitEmptyTable) {
  Outer o;
  o.enable = true;
  o.small = 7;
  o.big = -5;
  o.ratio = 1.5;
  o.tags = {"x"};
  // An engaged optional holding a default Inner still counts as present and encodes as an object.
  o.extra = Inner{};
  o.shared = std::make_shared<Inner>();
  o.note = "n";
  Value j = Value::parse(EncodeCompact(o));
  for (const char* key :
       {"title", "enable", "small", "big", "ratio", "tags", "items", "extra", "shared", "note"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["big"], -5);
  EXPECT_EQ(j["ratio"], 1.5);
  EXPECT_TRUE(j["extra"].is_object());
  Value empty = Value::parse(EncodeCompact(Outer{}));
  for (const char* key : {"enable", "small", "big", "ratio", "tags", "extra", "note"})
    EXPECT_FALSE(empty.contains(key)) << key;
  EXPECT_TRUE(empty["items"].is_object());
  EXPECT_TRUE(empty["shared"].is_null());
}

// The byte 0xff is not valid UTF-8 and must come out as EF BF BD, the UTF-8 form of U+FFFD; empty
// containers stay on one line.
TEST(JsonEncode, EmptyContainersAndInvalidUtf8) {
  Value v = Value::object();
  v["a"] = Value::array();
  v["o"] = Value::object();
  v["s"] = std::string("ok\xff");
  EXPECT_EQ(EncodeIndent(v), "{\n    \"a\": [],\n    \"o\": {},\n    \"s\": \"ok\xEF\xBF\xBD\"\n}\n");
}

TEST(JsonDecode, RoundTripKeepsBytes) {
  const std::string text =
      "{\n"
      "    \"title\": \"t \\u003chd\\u003e\",\n"
      "    \"enable\": true,\n"
      "    \"small\": 255,\n"
      "    \"big\": -9000000000,\n"
      "    \"ratio\": 0.25,\n"
      "    \"tags\": [\n"
      "        \"a\",\n"
      "        \"b\"\n"
      "    ],\n"
      "    \"items\": {\n"
      "        \"k\": {\n"
      "            \"name\": \"v\",\n"
      "            \"port\": 2\n"
      "        }\n"
      "    },\n"
      "    \"extra\": {\n"
      "        \"name\": \"\"\n"
      "    },\n"
      "    \"shared\": {\n"
      "        \"name\": \"s\"\n"
      "    },\n"
      "    \"note\": \"x\"\n"
      "}\n";
  Outer o;
  ASSERT_TRUE(Decode(text, o).ok());
  EXPECT_EQ(o.title, "t <hd>");
  EXPECT_EQ(o.small, 255);
  EXPECT_EQ(o.big, -9000000000LL);
  ASSERT_TRUE(o.shared);
  EXPECT_EQ(o.shared->name, "s");
  EXPECT_EQ(EncodeIndent(o), text);
}

// Numbers whose magnitude exceeds the range of double must make Parse fail with "number overflow",
// whether at top level or inside an object or array.
TEST(JsonDecode, NumberBeyondDoubleIsAnErrorNotACrash) {
  for (const char* text : {"8E666", "{\"a\": -1e400}", "[1, 2e999]"}) {
    auto v = Parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_NE(v.error().Text().find("number overflow"), std::string::npos) << v.error().Text();
  }
}

// Decode merges into the existing object. Unknown keys are skipped, null and absent keys leave
// fields untouched, and new map entries sit beside the old ones, hence a size of 2.
TEST(JsonDecode, UnknownAbsentAndNullKeysLeaveTargetAlone) {
  Outer o;
  o.title = "keep";
  o.note = "keep too";
  o.items["old"] = Inner{"o", 1};
  ASSERT_TRUE(Decode(R"({"unknown": [1, {"x": 2}], "note": null, "items": {"new": {"name": "n"}}})", o).ok());
  EXPECT_EQ(o.title, "keep");
  EXPECT_EQ(o.note, "keep too");
  EXPECT_EQ(o.items.size(), 2u);
  EXPECT_EQ(o.items["new"].name, "n");
}

// Columns are zero-based byte offsets within the line: in {"title":x} the x sits at offset 9. A
// NUL byte is reported as an invalid character at its own offset, 13 and 11 in the last two cases.
TEST(JsonDecode, SyntaxErrorsArePositioned) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  const Case cases[] = {
      // the offending byte is the 10th of the first line: offset 10, column 9
      {R"({"title":x})", "syntax error at line 1, column 9: "},
      {"{\n    \"title\": \"a\",\n    oops\n}", "syntax error at line 3, column 4: "},
      {"{\n  \"a\": 1,\n}", "syntax error at line 3, column 0: "},
      {"[1, 2", "syntax error at line 1, column 4: "},
      // a NUL byte ends the input for the parser: what follows it must not be ignored
      {std::string("{\"title\":\"a\"}\0[[[[", 18), "syntax error at line 1, column 13: invalid character"},
      {std::string("{\"title\":\"a\0b\"}", 15), "syntax error at line 1, column 11: invalid character"},
  };
  for (const auto& c : cases) {
    Outer o;
    Status s = Decode(c.text, o);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text().substr(0, c.prefix.size()), c.prefix) << s.error().Text();
    EXPECT_GT(s.error().Text().size(), c.prefix.size()) << "cause missing";
  }
}

// The column is that of a scalar's last byte but of a container's opening bracket. In {"small":
// 256 } the 6 is at offset 12, while the items case points at the [ of "b" at 36, not at its ] at
// 37.
TEST(JsonDecode, ValueErrorsArePositionedAtTheValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"title": 5})",
       "value error at line 1, column 10: cannot unmarshal number into field title of type string"},
      {"{\n    \"enable\": \"yes\"\n}",
       "value error at line 2, column 18: cannot unmarshal string into field enable of type bool"},
      {"{\"small\": 256 }",
       "value error at line 1, column 12: cannot unmarshal number 256 into field small of type uint8"},
      {"{\"small\": -1}",
       "value error at line 1, column 11: cannot unmarshal number -1 into field small of type uint8"},
      {"{\"big\": 1.5}",
       "value error at line 1, column 10: cannot unmarshal number into field big of type int64"},
      // an element of a list and a record inside a map
      {"{\"tags\": [\"a\",\n 7]}",
       "value error at line 2, column 1: cannot unmarshal number into field tags of type string"},
      {"{\"items\": {\"a\": {\"name\": \"x\"}, \"b\": []}}",
       "value error at line 1, column 36: cannot unmarshal array into value of type object"},
      {"{\"items\": {\"b\": {\"port\": true}}}",
       "value error at line 1, column 28: cannot unmarshal bool into field port of type int32"},
      // a repeated key: the value that counts is the last one
      {"{\"title\": \"ok\", \"title\": false}",
       "value error at line 1, column 29: cannot unmarshal bool into field title of type string"},
      {"[1]", "value error at line 1, column 0: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Outer o;
    Status s = Decode(c.text, o);
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().Text(), c.want) << c.text;
  }
}

// INT64_MIN must decode exactly, while one past INT64_MAX, and 2^32 into an int, must both fail;
// an integer literal must also fill a double.
TEST(JsonDecode, IntegerRanges) {
  std::int64_t v64 = 0;
  ASSERT_TRUE(Decode("-9223372036854775808", v64).ok());
  EXPECT_EQ(v64, INT64_MIN);
  EXPECT_FALSE(Decode("9223372036854775808", v64).ok());
  std::uint64_t u64 = 0;
  ASSERT_TRUE(Decode("18446744073709551615", u64).ok());
  EXPECT_EQ(u64, UINT64_MAX);
  int i = 0;
  EXPECT_FALSE(Decode("4294967296", i).ok());
  double d = 0;
  ASSERT_TRUE(Decode("7", d).ok());
  EXPECT_EQ(d, 7.0);
}

// A JSON null leaves the optional empty, while an object allocates the pointee for both shared_ptr
// and unique_ptr targets.
TEST(JsonDecode, PointersAndOptionalsAllocateOnlyWhenPresent) {
  Outer o;
  ASSERT_TRUE(Decode(R"({"shared": {"name": "p"}, "extra": null})", o).ok());
  ASSERT_TRUE(o.shared);
  EXPECT_EQ(o.shared->name, "p");
  EXPECT_FALSE(o.extra.has_value());
  std::unique_ptr<Inner> u;
  ASSERT_TRUE(Decode(R"({"name": "u"})", u).ok());
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "u");
}

// Appends open depth times, then inner, then close depth times; for example Nested(2, "[", "1",
// "]") gives "[[1]]". The reserve matches the final length exactly.
std::string Nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s.append(open);
  s.append(inner);
  for (size_t i = 0; i < depth; ++i) s.append(close);
  return s;
}

// Each case reaches exactly the cap and must parse, compare equal to a copy and re-encode
// compactly to the same bytes, so every input is written in compact form. The objects case uses
// kMaxDepth - 1 wrappers because the inner {} is itself a level. The siblings case checks that
// depth is given back when an array closes.
TEST(JsonDepth, NestingUpToTheCapIsReadAndWrittenBack) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays", Nested(kMaxDepth, "[", "1", "]")},
      {"objects", Nested(kMaxDepth - 1, "{\"a\":", "{}", "}")},
      {"mixed", Nested(kMaxDepth / 2, "{\"a\":[", "null", "]}")},
      {"brackets inside strings do not nest",
       "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]"},
      {"siblings at the cap",
       "[" + Nested(kMaxDepth - 1, "[", "", "]") + "," + Nested(kMaxDepth - 1, "[", "", "]") + "]"},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().Text();
    Value copy = *v;
    EXPECT_EQ(copy, *v) << c.name;
    EXPECT_EQ(EncodeCompact(*v), c.text) << c.name;
  }
}

// Overflowing the depth is a syntax error at the byte that opens the first level past the cap, and
// Parse and Decode must report the same text.
TEST(JsonDepth, OneLevelTooDeepIsAPositionedSyntaxError) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string too_deep = ": nesting deeper than 64 levels";
  const Case cases[] = {
      // the 65th "[" is the 65th byte: offset 65, column 64
      {"arrays", Nested(kMaxDepth + 1, "[", "1", "]"), "syntax error at line 1, column 64" + too_deep},
      {"objects", Nested(kMaxDepth, "{\"a\":", "{}", "}"), "syntax error at line 1, column 320" + too_deep},
      {"after a string full of brackets, on line 2",
       "{\"s\": \"[[[{{{\\\"[[\",\n\"k\":" + Nested(kMaxDepth, "[", "", "]") + "}",
       "syntax error at line 2, column 67" + too_deep},
      // the body that took the service down: {"a": then 300,000 "[", then the matching "]"
      {"the login crash", "{\"a\":" + Nested(300000, "[", "", "]") + ",\"id\":1}",
       "syntax error at line 1, column 68" + too_deep},
      // ... and with a wrongly typed field after it, which sends the decoder looking for the
      // field's position
      {"the login crash, typed", "{\"a\":" + Nested(300000, "[", "", "]") + ",\"title\":1}",
       "syntax error at line 1, column 68" + too_deep},
      {"unclosed", std::string(300000, '['), "syntax error at line 1, column 64" + too_deep},
  };
  for (const auto& c : cases) {
    Result<Value> v = Parse(c.text);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().Text(), c.want) << c.name;
    Outer o;
    Status s = Decode(c.text, o);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().Text(), c.want) << c.name;
  }
}

// An ordinary syntax error earlier in the text, the x at column 1, must win over the nesting
// overflow that follows it.
TEST(JsonDepth, SyntaxErrorBeforeTheDeepPartIsReportedFirst) {
  std::string text = "[x" + Nested(300000, "[", "", "]") + "]";
  Result<Value> v = Parse(text);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Text().find("nesting"), std::string::npos) << v.error().Text();
  EXPECT_EQ(v.error().Text().rfind("syntax error at line 1, column 1: ", 0), 0u) << v.error().Text();
}

TEST(JsonDepth, ValueErrorsAreFoundBehindDeepSiblings) {
  // The wrongly typed field comes after a sibling nested to the cap: the position search walks
  // the sibling first.
  std::string text = "{\"x\":" + Nested(kMaxDepth - 1, "[", "", "]") + ",\n\"title\": 5}";
  Outer o;
  Status s = Decode(text, o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(),
            "value error at line 2, column 9: cannot unmarshal number into field title of type string");

  // A value error on the deepest value of all.
  std::string deep = Nested(kMaxDepth - 1, "{\"a\":", "{\"title\": true}", "}");
  Result<Value> root = Parse(deep);
  ASSERT_TRUE(root.ok()) << root.error().Text();
  const Value* node = &*root;
  for (size_t i = 0; i + 1 < kMaxDepth; ++i) node = &(*node)["a"];
  // PositionValueError maps a ValueError that points at a node of the parsed tree back to a line
  // and column in the source text.
  Error e = PositionValueError(deep, *root, ValueError(&(*node)["title"], "wrong"));
  // The expected column is 5 bytes for each of the kMaxDepth - 1 wrappers, plus 13, the offset of
  // the final e of true within {"title": true}.
  EXPECT_EQ(e.Text(), fmt::format("value error at line 1, column {}: wrong", 5 * (kMaxDepth - 1) + 13));
}

}  // namespace
}  // namespace vexa::json
