#include "channel/storage/storage.h"

#include <gtest/gtest.h>

namespace vexa::channel::storage {
namespace {

TEST(StorageConfig, EncodesLocationAsBareStringAndOmitsAbsentLocal) {
  struct Case {
    const char* input;
    const char* compact;  // what the record writes back
  };
  const Case cases[] = {
      {R"({"duration":24,"local":"/srv/archive"})", R"({"duration":24,"local":"/srv/archive"})"},
      {R"({"local":"/a<b>","duration":6})", R"({"duration":6,"local":"/a\u003cb\u003e"})"},
      {R"({"duration":0})", R"({"duration":0})"},
      {R"({})", R"({"duration":0})"},
      {R"({"duration":3,"local":null,"other":1})", R"({"duration":3})"},
  };
  for (const Case& c : cases) {
    Storage s;
    ASSERT_TRUE(json::Decode(c.input, s).ok()) << c.input;
    EXPECT_EQ(json::EncodeCompact(s), c.compact) << c.input;
  }
}

TEST(StorageConfig, ReadsLocationAndRejectsObjectForm) {
  Storage s;
  ASSERT_TRUE(json::Decode(R"({"duration":2,"local":"/x/y"})", s).ok());
  ASSERT_NE(s.local, nullptr);
  EXPECT_EQ(s.local->String(), "/x/y");
  EXPECT_EQ(s.duration, 2);

  const char* bad[] = {R"({"local":{"location":"/x"}})", R"({"local":5})", R"({"duration":"1"})", R"([1])"};
  for (const char* text : bad) {
    Storage t;
    Status st = json::Decode(text, t);
    ASSERT_FALSE(st.ok()) << text;
    EXPECT_NE(st.error().Text().find("value error"), std::string::npos) << st.error().Text();
  }
}

TEST(StorageConfig, CopyKeepsConfiguration) {
  Storage a;
  a.duration = 5;
  a.local = std::make_shared<local::LocalStorage>(local::LocalStorage{"/data"});
  Storage b(a);
  EXPECT_EQ(json::EncodeCompact(b), json::EncodeCompact(a));
  Storage c;
  c = a;
  EXPECT_EQ(c.duration, 5);
  EXPECT_EQ(c.local->location, "/data");
}

TEST(StorageCommonSettingsConfig, RoundTrip) {
  StorageCommonSettings s;
  ASSERT_TRUE(json::Decode(R"({"disk_space_threshold_mb":2048})", s).ok());
  EXPECT_EQ(s.disk_space_threshold_mb, 2048);
  EXPECT_EQ(json::EncodeIndent(s), "{\n    \"disk_space_threshold_mb\": 2048\n}\n");
  StorageCommonSettings zero;
  EXPECT_EQ(json::EncodeCompact(zero), R"({"disk_space_threshold_mb":0})");
}

TEST(StorageStatus, LeavesZeroFieldsOut) {
  StorageStatusResponse r;
  EXPECT_EQ(json::EncodeCompact(r), "{}");
  r.storages["s1"].size = 0;
  r.channels["g/v"] = StorageChannelInfo{"s1", 100, 3600, 0};
  r.channels["a"] = StorageChannelInfo{"s1", 0, 0, 1};
  EXPECT_EQ(json::EncodeCompact(r), R"({"storages":{"s1":{}},"channels":{"a":{"storage":"s1","diskFull":1},)"
                                    R"("g/v":{"storage":"s1","size":100,"duration":3600}}})");
}

}  // namespace
}  // namespace vexa::channel::storage
