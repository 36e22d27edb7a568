/*
 * Runs MainLoop on its own thread and checks that it returns only after its stop source is
 * triggered.
 */
#include "receiver/dummy/dummy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vexa::receiver::dummy {
namespace {

TEST(DummyClient, WaitsUntilCancelled) {
  Client c;
  std::stop_source stop;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    c.MainLoop(stop.get_token());
    returned = true;
  });
  // The pause gives a wrongly returning loop time to set the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  stop.request_stop();
  t.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace vexa::receiver::dummy
