#pragma once
// Shared pieces of the OTT manager's tests: a manager with a dummy receiver and channels on it,
// segments fed straight into a running channel's variant, and requests answered by a web
// application without a socket.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/ott/manager.h"
#include "core/server/web/app.h"

namespace vexa::core::ott::testing {

inline std::shared_ptr<receiver::Receiver> DummyReceiver(bool enable = true) {
  auto r = std::make_shared<receiver::Receiver>();
  r->enable = enable;
  r->name = "dummy";
  r->source = "dummy://";
  return r;
}

inline Channel MakeChannel(std::string receiver, bool enable = true) {
  Channel c;
  c.enable = enable;
  c.name = "Test";
  c.receiver = std::move(receiver);
  return c;
}

// Edits a manager's configuration as a change does (in memory: no application owns it).
inline void Edit(Manager& m, const std::function<void(Config&)>& edit) {
  Status s = m.Change([&edit](Config& c) -> Result<bool> {
    edit(c);
    return true;
  });
  ASSERT_TRUE(s.ok()) << s.error().Text();
}

// A configured receiver of a manager.
inline std::shared_ptr<receiver::Receiver> ReceiverOf(const Manager& m, const std::string& id) {
  Config c = m.Snapshot();
  auto it = c.receivers.find(id);
  return it == c.receivers.end() ? nullptr : it->second;
}

inline HlsAccess DefaultHls() {
  HlsAccess h;
  h.segment_duration = 3;
  h.segment_playlist_count = 8;
  h.pause_storage_duration = 30;
  return h;
}

// Appends `n` segments of `bytes` transport packets each (3 s, starting now) to a variant.
inline void Feed(channel::Variant& v, int n, int packets = 10) {
  for (int i = 0; i < n; ++i) {
    std::shared_ptr<channel::segment::Segment> s = v.CreateSegment();
    std::string body(static_cast<size_t>(packets) * 188, '\xFF');
    for (int p = 0; p < packets; ++p) body[static_cast<size_t>(p) * 188] = '\x47';
    (void)s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    s->StartTime = std::chrono::system_clock::now();
    s->Duration = std::chrono::seconds(3);
    v.AppendSegment(s);
  }
}

inline server::web::ResponseData Request(const server::web::App& app, std::string target,
                                         std::vector<server::web::Header> headers = {},
                                         std::string remote_ip = "127.0.0.1") {
  server::web::RequestData r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = std::move(headers);
  if (r.headers.empty()) r.headers.push_back({"Host", "viewer.example:8200"});
  r.remote_ip = std::move(remote_ip);
  return app.Handle(std::move(r));
}

// The whole body of an answer, streamed or not; the stream is finished (and released).
inline std::string Body(server::web::ResponseData& res) {
  if (!res.stream) return res.body;
  std::string out;
  for (;;) {
    auto next = res.stream->next();
    EXPECT_TRUE(next.ok());
    if (!next.ok() || !next->has_value()) break;
    for (auto b : (*next)->buffers) out.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  res.stream.reset();
  return out;
}

inline std::string Header(const server::web::ResponseData& res, std::string_view name) {
  for (const auto& h : res.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

}  // namespace vexa::core::ott::testing
