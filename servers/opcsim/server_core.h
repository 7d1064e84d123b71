// What a server object and its groups share: the plant they work on, and the server object's own
// update time and shutdown subscriptions.
#pragma once

#include <memory>

#include "servers/opcsim/plant.h"

namespace opcsim {

struct ServerCore {
    // Enters the object's subscriptions into the plant's list (takes the plant's lock).
    explicit ServerCore(std::shared_ptr<Plant> onPlant);

    const std::shared_ptr<Plant> plant;
    // The latest cache refresh of this object's groups; none yet while negative. Guarded by the
    // plant's lock.
    Nanos lastUpdate{-1};
    const std::shared_ptr<ShutdownSinks> shutdown = std::make_shared<ShutdownSinks>();
};

}  // namespace opcsim
