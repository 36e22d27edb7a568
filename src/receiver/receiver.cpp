/*
 * Maps a receiver's four configuration fields to and from a JSON object; from_json refuses a
 * non-object root and reads only these keys, so the run state never takes part in serialization.
 */
#include "receiver/receiver.h"

namespace vexa::receiver {

void to_json(json::Value& j, const Receiver& r) {
  j = json::Value::object();
  json::Put(j, "enable", r.enable);
  json::Put(j, "name", r.name);
  json::Put(j, "source", r.source);
  json::Put(j, "ReceiverID", r.ReceiverID);
}

void from_json(const json::Value& j, Receiver& r) {
  json::RequireObject(j);
  json::Get(j, "enable", r.enable);
  json::Get(j, "name", r.name);
  json::Get(j, "source", r.source);
  json::Get(j, "ReceiverID", r.ReceiverID);
}

}  // namespace vexa::receiver
