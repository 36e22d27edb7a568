#include "core/ott/api.h"

namespace vexa::core::ott {

void RegisterReceiverRoutes(server::web::App& app, std::shared_ptr<Manager> manager) {
  (void)app;
  (void)manager;
}

}  // namespace vexa::core::ott
