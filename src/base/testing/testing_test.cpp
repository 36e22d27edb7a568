#include "base/testing/testing.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace vexa::base::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using Lines = std::vector<std::string>;

// Tests that tell the two streams apart rely on each line landing on its own side and in order,
// and on text that runs from the end of one line into the next not counting as held by a line.
TEST(LogCapture, KeepsStandardErrorAndStandardOutputApart) {
  LogCapture logs(true);
  log::Print("first error");
  log::Stdout("out one");
  log::Print("second error");
  log::Stdout("out two");
  EXPECT_THAT(logs.ErrLines(), ElementsAre(EndsWith(" first error\n"), EndsWith(" second error\n")));
  EXPECT_EQ(logs.OutLines(), (Lines{"out one\n", "out two\n"}));
  EXPECT_THAT(logs.Lines(),
              ElementsAre(EndsWith(" first error\n"), "out one\n", EndsWith(" second error\n"), "out two\n"));

  struct Case {
    const char* text;
    bool err_has;
    bool has;
  } cases[] = {
      {"second error", true, true},
      {"out one", false, true},
      {"error\nout", false, true},  // spans two lines of the whole text
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logs.ErrHas(c.text), c.err_has) << c.text;
    EXPECT_EQ(logs.Has(c.text), c.has) << c.text;
  }
}

TEST(LogCapture, WithoutStdoutTakesStandardErrorOnly) {
  LogCapture logs;
  log::Print("to err");
  EXPECT_THAT(logs.ErrLines(), ElementsAre(EndsWith(" to err\n")));
  EXPECT_TRUE(logs.OutLines().empty());
}

// A receiver's socket (SO_REUSEADDR, as the UDP receiver sets it) binds the held port and gets
// every datagram sent to it; a socket that does not allow reuse cannot take the port.
TEST(ReservedUdpPort, TheReceiverBindsItAndGetsTheDatagramsOthersCannotTakeIt) {
  const ReservedUdpPort held;
  ASSERT_GT(held.port(), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(held.port()));

  const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "taken without reuse";
  ::close(other);

  const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(receiver, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval wait{5, 0};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  for (int i = 0; i < 20; ++i) {
    const std::string d = "datagram " + std::to_string(i);
    ASSERT_EQ(::sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(d.size()));
  }
  for (int i = 0; i < 20; ++i) {
    char buf[64];
    const ssize_t n = ::recv(receiver, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "datagram " << i << " did not reach the receiver";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "datagram " + std::to_string(i));
  }
  ::close(sender);
  ::close(receiver);
}

}  // namespace
}  // namespace vexa::base::testing
