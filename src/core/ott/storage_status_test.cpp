/*
 * The first test checks that encoding leaves zero fields and empty maps out. The second checks
 * that FillStorageStatus sums sizes per storage, truncates durations and decodes back.
 */
#include "core/ott/storage_status.h"

#include <gtest/gtest.h>

namespace vexa::core::ott {
namespace {

using std::chrono::milliseconds;

TEST(StorageStatus, LeavesZeroFieldsOut) {
  StorageStatusResponse r;
  // Both maps are empty and omitted, which leaves {}.
  EXPECT_EQ(json::EncodeCompact(r), "{}");
  r.storages["s1"].size = 0;
  r.channels["g/v"] = StorageChannelInfo{"s1", 100, 3600, 0};
  r.channels["a"] = StorageChannelInfo{"s1", 0, 0, 1};
  // Storage s1 with size 0 still shows as an empty object. Channel "a" keeps only storage and
  // diskFull, and map order puts "a" before "g/v".
  EXPECT_EQ(json::EncodeCompact(r), R"({"storages":{"s1":{}},"channels":{"a":{"storage":"s1","diskFull":1},)"
                                    R"("g/v":{"storage":"s1","size":100,"duration":3600}}})");
}

TEST(StorageStatus, FillsChannelsAndSumsEachStorage) {
  channel::storage::StorageStats disk1;
  // The brace fields are size, duration and disk_full; 9999 ms is expected to come out as 9.
  disk1.channels["grp/hd"] = {1692, milliseconds(9999), false};  // duration in whole seconds
  disk1.channels["grp/sd"] = {8, milliseconds(1000), true};
  channel::storage::StorageStats disk2;
  disk2.channels["news"] = {100, milliseconds(500), false};
  channel::storage::StorageStats none;  // a storage without open archives still shows up

  StorageStatusResponse r;
  FillStorageStatus("disk1", disk1, r);
  FillStorageStatus("disk2", disk2, r);
  FillStorageStatus("empty", none, r);
  // The disk1 size is 1692 + 8 = 1700. 1000 ms becomes 1, and 500 ms becomes 0, so news has no
  // duration field.
  EXPECT_EQ(json::EncodeCompact(r), R"({"storages":{"disk1":{"size":1700},"disk2":{"size":100},"empty":{}},)"
                                    R"("channels":{"grp/hd":{"storage":"disk1","size":1692,"duration":9},)"
                                    R"("grp/sd":{"storage":"disk1","size":8,"duration":1,"diskFull":1},)"
                                    R"("news":{"storage":"disk2","size":100}}})");

  StorageStatusResponse back;
  // Decoding the encoded text restores the fields that were written.
  ASSERT_TRUE(json::Decode(json::EncodeCompact(r), back).ok());
  EXPECT_EQ(back.storages.at("disk1").size, 1700);
  EXPECT_EQ(back.channels.at("grp/sd").diskFull, 1);
  EXPECT_EQ(back.channels.at("news").storage, "disk2");
}

}  // namespace
}  // namespace vexa::core::ott
