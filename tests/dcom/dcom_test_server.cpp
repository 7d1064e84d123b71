// A process that exports objects for the object layer's tests: a string enumerator that is also
// a connection point container, whose connection point calls the sink back during Advise.
//
//   dcom_test_server [--ping-ms N] [--users FILE] [--max-interfaces N] [--max-sets N]
//   dcom_test_server --client OBJREF_HEX [--ping-ms N]
//
// Prints "objref A <hex>" and "objref B <hex>" (two objects, one reference each), then
// "counts <objects> <ipids> <sets>" for each SIGUSR1 it receives. Without --users
// it takes calls without authentication; with it, NTLM at packet integrity from its accounts.
// With --client it is instead a client that holds (and pings) the object of the OBJREF without
// authentication, prints "holding", and waits to be killed.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/connection_point.h"
#include "platform/dcom/exporter.h"
#include "platform/dcom/proxy.h"

using namespace korva::dcom;

namespace {

class Point : public ComObject<IConnectionPoint> {
  public:
    HRESULT GetConnectionInterface(IID* iid) override {
        *iid = IID_IEnumGUID;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) override { return E_NOTIMPL; }
    // Calls the sink back before answering: the cookie is the first GUID's Data1 it gives.
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
        ComPtr<IEnumGUID> e;
        if (!sink || FAILED(sink->QueryInterface(IID_IEnumGUID, e.AsOut())))
            return CONNECT_E_CANNOTCONNECT;
        GUID g{};
        ULONG fetched = 0;
        const HRESULT hr = e->Next(1, &g, &fetched);
        if (FAILED(hr))
            return hr;
        *cookie = g.Data1;
        return S_OK;
    }
    HRESULT Unadvise(DWORD) override { return S_OK; }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
};

class Strings : public ComObject<IEnumString, IConnectionPointContainer> {
  public:
    explicit Strings(size_t position = 0) : position_(position) {}
    HRESULT Next(ULONG count, LPOLESTR* out, ULONG* fetched) override {
        ULONG n = 0;
        while (n < count && position_ < kWords.size())
            out[n++] = CoTaskMemString(kWords[position_++]);
        if (fetched)
            *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        position_ = std::min(kWords.size(), position_ + count);
        return S_OK;
    }
    HRESULT Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumString** copy) override {
        *copy = new Strings(position_);
        (*copy)->AddRef();
        return S_OK;
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        *point = nullptr;
        if (riid != IID_IEnumGUID)
            return CONNECT_E_NOCONNECTION;
        *point = new Point();
        (*point)->AddRef();
        return S_OK;
    }

  private:
    static inline const std::vector<std::u16string> kWords{u"alpha", u"beta", u"gamma"};
    size_t position_;
};

std::vector<uint8_t> Octets(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const std::vector<uint8_t>& b) {
    std::string s;
    char two[3];
    for (uint8_t c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // SIGUSR1 is taken by sigwait below, on no other thread: block it before any thread starts.
    sigset_t report;
    sigemptyset(&report);
    sigaddset(&report, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &report, nullptr);
    ExporterOptions options;
    options.security.minimumLevel = korva::rpc::AuthLevel::None;
    std::string client;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--client") == 0)
            client = argv[i + 1];
        else if (std::strcmp(argv[i], "--ping-ms") == 0)
            options.pingPeriod = std::chrono::milliseconds(std::stol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--max-interfaces") == 0)
            options.maxInterfacesPerClient = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-sets") == 0)
            options.maxPingSetsPerClient = std::stoul(argv[i + 1]);
        else if (std::strcmp(argv[i], "--users") == 0) {
            options.security.usersFile = argv[i + 1];
            options.security.minimumLevel = korva::rpc::AuthLevel::Integrity;
        }
    }
    if (FAILED(Exporter::Start(options)))
        return 1;
    if (!client.empty()) {
        ProxySecurity security;
        security.authType = korva::rpc::AuthType::None;
        security.authLevel = korva::rpc::AuthLevel::None;
        ComPtr<IEnumString> held;
        if (FAILED(UnmarshalInterface(Octets(client), std::nullopt, security, IID_IEnumString,
                                      held.AsOut())))
            return 1;
        std::printf("holding\n");
        std::fflush(stdout);
        int signal = 0;
        sigset_t none;
        sigemptyset(&none);
        sigaddset(&none, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &none, nullptr);
        sigwait(&none, &signal);
        return 0;
    }
    for (const char* name : {"A", "B"}) {
        auto object = MakeComObject<Strings>();
        std::vector<uint8_t> objref;
        if (FAILED(Exporter::Get().MarshalInterface(static_cast<IEnumString*>(object.Get()),
                                                    IID_IEnumString, &objref)))
            return 1;
        std::printf("objref %s %s\n", name, Hex(objref).c_str());
    }
    std::fflush(stdout);
    for (;;) {
        int signal = 0;
        if (sigwait(&report, &signal) != 0)
            return 1;
        const ExporterCounts now = Exporter::Get().Counts();
        std::printf("counts %zu %zu %zu\n", now.objects, now.ipids, now.sets);
        std::fflush(stdout);
    }
}
