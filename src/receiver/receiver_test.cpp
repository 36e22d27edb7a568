/*
 * Checks the receiver's JSON mapping through json::Decode and json::EncodeIndent: round trips, key
 * order and zero values on output, decoding into fields, and the text and position of type errors.
 */
#include "receiver/receiver.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::receiver {
namespace {

TEST(ReceiverJson, RoundTripsAndWritesEveryKeyInOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string full =
      "{\n"
      "    \"enable\": true,\n"
      "    \"name\": \"News \\u0026 Sport\",\n"
      "    \"source\": \"udp://eth0@239.1.1.1:1234\",\n"
      "    \"ReceiverID\": \"r1\"\n"
      "}\n";
  const std::string zero =
      "{\n"
      "    \"enable\": false,\n"
      "    \"name\": \"\",\n"
      "    \"source\": \"\",\n"
      "    \"ReceiverID\": \"\"\n"
      "}\n";
  // Each input decodes into a fresh Receiver and must re-encode to out; the reordered case shows
  // input order does not matter, and the last shows keys match case-sensitively, since receiverid
  // and Name are not taken.
  const Case cases[] = {
      {"full", full, full},
      {"zero values are still written", "{}", zero},
      {"keys come back in record order",
       R"({"ReceiverID":"r1","source":"udp://eth0@239.1.1.1:1234","name":"News & Sport","enable":true})",
       full},
      {"unknown keys are dropped", R"({"enable":false,"receiverid":"x","Name":"y"})", zero},
  };
  for (const auto& c : cases) {
    Receiver r;
    ASSERT_TRUE(json::Decode(c.in, r).ok()) << c.name;
    EXPECT_EQ(json::EncodeIndent(r), c.out) << c.name;
  }
}

TEST(ReceiverJson, DecodesIntoFields) {
  Receiver r;
  ASSERT_TRUE(json::Decode(R"({"enable":true,"name":"n","source":"dummy://","ReceiverID":"id7"})", r).ok());
  EXPECT_TRUE(r.enable);
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.source, "dummy://");
  EXPECT_EQ(r.ReceiverID, "id7");
}

TEST(ReceiverJson, WrongTypesArePositionedValueErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  // Errors give line and column; the array case shows a non-object root is refused at column 0
  // before any field is read.
  const Case cases[] = {
      {"{\n    \"enable\": \"yes\"\n}",
       "value error at line 2, column 18: cannot unmarshal string into field enable of type bool"},
      {R"({"name": 5})",
       "value error at line 1, column 9: cannot unmarshal number into field name of type string"},
      {R"(["enable"])", "value error at line 1, column 0: cannot unmarshal array into value of type object"},
  };
  for (const auto& c : cases) {
    Receiver r;
    Status s = json::Decode(c.in, r);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace vexa::receiver
