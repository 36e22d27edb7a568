/*
 * Tests the JSON encoding and decoding of the OTT configuration records, the create-request bodies
 * and the receiver status reply, plus channel id splitting. Most record tests decode a text into a
 * fresh value, encode it again with indentation and compare the bytes, which pins down key order,
 * which zero values are left out and the exact layout. The Manager tests go through Decode, then
 * Snapshot and EncodeIndent, and check that absent optional parts stay absent. Error tests compare
 * the full message text, including the line and column where decoding failed.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/ott/channel.h"
#include "core/ott/manager.h"
#include "core/ott/requests.h"

namespace vexa::core::ott {
namespace {

// Reads a file from the test data directory under VEXA_SOURCE_DIR. If the file cannot be opened,
// nothing is copied into the stream and an empty string comes back, which callers check for.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VEXA_SOURCE_DIR) + "/src/core/ott/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One case: name labels failures, in is the text to decode, and out is the exact indented text
// expected back.
struct RoundTrip {
  const char* name;
  std::string in;
  std::string out;
};

// Each case gets its own freshly constructed T, so no field can carry over from an earlier case.
// The ASSERT returns from this helper, so the first decode failure skips the cases after it.
template <class T>
void ExpectRoundTrips(const RoundTrip* begin, const RoundTrip* end) {
  for (const RoundTrip* c = begin; c != end; ++c) {
    T record;
    Status s = json::Decode(c->in, record);
    ASSERT_TRUE(s.ok()) << c->name << ": " << s.error().Text();
    // The expected text uses four-space indentation and ends with a newline, so EncodeIndent must
    // produce both.
    EXPECT_EQ(json::EncodeIndent(record), c->out) << c->name;
  }
}

// Every key has a non-zero value and appears in the order the encoder writes, so the text serves
// as both input and expected output.
const std::string kFullChannel =
    "{\n"
    "    \"enable\": true,\n"
    "    \"name\": \"News\",\n"
    "    \"storage\": \"archive\",\n"
    "    \"duration\": 48,\n"
    "    \"authorizer\": \"office\",\n"
    "    \"address\": \"udp://239.1.1.1:1234\",\n"
    "    \"receiver\": \"r1\",\n"
    "    \"tvg_id\": 101,\n"
    "    \"tvg_logo\": \"http://logo/n.png\",\n"
    "    \"media_access\": \"media\",\n"
    "    \"vod_access\": \"vod\",\n"
    "    \"index\": \"playlist\"\n"
    "}\n";

TEST(ChannelJson, RoundTripsWithEmptyKeysLeftOut) {
  // The "{}" case shows that enable and name are written even when zero. The third case shows that
  // every other key is dropped at its zero value. The reversed input shows that output order
  // follows the record, not the input.
  const RoundTrip cases[] = {
      {"every key", kFullChannel, kFullChannel},
      {"enable and name are always written", "{}", "{\n    \"enable\": false,\n    \"name\": \"\"\n}\n"},
      {"zero values are left out",
       R"({"enable":false,"name":"x","storage":"","duration":0,"authorizer":"","address":"","receiver":"",)"
       R"("tvg_id":0,"tvg_logo":"","media_access":"","vod_access":"","index":""})",
       "{\n    \"enable\": false,\n    \"name\": \"x\"\n}\n"},
      {"keys come back in record order",
       R"({"index":"playlist","vod_access":"vod","media_access":"media","tvg_logo":"http://logo/n.png",)"
       R"("tvg_id":101,"receiver":"r1","address":"udp://239.1.1.1:1234","authorizer":"office","duration":48,)"
       R"("storage":"archive","name":"News","enable":true})",
       kFullChannel},
  };
  ExpectRoundTrips<Channel>(std::begin(cases), std::end(cases));
}

// SplitChannelId cuts at the last slash only, so "tv/news/hd" gives group "tv/news" and variant
// "hd". With no slash it returns no value. IsValidChannelId additionally requires both parts to be
// non-empty.
TEST(ChannelId, SplitsAtTheLastSlash) {
  struct Case {
    const char* id;
    bool split;
    const char* group;
    const char* variant;
    bool valid;
  };
  // "a//b" splits into "a/" and "b", and both parts are non-empty, so an inner doubled slash is
  // still valid.
  const Case cases[] = {
      {"news/hd", true, "news", "hd", true},
      {"tv/news/hd", true, "tv/news", "hd", true},
      {"plain", false, "", "", false},
      {"", false, "", "", false},
      {"/hd", true, "", "hd", false},
      {"news/", true, "news", "", false},
      {"/", true, "", "", false},
      {"a//b", true, "a/", "b", true},
  };
  for (const auto& c : cases) {
    auto parts = SplitChannelId(c.id);
    ASSERT_EQ(parts.has_value(), c.split) << c.id;
    if (parts) {
      EXPECT_EQ(parts->first, c.group) << c.id;
      EXPECT_EQ(parts->second, c.variant) << c.id;
    }
    // Validity is checked for every id, including those that did not split.
    EXPECT_EQ(IsValidChannelId(c.id), c.valid) << c.id;
  }
}

// variant_name is set but absent from the output, so it is never encoded. Only enable and name
// survive because the other fields are zero.
TEST(ChannelJson, VariantNameIsNotWritten) {
  Channel c;
  c.name = "n";
  c.variant_name = "hd";
  EXPECT_EQ(json::EncodeCompact(c), R"({"enable":false,"name":"n"})");
}

// A group nests its variants as a map keyed by variant name. Within a variant, enable and receiver
// are written even when false or empty (see "sd"), while old_name appears only when set.
const std::string kFullGroup =
    "{\n"
    "    \"id\": \"news\",\n"
    "    \"enable\": true,\n"
    "    \"name\": \"News\",\n"
    "    \"storage\": \"archive\",\n"
    "    \"duration\": 12,\n"
    "    \"authorizer\": \"office\",\n"
    "    \"media_access\": \"media\",\n"
    "    \"vod_access\": \"vod\",\n"
    "    \"tvg_id\": 7,\n"
    "    \"tvg_logo\": \"http://logo/n.png\",\n"
    "    \"variants\": {\n"
    "        \"hd\": {\n"
    "            \"enable\": true,\n"
    "            \"receiver\": \"r1\",\n"
    "            \"old_name\": \"high\"\n"
    "        },\n"
    "        \"sd\": {\n"
    "            \"enable\": false,\n"
    "            \"receiver\": \"\"\n"
    "        }\n"
    "    },\n"
    "    \"index\": \"playlist\",\n"
    "    \"diskFull\": 1\n"
    "}\n";

TEST(ChannelGroupJson, RoundTripsWithVariantsInKeyOrder) {
  // The third case feeds variants out of order, an empty old_name, a zero diskFull and tvg_id, and
  // the unknown key variants_extra. The output has hd before sd, drops those keys, still writes
  // sd's enable as false, and raises no error for the unknown key.
  const RoundTrip cases[] = {
      {"every key", kFullGroup, kFullGroup},
      {"id, enable and name are always written", "{}",
       "{\n    \"id\": \"\",\n    \"enable\": false,\n    \"name\": \"\"\n}\n"},
      {"variants sorted, old_name and empty keys left out",
       R"({"variants":{"sd":{"receiver":"r2","old_name":""},"hd":{"enable":true,"receiver":"r1"}},)"
       R"("diskFull":0,"variants_extra":1,"id":"g","tvg_id":0})",
       "{\n    \"id\": \"g\",\n    \"enable\": false,\n    \"name\": \"\",\n    \"variants\": {\n"
       "        \"hd\": {\n            \"enable\": true,\n            \"receiver\": \"r1\"\n        },\n"
       "        \"sd\": {\n            \"enable\": false,\n            \"receiver\": \"r2\"\n        }\n"
       "    }\n}\n"},
  };
  ExpectRoundTrips<ChannelGroup>(std::begin(cases), std::end(cases));
}

// Unlike Channel, HlsAccess writes all six keys, even at zero or empty values.
TEST(HlsAccessJson, WritesEveryKey) {
  const std::string full =
      "{\n"
      "    \"media_access\": \"m\",\n"
      "    \"vod_access\": \"v\",\n"
      "    \"index\": \"i\",\n"
      "    \"segment_duration\": 6,\n"
      "    \"segment_playlist_count\": 5,\n"
      "    \"pause_storage_duration\": 10\n"
      "}\n";
  const RoundTrip cases[] = {
      {"every key", full, full},
      {"zero values are still written", "{}",
       "{\n    \"media_access\": \"\",\n    \"vod_access\": \"\",\n    \"index\": \"\",\n"
       "    \"segment_duration\": 0,\n    \"segment_playlist_count\": 0,\n    \"pause_storage_duration\": "
       "0\n}\n"},
  };
  ExpectRoundTrips<HlsAccess>(std::begin(cases), std::end(cases));
}

// The fixture must decode and re-encode to identical bytes. The spot checks below then confirm
// that each value went into the right record and was not just echoed back.
TEST(OttManagerJson, FullObjectRoundTripsByteForByte) {
  const std::string text = ReadFixture("full_ott.json");
  ASSERT_FALSE(text.empty());
  Manager m;
  Status s = json::Decode(text, m);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(json::EncodeIndent(m), text);

  // Spot checks that the values landed in the right records.
  const Config c = m.Snapshot();
  EXPECT_TRUE(c.disable_hls);
  EXPECT_EQ(c.channel_path_counter, 467012);
  ASSERT_EQ(c.channels.size(), 3u);
  EXPECT_EQ(c.channels.at("news/hd").name, "News & Weather");
  EXPECT_EQ(c.channels.at("news/hd").tvg_id, 101);
  ASSERT_EQ(c.receivers.size(), 2u);
  // Receivers and storages are held by pointer. A storage without a local section keeps a null
  // local, as "memory" shows.
  ASSERT_NE(c.receivers.at("r-sd"), nullptr);
  EXPECT_EQ(c.receivers.at("r-sd")->source, "rtsp://cam.example.com/live#tcp&timeout=10");
  ASSERT_TRUE(c.hlsaccess.has_value());
  EXPECT_EQ(c.hlsaccess->pause_storage_duration, 30);
  ASSERT_EQ(c.authorizers.size(), 2u);
  EXPECT_EQ(c.authorizers.at("office").ip.size(), 3u);
  EXPECT_EQ(c.authorizers.at("office").default_action, authorizer::Action::deny);
  ASSERT_EQ(c.storages.size(), 2u);
  ASSERT_NE(c.storages.at("archive"), nullptr);
  EXPECT_EQ(c.storages.at("archive")->duration, 24);
  ASSERT_NE(c.storages.at("archive")->local, nullptr);
  EXPECT_EQ(c.storages.at("archive")->local->location, "/srv/archive");
  EXPECT_EQ(c.storages.at("memory")->local, nullptr);
  ASSERT_TRUE(c.storage_common_settings.has_value());
  EXPECT_EQ(c.storage_common_settings->disk_space_threshold_mb, 2048);
}

// Empty maps, false and zero top-level values are all omitted, so encoding gives "{}\n".
TEST(OttManagerJson, AbsentPartsStayAbsentAndAreNotWritten) {
  Manager m;
  ASSERT_TRUE(json::Decode(R"({"channels":{},"receivers":{},"authorizers":{},"storages":{},)"
                           R"("disable_hls":false,"channel_path_counter":0})",
                           m)
                  .ok());
  // The application fills in these two when the file has none, so it must be able to tell.
  EXPECT_FALSE(m.Snapshot().hlsaccess.has_value());
  EXPECT_FALSE(m.Snapshot().storage_common_settings.has_value());
  EXPECT_EQ(json::EncodeIndent(m), "{}\n");

  // Present but all zero: still written, the presence is what counts.
  Manager z;
  ASSERT_TRUE(json::Decode(R"({"hlsaccess":{},"storage_common_settings":{}})", z).ok());
  // Both parts are written in full, with every HlsAccess key at zero and disk_space_threshold_mb
  // at 0.
  EXPECT_EQ(json::EncodeCompact(z),
            R"({"hlsaccess":{"media_access":"","vod_access":"","index":"","segment_duration":0,)"
            R"("segment_playlist_count":0,"pause_storage_duration":0},)"
            R"("storage_common_settings":{"disk_space_threshold_mb":0}})");
}

// A null map entry decodes into a default record held by a non-null pointer, so later code can
// dereference any entry.
TEST(OttManagerJson, NullEntriesBecomeEmptyRecords) {
  Manager m;
  ASSERT_TRUE(json::Decode(R"({"receivers":{"r1":null,"r2":{"name":"x"}},"storages":{"s":null}})", m).ok());
  const Config c = m.Snapshot();
  ASSERT_EQ(c.receivers.size(), 2u);
  ASSERT_NE(c.receivers.at("r1"), nullptr);
  EXPECT_EQ(c.receivers.at("r1")->name, "");
  EXPECT_EQ(c.receivers.at("r2")->name, "x");
  ASSERT_EQ(c.storages.size(), 1u);
  ASSERT_NE(c.storages.at("s"), nullptr);
  EXPECT_EQ(c.storages.at("s")->duration, 0);
}

// Errors in nested values carry the line and column of the failure. The message names the JSON
// kind that was found, the field, and the expected type, or gives the record's own validation
// text, as for the ip rule.
TEST(OttManagerJson, NestedValueErrorsArePositioned) {
  struct Case {
    std::string in;
    std::string err;
  };
  const Case cases[] = {
      {"{\n    \"channels\": {\n        \"a/b\": {\n            \"tvg_id\": \"7\"\n        }\n    }\n}",
       "value error at line 4, column 24: cannot unmarshal string into field tvg_id of type int64"},
      {R"({"receivers": {"r": {"enable": 1}}})",
       "value error at line 1, column 31: cannot unmarshal number into field enable of type bool"},
      {R"({"hlsaccess": {"segment_duration": "3"}})",
       "value error at line 1, column 37: cannot unmarshal string into field segment_duration of type int64"},
      {R"({"authorizers": {"x": {"ip": ["allow 10.0.0.0/40"]}}})",
       "value error at line 1, column 48: ip: invalid address"},
      {R"({"channels": []})",
       "value error at line 1, column 13: cannot unmarshal array into field channels of type map"},
      {R"({"disable_hls": "true"})",
       "value error at line 1, column 21: cannot unmarshal string into field disable_hls of type bool"},
  };
  for (const auto& c : cases) {
    Manager m;
    Status s = json::Decode(c.in, m);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.error().Text(), c.err);
  }
}

// The create request decodes from a flat body, taking id plus the channel keys in any order. On
// encode, id comes first, followed by the record keys in record order, with zero values left out.
TEST(CreateRequests, CarryTheIdBeforeTheRecordKeys) {
  ChannelCreateRequest ch;
  ASSERT_TRUE(json::Decode(R"({"receiver":"r1","id":"news/hd","name":"News","enable":true})", ch).ok());
  EXPECT_EQ(ch.id, "news/hd");
  ASSERT_TRUE(ch.channel.has_value());
  EXPECT_EQ(ch.channel->name, "News");
  EXPECT_EQ(json::EncodeCompact(ch), R"({"id":"news/hd","enable":true,"name":"News","receiver":"r1"})");

  ReceiverCreateRequest rc;
  ASSERT_TRUE(json::Decode(R"({"source":"dummy://","id":"r9","name":"Test"})", rc).ok());
  EXPECT_EQ(rc.id, "r9");
  ASSERT_NE(rc.receiver, nullptr);
  EXPECT_EQ(rc.receiver->source, "dummy://");
  // A receiver writes enable and ReceiverID even when false or empty.
  EXPECT_EQ(json::EncodeCompact(rc),
            R"({"id":"r9","enable":false,"name":"Test","source":"dummy://","ReceiverID":""})");
}

TEST(CreateRequests, WithoutRecordKeysTheRecordIsAbsent) {
  // The routes refuse such bodies, so the decoder must keep "no keys" apart from "empty keys".
  const char* bodies[] = {R"({"id":"news/hd"})", R"({"id":"x","other":1})", R"({"id":"x","name":null})",
                          "{}"};
  // Each body has no non-null record key, so neither request creates its record. A null name
  // counts as absent.
  for (const char* body : bodies) {
    ChannelCreateRequest ch;
    ASSERT_TRUE(json::Decode(body, ch).ok()) << body;
    EXPECT_FALSE(ch.channel.has_value()) << body;
    ReceiverCreateRequest rc;
    ASSERT_TRUE(json::Decode(body, rc).ok()) << body;
    EXPECT_EQ(rc.receiver, nullptr) << body;
  }
  // A single record key is enough, even when its value is false or empty.
  ChannelCreateRequest only_enable;
  ASSERT_TRUE(json::Decode(R"({"id":"a/b","enable":false})", only_enable).ok());
  EXPECT_TRUE(only_enable.channel.has_value());
  ReceiverCreateRequest only_name;
  ASSERT_TRUE(json::Decode(R"({"id":"r","name":""})", only_name).ok());
  EXPECT_NE(only_name.receiver, nullptr);
}

// The empty receivers map is left out entirely. Once it is filled, entries come out sorted by key
// ("a" before "b") no matter the insertion order, and each status writes both fields even when
// empty.
TEST(ReceiverStatusJson, MapIsOmittedWhenEmpty) {
  ReceiverStatusResponse r;
  EXPECT_EQ(json::EncodeCompact(r), "{}");
  r.receivers["b"] = {"", "2000"};
  r.receivers["a"] = {"", ""};
  EXPECT_EQ(json::EncodeCompact(r),
            R"({"receivers":{"a":{"totalBytes":"","speed":""},"b":{"totalBytes":"","speed":"2000"}}})");
  ReceiverStatusResponse back;
  ASSERT_TRUE(json::Decode(json::EncodeIndent(r), back).ok());
  EXPECT_EQ(back.receivers.at("b").speed, "2000");
}

}  // namespace
}  // namespace vexa::core::ott
