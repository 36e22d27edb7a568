/*
 * Tests the JSON form of a single server's settings and of the Manager that holds both servers.
 * Text is decoded with json::Decode and encoded again with json::EncodeIndent, and the result must
 * match an exact indented text: keys in the record's order, and every zero, false or empty setting
 * left out except "listen". A server missing from, or null in, the Manager must stay absent. A
 * value of the wrong type must fail with an error naming the field and the types involved.
 */
#include "core/server/server.h"

#include <gtest/gtest.h>

#include <string>

#include "core/server/manager.h"

namespace vexa::core::server {
namespace {

// Every setting has a non-default value and the keys are in encoder order, so the same text serves
// as both input and expected output; its four-space indent and final newline are exactly what
// EncodeIndent writes.
const std::string kFullServer =
    "{\n"
    "    \"listen\": \"127.0.0.1:8443\",\n"
    "    \"read_timeout\": 5,\n"
    "    \"write_timeout\": 6,\n"
    "    \"idle_timeout\": 7,\n"
    "    \"connlimit\": 100,\n"
    "    \"allow_origin\": [\n"
    "        \"https://a.example\",\n"
    "        \"https://b.example\"\n"
    "    ],\n"
    "    \"server_tokens\": \"off\",\n"
    "    \"serve\": \"api\",\n"
    "    \"crt_enable\": true,\n"
    "    \"crt_chain\": \"/etc/vexa/chain.pem\",\n"
    "    \"crt_key\": \"/etc/vexa/key.pem\",\n"
    "    \"external_name\": \"tv.example.com\"\n"
    "}\n";

TEST(ServerJson, RoundTripOmitsEmptySettingsAndKeepsKeyOrder) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each case decodes `in` into a fresh Server and expects EncodeIndent to give `out`; the
  // reversed-key case shows that output order comes from the encoder, not from the input.
  const Case cases[] = {
      {"every key", kFullServer, kFullServer},
      {"listen is written even when empty", "{}", "{\n    \"listen\": \"\"\n}\n"},
      {"zero, false and empty values are left out",
       R"({"listen":":8100","read_timeout":0,"write_timeout":0,"idle_timeout":0,"connlimit":0,)"
       R"("allow_origin":[],"server_tokens":"","serve":"","crt_enable":false,"crt_chain":"","crt_key":"",)"
       R"("external_name":""})",
       "{\n    \"listen\": \":8100\"\n}\n"},
      {"keys come back in record order",
       R"({"external_name":"tv.example.com","crt_key":"/etc/vexa/key.pem","crt_chain":"/etc/vexa/chain.pem",)"
       R"("crt_enable":true,"serve":"api","server_tokens":"off","allow_origin":["https://a.example",)"
       R"("https://b.example"],"connlimit":100,"idle_timeout":7,"write_timeout":6,"read_timeout":5,)"
       R"("listen":"127.0.0.1:8443"})",
       kFullServer},
      {"one setting besides listen", R"({"serve":"ott","listen":"127.0.0.1:0"})",
       "{\n    \"listen\": \"127.0.0.1:0\",\n    \"serve\": \"ott\"\n}\n"},
  };
  for (const auto& c : cases) {
    // A new Server per case, so a setting decoded in an earlier case cannot show up in a later
    // encoding.
    Server s;
    ASSERT_TRUE(json::Decode(c.in, s).ok()) << c.name;
    EXPECT_EQ(json::EncodeIndent(s), c.out) << c.name;
  }
}

TEST(ServerJson, DecodesIntoFields) {
  Server s;
  ASSERT_TRUE(json::Decode(kFullServer, s).ok());
  EXPECT_EQ(s.listen, "127.0.0.1:8443");
  EXPECT_EQ(s.read_timeout, 5);
  EXPECT_EQ(s.write_timeout, 6);
  EXPECT_EQ(s.idle_timeout, 7);
  EXPECT_EQ(s.connlimit, 100);
  EXPECT_EQ(s.allow_origin, (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(s.server_tokens, "off");
  EXPECT_EQ(s.serve, "api");
  EXPECT_TRUE(s.crt_enable);
  EXPECT_EQ(s.crt_chain, "/etc/vexa/chain.pem");
  EXPECT_EQ(s.crt_key, "/etc/vexa/key.pem");
  EXPECT_EQ(s.external_name, "tv.example.com");
}

TEST(ServerManagerJson, RoundTripsBothServers) {
  const std::string text =
      "{\n"
      "    \"api\": {\n"
      "        \"listen\": \":8100\",\n"
      "        \"serve\": \"api\"\n"
      "    },\n"
      "    \"ott\": {\n"
      "        \"listen\": \"127.0.0.1:0\",\n"
      "        \"connlimit\": 20,\n"
      "        \"serve\": \"ott\"\n"
      "    }\n"
      "}\n";
  Manager m;
  ASSERT_TRUE(json::Decode(text, m).ok());
  ASSERT_NE(m.Api(), nullptr);
  ASSERT_NE(m.Ott(), nullptr);
  EXPECT_EQ(m.Api()->listen, ":8100");
  EXPECT_EQ(m.Ott()->connlimit, 20);
  // Re-encoding the Manager gives back the same text: the "api" server before "ott", and each
  // without its empty settings.
  EXPECT_EQ(json::EncodeIndent(m), text);
}

TEST(ServerManagerJson, AMissingServerStaysAbsent) {
  // The application fills in a missing server with its defaults, so it must be able to tell.
  Manager m;
  // With no "ott" key, Ott() stays null instead of holding a default-constructed Server.
  ASSERT_TRUE(json::Decode(R"({"api": {"listen": ":9000"}})", m).ok());
  ASSERT_NE(m.Api(), nullptr);
  EXPECT_EQ(m.Api()->listen, ":9000");
  EXPECT_EQ(m.Ott(), nullptr);
  Manager empty;
  // An explicit null is treated like a missing key.
  ASSERT_TRUE(json::Decode(R"({"api": null})", empty).ok());
  EXPECT_EQ(empty.Api(), nullptr);
  EXPECT_EQ(empty.Ott(), nullptr);
}

TEST(ServerJson, WrongTypesArePositionedValueErrors) {
  struct Case {
    std::string in;
    std::string err;
  };
  // The allow_origin cases show the error naming the JSON type it found and the type it wanted,
  // both for the field itself and for an array element; a fractional number is refused for an
  // int64 field.
  const Case cases[] = {
      {"{\n  \"connlimit\": \"many\"\n}",
       "value error at line 2, column 20: cannot unmarshal string into field connlimit of type int64"},
      {R"({"allow_origin": "https://a.example"})",
       "value error at line 1, column 35: cannot unmarshal string into field allow_origin of type array"},
      {R"({"allow_origin": ["a", 1]})",
       "value error at line 1, column 23: cannot unmarshal number into field allow_origin of type string"},
      {R"({"crt_enable": 1})",
       "value error at line 1, column 15: cannot unmarshal number into field crt_enable of type bool"},
      {R"({"idle_timeout": 1.5})",
       "value error at line 1, column 19: cannot unmarshal number into field idle_timeout of type int64"},
  };
  for (const auto& c : cases) {
    Server s;
    Status st = json::Decode(c.in, s);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_EQ(st.error().Text(), c.err);
  }
  // An error inside a nested server comes out through the Manager with the inner field's name and
  // its position in the whole text.
  Manager m;
  Status st = json::Decode("{\"ott\": {\"listen\": 8100}}", m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "value error at line 1, column 22: cannot unmarshal number into field listen of type string");
}

}  // namespace
}  // namespace vexa::core::server
