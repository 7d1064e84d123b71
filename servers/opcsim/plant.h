// The simulated plant: one device that every server object of a class in a process shares, as
// every client of a real server sees one plant. A write through one client is what another
// reads; the server state is the plant's. Groups, browse positions, locales and shutdown
// subscriptions stay with each server object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "servers/opcsim/device.h"
#include "servers/opcsim/opcsim.h"
#include "servers/opcsim/shutdown_point.h"

namespace opcsim {

class OpcGroup;

struct Plant {
    Plant(SharedAddressSpace space, std::shared_ptr<const SimClock> clock)
        : device(std::move(space), std::move(clock)) {}

    // One lock for the plant: the device, every group's items and each server object's own
    // tables. Never held while a client's sink runs or while a COM object is released.
    std::mutex mutex;
    Device device;
    // The groups of every server object on the plant (also removed ones a client still holds):
    // their caches are brought up to date before a write changes a register.
    std::vector<OpcGroup*> groups;
    // The subscriptions of each server object on the plant: the shutdown notice reaches them all.
    std::vector<std::weak_ptr<ShutdownSinks>> shutdownSinks;
};

// The process's plant of `kind`, made when no server object of the kind lives (that is when the
// address-space file is read) and ended with the last server object or group on it. Null when it
// cannot be made: OPC_E_INVALIDCONFIGFILE in `hr`, the reason in `error`.
std::shared_ptr<Plant> ProcessPlant(ServerKind kind, HRESULT* hr, std::string* error);

// A plant of its own over `space` and `clock` (tests and benchmarks that own the time).
std::shared_ptr<Plant> MakePlant(SharedAddressSpace space, std::shared_ptr<const SimClock> clock);

// Creates a server object on `plant`.
HRESULT CreateServerOn(std::shared_ptr<Plant> plant, REFIID riid, void** object);

}  // namespace opcsim
