#pragma once
// A configured live input. The public members are the receiver's configuration as it stands in
// the "receivers" map of the OTT configuration; the run state (input client, sink holder, rate
// statistics) lives in the same object once the receiver is started.

#include <string>

#include "base/json.h"

namespace vexa::receiver {

class Receiver {
 public:
  bool enable = false;     // started at service start only when true
  std::string name;        // display name, also the stream name in log lines
  std::string source;      // source address: udp://, http(s)://, rtsp://, file://, dummy://, /path
  std::string ReceiverID;  // the receiver's key in the OTT manager's map, written before each start
};

// Keys "enable", "name", "source", "ReceiverID", all always written.
void to_json(json::Value& j, const Receiver& r);
void from_json(const json::Value& j, Receiver& r);

}  // namespace vexa::receiver
