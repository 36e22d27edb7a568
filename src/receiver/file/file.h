#pragma once
// The file input client: plays a local MPEG-TS file in an endless loop. Reads are not paced;
// the demuxer's timing stage paces the output to real time (at every video key frame, or in
// short steps for a file without video) and repairs the jump back of the timestamps when the
// file starts again.
//
// The path may also name a pipe or a device; their reads wait for data, and a stop wakes them.
//
// A file that cannot be opened or read, or is empty, is a source gone down until its bytes come
// again; the end of a file that starts over is no change.
//
// Threads: MainLoop runs on the receiver's input task, the only thread of a run.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "receiver/input/input.h"
#include "transport/stream/output_writer.h"

namespace vexa::receiver::file {

class Client final : public input::InputModule {
 public:
  Client(std::string receiver_id, std::string path, std::string name,
         std::shared_ptr<stream::OutputWriter> output,
         input::DemuxerFactory demuxers = input::MpegtsDemuxerFactory(),
         std::chrono::nanoseconds retry_delay = std::chrono::seconds(5));

  void MainLoop(std::stop_token ctx) override;

  const std::string& source() const { return source_; }

 private:
  // One pass over the file. Ends without error only when ctx was stopped; at the end of the
  // file with an error of kind kEof.
  Status mainLoopStep(std::stop_token ctx, input::Demuxer& demuxer, stream::SourceState& source,
                      uint64_t& bytes);

  std::string name_;
  std::string receiverId_;
  std::string source_;
  std::shared_ptr<stream::OutputWriter> output_;
  std::array<uint8_t, 32768> buffer_{};
  input::DemuxerFactory demuxers_;
  std::chrono::nanoseconds retry_delay_;
};

}  // namespace vexa::receiver::file
