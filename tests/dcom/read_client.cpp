// dcom_read_client: one client of an OPC server reading a group of items as fast as it can, for
// the load test, the client-killed test and the reads-per-second benchmark.
//
//     dcom_read_client [--machine NAME] [--server PROGID] [--items N] [--seconds S]
//
// Connects as the OPC layer does (ConnectToServer), adds a group of N items (default 50), writes
// "ready" on standard output, then reads all of them from the device with IOPCSyncIO::Read until
// S seconds (default 30) have passed, releases everything and writes "reads R errors E". The exit
// code is 0 only when every read and every item succeeded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opc/opc_access.h"
#include "opc/opc_da.h"
#include "platform/com/com.h"

namespace {

// Items of every kind the server has: numbers, text, a boolean, changing and constant.
constexpr const char16_t* kItemIds[] = {u"Signals.Sine",   u"Signals.Ramp",    u"Signals.Counter",
                                        u"Registers.R8",   u"Registers.I4",    u"Registers.BSTR",
                                        u"Registers.BOOL", u"Signals.Constant"};

struct Arguments {
    std::string machine, server = "OPCSim.Server";
    unsigned long items = 50;
    double seconds = 30;
};

bool Parse(int argc, char** argv, Arguments* a) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        char* end = nullptr;
        if (name == "--machine")
            a->machine = value;
        else if (name == "--server")
            a->server = value;
        else if (name == "--items")
            a->items = std::strtoul(value.c_str(), &end, 10);
        else if (name == "--seconds")
            a->seconds = std::strtod(value.c_str(), &end);
        else
            return false;
        if (end && *end)
            return false;
    }
    return argc % 2 == 1 && a->items > 0 && a->seconds >= 0;
}

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "dcom_read_client: %s: %s\n", what, DescribeHResult(hr).c_str());
    return 1;
}

int Run(const Arguments& a) {
    ComPtr<IOPCServer> server;
    HRESULT hr = ConnectToServerResult(std::u16string(a.machine.begin(), a.machine.end()),
                                       std::u16string(a.server.begin(), a.server.end()), server);
    if (FAILED(hr))
        return Fail("cannot connect", hr);
    OPCHANDLE group = 0;
    DWORD rate = 0;
    ComPtr<IOPCItemMgt> items;
    hr = server->AddGroup(u"load", TRUE, 1000, 1, nullptr, nullptr, 0, &group, &rate,
                          IID_IOPCItemMgt, reinterpret_cast<LPUNKNOWN*>(items.AsOut()));
    if (FAILED(hr))
        return Fail("cannot add a group", hr);
    std::vector<OPCITEMDEF> defs(a.items);
    for (DWORD i = 0; i < a.items; ++i) {
        defs[i].szItemID = const_cast<LPWSTR>(kItemIds[i % std::size(kItemIds)]);
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].bActive = TRUE;
        defs[i].hClient = i;
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    hr = items->AddItems(static_cast<DWORD>(a.items), defs.data(), &results, &errors);
    if (hr != S_OK)
        return Fail("cannot add the items", hr);
    std::vector<OPCHANDLE> handles;
    for (DWORD i = 0; i < a.items; ++i)
        handles.push_back(results[i].hServer);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    ComPtr<IOPCSyncIO> io;
    hr = items.As(&io);
    if (FAILED(hr))
        return Fail("no synchronous reads", hr);
    std::printf("ready\n");
    std::fflush(stdout);

    unsigned long long reads = 0, failures = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(a.seconds);
    HRESULT firstFailure = S_OK;
    do {
        OPCITEMSTATE* states = nullptr;
        hr = io->Read(OPC_DS_DEVICE, static_cast<DWORD>(a.items), handles.data(), &states, &errors);
        ++reads;
        if (FAILED(hr)) {
            ++failures;
        } else {
            for (DWORD i = 0; i < a.items; ++i) {
                if (FAILED(errors[i]) && SUCCEEDED(hr))
                    hr = errors[i];
                VariantClear(&states[i].vDataValue);
            }
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
            if (hr != S_OK)
                ++failures;
        }
        if (hr != S_OK && firstFailure == S_OK)
            firstFailure = hr;
    } while (std::chrono::steady_clock::now() < end);

    io.Reset();
    items.Reset();
    const HRESULT removed = server->RemoveGroup(group, FALSE);
    server.Reset();
    std::printf("reads %llu errors %llu\n", reads, failures);
    std::fflush(stdout);
    if (failures)
        return Fail("reads failed", firstFailure);
    return FAILED(removed) ? Fail("cannot remove the group", removed) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    if (!Parse(argc, argv, &arguments)) {
        std::fprintf(stderr,
                     "usage: dcom_read_client [--machine NAME] [--server PROGID] [--items N] "
                     "[--seconds S]\n");
        return 2;
    }
    ComInit com(COINIT_MULTITHREADED);
    return Run(arguments);
}
