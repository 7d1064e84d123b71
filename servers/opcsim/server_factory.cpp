/*
 * Builds the simulated OPC DA servers and the plants they run on, a plant joining an address space
 * to a clock. ProcessPlant keeps one plant per server kind for as long as some server still holds
 * it, so every server created without a clock shares it; a caller's own clock always gets a fresh
 * plant. CreateServer chooses between these two paths, and CreateServerWith and CreateServerOn
 * wrap the plant in a COM server object and answer the requested interface. An address space file
 * that fails to load becomes OPC_E_INVALIDCONFIGFILE, with the loader's message in `error`.
 */
#include <cstdlib>

#include "servers/opcsim/address_space_file.h"
#include "servers/opcsim/plant.h"
#include "servers/opcsim/server.h"

namespace opcsim {

namespace {

// The address space a new plant of `kind` gets: the flat default, or the hierarchical one from
// the file OPCSIM_ADDRESS_SPACE names, or its default.
SharedAddressSpace SpaceFor(ServerKind kind, std::string* error) {
    if (kind == ServerKind::Flat)
        return DefaultFlatSpace();
    // A variable that is unset or empty falls back to the built-in hierarchy. A set one is used
    // even when it fails to load: then the space returned is null and the loader's message is
    // passed up, if the caller gave somewhere to put it.
    if (const char* path = std::getenv(kAddressSpaceVariable); path && *path) {
        AddressSpaceResult loaded = LoadAddressSpaceFile(path);
        if (!loaded.space && error)
            *error = std::move(loaded.error);
        return std::move(loaded.space);
    }
    return DefaultHierarchicalSpace();
}

}  // namespace

// Registers this server's shutdown sinks with the plant under the plant's mutex. Entries of
// servers already gone are dropped first, so the list holds only living servers and does not grow
// with every server ever made.
ServerCore::ServerCore(std::shared_ptr<Plant> onPlant) : plant(std::move(onPlant)) {
    std::lock_guard lock(plant->mutex);
    auto& sinks = plant->shutdownSinks;
    std::erase_if(sinks, [](const std::weak_ptr<ShutdownSinks>& s) { return s.expired(); });
    sinks.push_back(shutdown);
}

std::shared_ptr<Plant> ProcessPlant(ServerKind kind, HRESULT* hr, std::string* error) {
    // Only weak references: a server object that ends after these statics (at exit) releases
    // its plant without touching them, and the module unloads with nothing of it left behind.
    static std::mutex mutex;
    static std::weak_ptr<Plant> plants[2];
    // Slot 1 holds the flat plant and slot 0 the hierarchical one.
    std::weak_ptr<Plant>& slot = plants[kind == ServerKind::Flat ? 1 : 0];
    std::lock_guard lock(mutex);
    // A plant still held by some server is reused. Once the last server has released it, the next
    // call builds a new plant and reads the address space file again.
    if (std::shared_ptr<Plant> living = slot.lock()) {
        *hr = S_OK;
        return living;
    }
    // The space is loaded while the lock is held, so two first calls for one kind never build two
    // plants.
    SharedAddressSpace space = SpaceFor(kind, error);
    if (!space) {
        *hr = OPC_E_INVALIDCONFIGFILE;
        return nullptr;
    }
    auto plant = MakePlant(std::move(space), std::make_shared<SteadyClock>());
    slot = plant;
    *hr = S_OK;
    return plant;
}

// A null clock is replaced with a steady clock, so a plant always has one.
std::shared_ptr<Plant> MakePlant(SharedAddressSpace space, std::shared_ptr<const SimClock> clock) {
    if (!clock)
        clock = std::make_shared<SteadyClock>();
    return std::make_shared<Plant>(std::move(space), std::move(clock));
}

// Clears *object before any other check, so the caller never sees a stale pointer on failure. It
// returns whatever QueryInterface answers for `riid`.
HRESULT CreateServerOn(std::shared_ptr<Plant> plant, REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!plant)
        return E_INVALIDARG;
    auto server = MakeComObject<OpcServer>(std::move(plant));
    return server->QueryInterface(riid, object);
}

HRESULT CreateServerWith(SharedAddressSpace space, std::shared_ptr<const SimClock> clock,
                         REFIID riid, void** object) {
    if (!object)
        return E_POINTER;
    *object = nullptr;
    if (!space)
        return E_INVALIDARG;
    return CreateServerOn(MakePlant(std::move(space), std::move(clock)), riid, object);
}

HRESULT CreateServer(ServerKind kind, std::shared_ptr<const SimClock> clock, REFIID riid,
                     void** object, std::string* error) {
    // `object` may be null here; CreateServerOn then reports E_POINTER, or the plant error is
    // returned first.
    if (object)
        *object = nullptr;
    // Without a clock, the server joins the shared plant of its kind. With one, it gets a private
    // plant, so the given clock drives only this server.
    if (!clock) {
        HRESULT hr = S_OK;
        std::shared_ptr<Plant> plant = ProcessPlant(kind, &hr, error);
        return plant ? CreateServerOn(std::move(plant), riid, object) : hr;
    }
    SharedAddressSpace space = SpaceFor(kind, error);
    if (!space)
        return OPC_E_INVALIDCONFIGFILE;
    return CreateServerWith(std::move(space), std::move(clock), riid, object);
}

}  // namespace opcsim
