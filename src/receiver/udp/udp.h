#pragma once
// The UDP input client: an MPEG transport stream in UDP datagrams over IPv4, multicast or
// unicast. Source syntax: udp://[interface@]address[:port] (port 1234 by default).
//
// The client reads datagrams in batches of at least 32,768 bytes and feeds each batch to its
// demuxer. A watchdog ends a step when no byte arrived for a whole 2-second tick; after every
// failed step the socket is opened again (never two openings less than 5 seconds apart) and the
// demuxer's key-frame play buffer bridges the gap until data arrives again.
//
// Threads: MainLoop runs on the receiver's input task, the only thread of a run. The watchdog
// is a periodic check on a shared timer; it and a cancellation wake the blocked read by shutting
// the socket down. The step closes the socket only after both are done with it, so no other
// owner's descriptor is ever shut down or closed, and ending a step reads as no read error.

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"
#include "receiver/input/input.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::udp {

struct NetInterface {
  int index = 0;
  std::string name;
};

struct Address {
  std::optional<NetInterface> ifi;  // the interface named before "@", if any
  std::array<uint8_t, 16> ip{};     // 16-byte form (IPv4 as ::ffff:a.b.c.d)
  int port = 1234;

  // The IPv4 form, or nullopt for an IPv6 address.
  std::optional<in_addr> V4() const;
  bool IsMulticast() const;
};

// Reads the address part of a udp:// source; host names are not resolved.
Result<Address> parseAddress(std::string_view source);

struct Timing {
  std::chrono::nanoseconds watchdog = std::chrono::seconds(2);   // silence check period
  std::chrono::nanoseconds min_cycle = std::chrono::seconds(5);  // between two socket openings
  // Replaces the silence check period when set (tests): returns when the next check is due, or
  // as soon as `stop` is requested. The checks then run on a task of the step's own.
  std::function<void(std::stop_token stop)> watchdog_wait = nullptr;
  // The timer the checks run on; the process's shared timer when null. Outlives the client.
  base::Timer* timer = nullptr;
};

class Client final : public input::InputModule {
 public:
  // Parses the source; the socket is first opened when the run begins.
  static Result<std::unique_ptr<Client>> Open(const std::string& receiver_id, const std::string& source,
                                              const std::string& name,
                                              std::shared_ptr<stream::OutputWriter> output,
                                              input::DemuxerFactory demuxers = input::MpegtsDemuxerFactory(),
                                              Timing timing = {});

  void MainLoop(std::stop_token ctx) override;

  const Address& address() const { return address_; }

 private:
  Client() = default;
  Status mainLoopStep(std::stop_token ctx, input::Demuxer& demuxer, stream::SourceState& source);

  std::string name_;
  std::string receiverId_;
  Address address_;
  std::shared_ptr<stream::OutputWriter> output_;
  input::DemuxerFactory demuxers_;
  Timing timing_;
};

// Opens, binds and (for a multicast address) joins a UDP socket; returns the descriptor.
Result<int> openSocket4(const Address& address);

}  // namespace vexa::receiver::udp
