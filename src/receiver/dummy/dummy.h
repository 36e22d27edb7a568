#pragma once
// The dummy input client: reads nothing and produces nothing until its run is cancelled, so a
// receiver can be configured, started and stopped without a source.

#include <stop_token>

#include "receiver/input/input.h"

namespace vexa::receiver::dummy {

class Client final : public input::InputModule {
 public:
  void MainLoop(std::stop_token ctx) override;
};

}  // namespace vexa::receiver::dummy
