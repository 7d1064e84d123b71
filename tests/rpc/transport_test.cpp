// Our client against our server without security, and raw peers against both: fragmentation,
// contexts, faults, deadlines, dropped connections and hostile PDUs.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/com/remote_results.h"
#include "platform/rpc/detail/fragments.h"
#include "platform/rpc/detail/verification.h"
#include "rpc_test_support.h"

namespace korva::rpc {
namespace {

using namespace std::chrono_literals;
using test::kTestInterface;
using test::RawPeer;
using test::TestService;
using Clock = std::chrono::steady_clock;

// Encodes one 32-bit value with NdrWriter and returns the bytes. For kFaultWith the value is the
// fault status the server is asked to answer with, and for kDescribe it is the request stub.
std::vector<uint8_t> U32Stub(uint32_t v) {
    NdrWriter w;
    w.U32(v);
    return w.Take();
}

// Fixture that gives each test its own TestService listening on loopback. MakeClient points a
// Client at that service's port with the options the test chose.
class Transport : public ::testing::Test {
  protected:
    // A port of 0 means the service is not listening, so the ASSERT stops the test before any call
    // is made.
    void SetUp() override { ASSERT_NE(service_.Port(), 0); }
    Client MakeClient(ClientOptions options = {}) {
        return Client("127.0.0.1", service_.Port(), std::move(options));
    }
    // A fixture member is built when the fixture is constructed, which is before SetUp checks its
    // port.
    TestService service_;
};

TEST_F(Transport, EchoesStubsFromEmptyToOneMegabyteFragmentedBothWays) {
    ClientOptions options;
    options.maxFragment = 1432;  // many fragments each way
    Client client = MakeClient(options);
    // The sizes cover an empty stub, one octet, exactly one maxFragment, a stub spanning several
    // fragments, and 1 MiB. At 1432 octets per fragment, 1 MiB needs well over 700 fragments in
    // each direction.
    for (size_t size : {size_t(0), size_t(1), size_t(1432), size_t(5000), size_t(1) << 20}) {
        const auto stub = test::Pattern(size);
        CallReply reply;
        // The size is streamed into the failure message so a failing size can be told apart from
        // the others.
        ASSERT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), S_OK) << size;
        EXPECT_EQ(reply.stub, stub) << size;
    }
}

// With maxConnections set to 1, every call must share the client's single association. Switching
// interfaces therefore has to go through alter_context rather than a new connection, and the
// kDescribe reply's connection identifier shows which connection served each call.
TEST_F(Transport, SeveralInterfacesShareOneAssociationThroughAlterContext) {
    ClientOptions options;
    options.maxConnections = 1;
    Client client = MakeClient(options);
    // The object GUID is passed as the request's fourth field, and kDescribe reports it back so it
    // can be compared.
    const GUID object = MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    uint32_t connection = 0;
    // The order goes to the second interface and back to the first, so returning to an interface
    // that was already negotiated is checked too.
    for (const SyntaxId& iface : {kTestInterface, test::kSecondInterface, kTestInterface}) {
        CallReply reply;
        const auto stub = U32Stub(42);
        CallRequest request{iface, test::kDescribe, stub, &object};
        ASSERT_EQ(client.Call(request, &reply), S_OK);
        // The kDescribe reply is read field by field: the opnum, a u32 the test expects to be 1,
        // the object GUID, and then the connection identifier.
        NdrReader r(reply.stub);
        EXPECT_EQ(r.U32(), test::kDescribe);
        EXPECT_EQ(r.U32(), 1u);
        EXPECT_EQ(r.Guid(), object);
        const uint32_t on = r.U32();
        // The first reply sets the reference identifier, and every later reply must match it.
        if (connection == 0) {
            connection = on;
        }
        EXPECT_EQ(on, connection) << "a second association was opened";
        // LastCall shows which interface the server actually dispatched, not only that the call
        // succeeded.
        EXPECT_EQ(service_.LastCall().interfaceId, iface);
    }
    // The server side is checked as well, so a second connection that was opened and then closed
    // again would still fail here if it were open at this point.
    EXPECT_EQ(service_.server().ConnectionCount(), 1u);
}

TEST_F(Transport, ServerFaultsReachTheCallerAsTheirHResults) {
    Client client = MakeClient();
    // Each case pairs a request and its stub with the HRESULT that Call must return and the raw
    // fault status recorded in reply.fault.
    struct Case {
        const char* what;
        CallRequest request;
        std::vector<uint8_t> stub;
        HRESULT expected;
        uint32_t fault;
    };
    // Opnum 99 lies beyond the interface's operations. The kFaultWith cases make the server fault
    // with the status in the stub. Known statuses map to their own HRESULTs, a value that is
    // already an HRESULT passes through unchanged, and an unknown status becomes
    // RPC_S_CALL_FAILED_HR.
    Case cases[] = {
        {"operation out of range",
         {kTestInterface, 99},
         {},
         RPC_S_PROCNUM_OUT_OF_RANGE_HR,
         kFaultOpRangeError},
        {"access denied",
         {kTestInterface, test::kFaultWith},
         U32Stub(kFaultAccessDenied),
         E_ACCESSDENIED,
         kFaultAccessDenied},
        {"an HRESULT passed on",
         {kTestInterface, test::kFaultWith},
         U32Stub(uint32_t(RPC_E_DISCONNECTED)),
         RPC_E_DISCONNECTED,
         uint32_t(RPC_E_DISCONNECTED)},
        {"bad stub data",
         {kTestInterface, test::kFaultWith},
         U32Stub(kFaultBadStubData),
         RPC_X_BAD_STUB_DATA_HR,
         kFaultBadStubData},
        {"an unknown status",
         {kTestInterface, test::kFaultWith},
         U32Stub(0x1C00FFFF),
         RPC_S_CALL_FAILED_HR,
         0x1C00FFFF},
    };
    for (Case& c : cases) {
        // The stub is set here from the case's own vector, so the request is paired with the bytes
        // of the same array element.
        c.request.stub = c.stub;
        CallReply reply;
        // Each fault is checked both as the HRESULT the caller sees and as the raw status in the
        // reply.
        EXPECT_EQ(client.Call(c.request, &reply), c.expected) << c.what;
        EXPECT_EQ(reply.fault, c.fault) << c.what;
    }
    // The association survives a fault.
    CallReply reply;
    // This echo follows five faulted calls on the same client, so it shows that none of them tore
    // the association down.
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);

    // An interface the server does not have: refused in the alter_context.
    EXPECT_EQ(client.Call({{MakeGuid("11111111-2222-3333-4444-555555555555"), 1, 0}, 0}, &reply),
              RPC_S_UNKNOWN_IF_HR);
    // A version the server does not have (major differs, or its minor is older).
    EXPECT_EQ(client.Call({{kTestInterface.uuid, 2, 0}, 0}, &reply), RPC_S_UNKNOWN_IF_HR);
    EXPECT_EQ(client.Call({{test::kSecondInterface.uuid, 2, 2}, 0}, &reply), RPC_S_UNKNOWN_IF_HR);
}

// A RawPeer sends hand-built PDUs, and each case expects one fault PDU back with a particular
// status. Every PDU carries call id 2, and the fault must answer that same id.
TEST_F(Transport, RawFaultsForUnknownContextAndProtocolErrors) {
    struct Case {
        const char* what;
        bool bind;
        std::vector<uint8_t> pdu;
        uint32_t status;
    };
    // The four cases are: a request on a context the bind never offered; a request with no bind at
    // all; a fragment flagged only as last, with no first fragment before it; and a response PDU
    // sent in the server's direction.
    const Case cases[] = {
        {"a context never negotiated", true, test::RequestPdu(2, 7, 0, {}), kFaultUnknownInterface},
        {"a request before any bind", false, test::RequestPdu(2, 0, 0, {}), kFaultProtocolError},
        {"a continuation without its first fragment", true,
         test::RequestPdu(2, 0, 0, {}, detail::kLastFrag), kFaultProtocolError},
        {"a response sent to the server", true,
         detail::Frame(detail::kResponse, 3, 2, std::vector<uint8_t>(8)), kFaultProtocolError},
    };
    // Each case opens a fresh connection, so the state one case leaves behind cannot affect the
    // next.
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(service_.Port()));
        if (c.bind) {
            ASSERT_TRUE(peer.Bind(kTestInterface)) << c.what;
        }
        ASSERT_TRUE(peer.Send(c.pdu));
        std::vector<uint8_t> bytes;
        detail::Pdu fault;
        // Read decodes one PDU into fault and keeps its raw octets in bytes.
        ASSERT_TRUE(peer.Read(&bytes, &fault)) << c.what;
        EXPECT_EQ(fault.type, detail::kFault) << c.what;
        EXPECT_EQ(fault.status, c.status) << c.what;
        EXPECT_EQ(fault.callId, 2u) << c.what;
    }
}

// The service requires at least the Connect authentication level, while this client uses no
// security. The call must be refused as access denied, and Served stays at 0 because no handler
// ever ran.
TEST_F(Transport, AccessDeniedBelowTheServersMinimumLevel) {
    ServerOptions options = TestService::Open();
    options.security.minimumLevel = AuthLevel::Connect;
    TestService strict(options);
    Client client("127.0.0.1", strict.Port());
    CallReply reply;
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), E_ACCESSDENIED);
    EXPECT_EQ(reply.fault, kFaultAccessDenied);
    EXPECT_EQ(strict.Served(), 0);
}

// The single pooled connection carries a held call that times out after 300 ms. The server's late
// answer then arrives on that same connection, and the following echo must receive its own reply
// rather than the stale one.
TEST_F(Transport, ACallThatIsNeverAnsweredEndsAtItsDeadlineAndItsLateAnswerIsDropped) {
    ClientOptions options;
    options.maxConnections = 1;
    Client client = MakeClient(options);
    CallReply reply;
    // This first call sets up the association, so the deadline below measures only the held call
    // and not the connect and bind.
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);  // associated

    const auto held = test::Pattern(100, 3);
    CallRequest request{kTestInterface, test::kHold, held};
    request.timeout = 300ms;
    const auto start = Clock::now();
    EXPECT_EQ(client.Call(request, &reply), RPC_E_TIMEOUT);
    const auto elapsed = Clock::now() - start;
    // The elapsed time must be at least the 300 ms timeout, and at most 250 ms past it.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 300ms + 250ms);
    // This confirms the server really received the held call before releasing it, so the late
    // answer is actually sent.
    ASSERT_TRUE(service_.WaitHolding());
    service_.Release();  // the server now answers the abandoned call

    const auto fresh = test::Pattern(50, 5);
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho, fresh}, &reply), S_OK);
    EXPECT_EQ(reply.stub, fresh);
}

// The cancellation is attached to the caller thread through Scope. Cancelling must end the held
// call quickly, and every later call made in that scope must fail at once too. A call from the
// main thread, outside the scope, is unaffected.
TEST_F(Transport, ACancelledCallEndsAtOnceAndSoDoesEveryLaterCallOfItsThread) {
    Client client = MakeClient();
    CallCancellation cancellation;
    HRESULT held = S_OK, later = S_OK;
    Clock::time_point heldEnded{};
    std::thread caller([&] {
        CallCancellation::Scope scope(&cancellation);
        CallReply reply;
        CallRequest request{kTestInterface, test::kHold};
        // The 20 s timeout is far beyond the 1 s bound checked below, so only the cancellation can
        // end this call in time.
        request.timeout = 20s;
        held = client.Call(request, &reply);
        heldEnded = Clock::now();
        later = client.Call({kTestInterface, test::kEcho}, &reply);
    });
    ASSERT_TRUE(service_.WaitHolding());
    const auto cancelled = Clock::now();
    cancellation.Cancel();
    caller.join();
    EXPECT_EQ(held, RPC_E_CALL_CANCELED);
    // The held call must end within 1 s of Cancel being called.
    EXPECT_LT(heldEnded - cancelled, 1s);
    EXPECT_EQ(later, RPC_E_CALL_CANCELED);
    // Releasing lets the service answer the abandoned call instead of holding it past the test.
    service_.Release();

    // Other threads' calls are not this cancellation's.
    CallReply reply;
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);
}

TEST(TransportPeers, AServerThatNeverBindsIsUnavailableWithinTheConnectDeadline) {
    // Listening, never accepting: the connection completes in the kernel, no bind_ack comes.
    detail::Socket silent;
    uint16_t port = 0;
    // Port 0 lets the system pick a free port, which Listen reports back.
    ASSERT_EQ(detail::Socket::Listen("127.0.0.1", 0, &silent, &port), S_OK);
    ClientOptions options;
    options.connectTimeout = 300ms;
    Client client("127.0.0.1", port, options);
    CallReply reply;
    const auto start = Clock::now();
    // The loopback connect succeeds, but no bind_ack ever arrives, so the connect deadline is what
    // must end the call.
    EXPECT_EQ(client.Call({kTestInterface, 0}, &reply), RPC_S_SERVER_UNAVAILABLE_HR);
    // The call may take up to 250 ms beyond the 300 ms connect timeout.
    EXPECT_LT(Clock::now() - start, 300ms + 250ms);
}

TEST(TransportPeers, NoServerAtAllIsUnavailable) {
    uint16_t port = 0;
    {
        detail::Socket probe;
        // A port that was free a moment ago, chosen by binding to port 0 and then closing the
        // socket, so nothing listens there.
        ASSERT_EQ(detail::Socket::Listen("127.0.0.1", 0, &probe, &port), S_OK);
    }  // closed: nothing listens there now
    Client client("127.0.0.1", port);
    CallReply reply;
    EXPECT_EQ(client.Call({kTestInterface, 0}, &reply), RPC_S_SERVER_UNAVAILABLE_HR);
    // A name under the reserved .invalid domain never resolves, so name lookup fails before any
    // connect is tried.
    Client unknown("no-such-host.invalid", 135);
    EXPECT_EQ(unknown.Call({kTestInterface, 0}, &reply), RPC_S_SERVER_UNAVAILABLE_HR);
}

// A fake server that binds, reads the request, and then does `after` to the connection.
void FakeServer(detail::Socket& listener, const std::function<void(RawPeer&)>& after) {
    // The connection is accepted non-blocking and close-on-exec. If accept fails, the fake server
    // simply returns and the client sees a failed call.
    const int fd = accept4(listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    RawPeer peer;
    // The socket now owns the accepted descriptor and closes it when the peer is destroyed at the
    // end of this function.
    peer.socket() = detail::Socket(fd);
    std::vector<uint8_t> bytes;
    detail::Pdu bind;
    if (!peer.Read(&bytes, &bind))
        return;
    // A bind_ack with 5840 octets each way, association group 0x1234, secondary address "1", and
    // two results: the first accepts with NDR20, and the second has the fields 3, 0 and an empty
    // syntax, as given.
    detail::BindAckSpec ack{
        5840, 5840, 0x1234, "1", {{detail::kAcceptance, 0, kNdr20}, {3, 0, {}}}};
    // The ack answers the bind's own call id, so the client can match it to its bind.
    peer.Send(detail::Frame(detail::kBindAck, 3, bind.callId, detail::EncodeBindAckBody(ack)));
    detail::Pdu request;
    if (!peer.Read(&bytes, &request))
        return;
    // `after` runs only once the request has been read, so its action on the connection always
    // lands in the middle of the call.
    after(peer);
}

TEST(TransportPeers, APeerThatDropsMidCallFailsTheCall) {
    detail::Socket listener;
    uint16_t port = 0;
    ASSERT_EQ(detail::Socket::Listen("127.0.0.1", 0, &listener, &port), S_OK);
    std::thread server([&] {
        // The fake server runs only if a connection arrives within 5 s, so the thread cannot block
        // forever and join always returns.
        if (detail::WaitReadable(listener.Fd(), -1, Clock::now() + 5s) == 1)
            FakeServer(listener, [](RawPeer& peer) { peer.socket().Close(); });
    });
    Client client("127.0.0.1", port);
    CallReply reply;
    // The peer closes the connection after reading the request and sends no reply, which the
    // client reports as a failed call.
    EXPECT_EQ(client.Call({kTestInterface, 0}, &reply), RPC_S_CALL_FAILED_HR);
    server.join();
}

TEST(TransportPeers, AMalformedResponseIsAProtocolError) {
    detail::Socket listener;
    uint16_t port = 0;
    ASSERT_EQ(detail::Socket::Listen("127.0.0.1", 0, &listener, &port), S_OK);
    std::thread server([&] {
        if (detail::WaitReadable(listener.Fd(), -1, Clock::now() + 5s) == 1)
            FakeServer(listener, [](RawPeer& peer) {
                // A response whose frag_length claims less than its own header.
                auto pdu = detail::Frame(detail::kResponse, 3, 2, std::vector<uint8_t>(8));
                // Setting this octet to 10 makes frag_length 10, which is less than the 16-octet
                // header that every PDU starts with.
                pdu[8] = 10;
                peer.Send(pdu);
                // The fake server keeps the connection open until the client closes it, so the
                // error comes from parsing the response and not from a disconnect.
                peer.WaitClosed(5s);
            });
    });
    Client client("127.0.0.1", port);
    CallReply reply;
    // The client must classify the bad length as a protocol error, not as a dropped connection.
    EXPECT_EQ(client.Call({kTestInterface, 0}, &reply), RPC_S_PROTOCOL_ERROR_HR);
    server.join();
}

TEST_F(Transport, HostileFragmentsDropThePeer) {
    // Malformed fragments are dropped at once; the patient server waits 30 s for the rest of
    // a fragment, so only the impatient one may drop the unfinished fragment in time.
    ServerOptions patientOptions = TestService::Open();
    // Thirty seconds is far beyond the 5 s that WaitClosed allows, so the patient service can only
    // pass cases it drops at once.
    patientOptions.fragmentTimeout = 30s;
    TestService patient(patientOptions);
    ServerOptions impatientOptions = TestService::Open();
    impatientOptions.fragmentTimeout = 200ms;
    TestService impatient(impatientOptions);
    // A valid bind of one context for the test interface, with NDR20. Every case below is a copy
    // of it with damage added.
    auto bind =
        detail::Frame(detail::kBind, 3, 1,
                      detail::EncodeBindBody({5840, 5840, 0, {{0, kTestInterface, {kNdr20}}}}));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        TestService& service;
    };
    auto beyond = bind;
    // Octets 8 and 9 hold frag_length little-endian, so 0x00 followed by 0x90 gives 0x9000, which
    // is 36864.
    beyond[8] = 0x00;  // frag_length 0x9000: far beyond the data and the negotiated size
    beyond[9] = 0x90;
    auto unfinished = bind;
    // The fragment claims the bind's size plus 40 octets, but only the bind itself is sent, so the
    // impatient service's 200 ms fragmentTimeout must fire.
    unfinished[8] = uint8_t(bind.size() + 40);  // promises 40 octets that never come
    auto truncated = bind;
    truncated.resize(40);  // a bind cut inside its first presentation context
    // The length claims exactly the 40 octets that were kept, so the framing agrees with the data
    // and it is the bind body that is cut off.
    truncated[8] = 40;
    auto version = bind;
    // Only the first octet is changed, to 4. Everything else in the bind stays well-formed.
    version[0] = 4;
    const Case cases[] = {
        {"fragment length far beyond the data and the negotiated size", beyond, patient},
        {"a truncated bind", truncated, patient},
        {"another protocol version", version, patient},
        {"a fragment never finished", unfinished, impatient},
        {"a header never finished", std::vector<uint8_t>(bind.begin(), bind.begin() + 10),
         impatient},
    };
    // Each case uses a fresh peer on its chosen service. The case passes only if the server closes
    // the connection within 5 s.
    for (const Case& c : cases) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(c.service.Port()));
        ASSERT_TRUE(peer.Send(c.bytes));
        EXPECT_TRUE(peer.WaitClosed(5s)) << c.what;
    }
}

// With idleTimeout at 200 ms, a bound but idle raw peer must receive a shutdown PDU and then be
// disconnected. After that, a Client whose pooled connection the server closed while idle must
// notice this and open a new association for its next call.
TEST_F(Transport, IdleConnectionsAreClosedWithAShutdown) {
    ServerOptions options = TestService::Open();
    options.idleTimeout = 200ms;
    TestService service(options);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(service.Port()));
    ASSERT_TRUE(peer.Bind(kTestInterface));
    std::vector<uint8_t> bytes;
    detail::Pdu pdu;
    // Bind has already consumed the bind_ack, so the next PDU to arrive is the one the idle
    // timeout produces.
    ASSERT_TRUE(peer.Read(&bytes, &pdu, 2s));
    EXPECT_EQ(pdu.type, detail::kShutdown);
    EXPECT_TRUE(peer.WaitClosed(2s));

    // The client notices the closed pooled association and opens a new one.
    Client client("127.0.0.1", service.Port());
    CallReply reply;
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);
    const auto deadline = Clock::now() + 2s;
    // The loop waits up to 2 s for the server to close the client's now idle connection, yielding
    // in between.
    while (service.server().ConnectionCount() != 0 && Clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(service.server().ConnectionCount(), 0u);
    // The pooled association is gone on the server side, so this call only succeeds if the client
    // reconnects.
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho}, &reply), S_OK);
}

TEST_F(Transport, BindNegotiatesSyntaxesFeaturesAndGroups) {
    // The feature-negotiation syntax is built from the kFeatureUuid parts, with the first octet of
    // Data4 set to 3 and version 1.0.
    const SyntaxId feature{{detail::kFeatureUuidData1,
                            detail::kFeatureUuidData2,
                            detail::kFeatureUuidData3,
                            {3, 0, 0, 0, 0, 0, 0, 0}},
                           1,
                           0};
    // Offers 4280 octets each way, and association group 0, which asks the server for a new group.
    detail::BindSpec bind{4280, 4280, 0, {}};
    // Four contexts, each with its own expected result. Context 0 offers only NDR64 and is
    // rejected. Context 1 offers NDR64 and NDR20, and NDR20 is accepted. Context 2 carries the
    // feature syntax and gets a negotiate ack. Context 3 names an interface the server does not
    // have.
    bind.contexts.push_back({0, kTestInterface, {kNdr64}});
    bind.contexts.push_back({1, kTestInterface, {kNdr64, kNdr20}});
    bind.contexts.push_back({2, kTestInterface, {feature}});
    bind.contexts.push_back(
        {3, {MakeGuid("11111111-2222-3333-4444-555555555555"), 1, 0}, {kNdr20}});
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(service_.Port()));
    ASSERT_TRUE(peer.Send(detail::Frame(detail::kBind, 3, 1, detail::EncodeBindBody(bind))));
    std::vector<uint8_t> bytes;
    detail::Pdu ack;
    ASSERT_TRUE(peer.Read(&bytes, &ack));
    ASSERT_EQ(ack.type, detail::kBindAck);
    ASSERT_EQ(ack.results.size(), 4u);
    EXPECT_EQ(ack.results[0].result, detail::kProviderRejection);
    EXPECT_EQ(ack.results[0].reason, detail::kTransferSyntaxesNotSupported);
    EXPECT_EQ(ack.results[1].result, detail::kAcceptance);
    EXPECT_EQ(ack.results[1].transfer, kNdr20);
    EXPECT_EQ(ack.results[2].result, detail::kNegotiateAck);
    EXPECT_EQ(ack.results[2].reason, detail::kFeatureKeepOnOrphan);
    // A negotiate ack carries no transfer syntax, so the result's syntax stays the
    // default-constructed value.
    EXPECT_EQ(ack.results[2].transfer, SyntaxId{});
    EXPECT_EQ(ack.results[3].reason, detail::kAbstractSyntaxNotSupported);
    // The server answers with the client's own 4280, not its larger 5840.
    EXPECT_EQ(ack.maxXmit, 4280);
    // The secondary address is the server's port written as a decimal string.
    EXPECT_EQ(ack.secondaryAddress, std::to_string(service_.Port()));
    EXPECT_NE(ack.assocGroup, 0u);

    // A second connection joins the group; an unknown group is refused.
    for (auto [group, joins] :
         {std::pair{ack.assocGroup, true}, std::pair{ack.assocGroup + 1, false}}) {
        // The existing group is accepted and echoed back in the bind_ack. The group one above it
        // is answered with a bind_nak.
        RawPeer second;
        ASSERT_TRUE(second.Connect(service_.Port()));
        detail::BindSpec join{5840, 5840, group, {{0, kTestInterface, {kNdr20}}}};
        ASSERT_TRUE(second.Send(detail::Frame(detail::kBind, 3, 1, detail::EncodeBindBody(join))));
        detail::Pdu answer;
        ASSERT_TRUE(second.Read(&bytes, &answer));
        EXPECT_EQ(answer.type, joins ? detail::kBindAck : detail::kBindNak);
        if (joins) {
            EXPECT_EQ(answer.assocGroup, group);
        }
    }
}

// Big-endian PDUs as such a peer writes them.
std::vector<uint8_t> BigEndian(std::initializer_list<std::pair<uint64_t, int>> fields) {
    // Each value is written over `size` octets, most significant first. For example, {5840, 2}
    // gives 0x16 0xD0, and {0x0500, 2} gives 05 00.
    std::vector<uint8_t> out;
    for (auto [value, size] : fields)
        for (int i = size - 1; i >= 0; --i)
            out.push_back(uint8_t(value >> (8 * i)));
    return out;
}

// The bind and the request are built by hand in big-endian order. The server must decode them,
// answer in little-endian, and tell the handler the request's byte order so that it reads the stub
// correctly.
TEST_F(Transport, BigEndianPeersAreServed) {
    const GUID& g = kTestInterface.uuid;
    // Encodes a syntax id as the GUID's Data1, Data2 and Data3 big-endian, then Data4 as raw
    // octets, then a 4-octet version, for 20 octets in all.
    auto syntax = [](const GUID& u, uint32_t version) {
        std::vector<uint8_t> s = BigEndian({{u.Data1, 4}, {u.Data2, 2}, {u.Data3, 2}});
        s.insert(s.end(), u.Data4, u.Data4 + 8);
        auto v = BigEndian({{version, 4}});
        s.insert(s.end(), v.begin(), v.end());
        return s;
    };
    auto header = [](uint8_t type, uint16_t length, uint32_t callId) {
        // The 16-octet common header: version octets 05 00, the PDU type, flags 3 (first and last
        // fragment), four zero drep octets marking big-endian integers, the fragment length, a
        // zero auth length, and the call id.
        return BigEndian(
            {{0x0500, 2}, {type, 1}, {3, 1}, {0x00000000, 4}, {length, 2}, {0, 2}, {callId, 4}});
    };
    std::vector<uint8_t> body =
        BigEndian({{5840, 2}, {5840, 2}, {0, 4}, {0x01000000, 4}, {0, 2}, {0x0100, 2}});
    for (auto& part : {syntax(g, 1), syntax(kNdr20.uuid, 2)})
        body.insert(body.end(), part.begin(), part.end());
    // The body is 16 octets plus two 20-octet syntaxes, 56 in all, so the bind's frag_length is 16
    // + 56 = 72.
    auto bind = header(detail::kBind, uint16_t(16 + body.size()), 1);
    bind.insert(bind.end(), body.begin(), body.end());
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(service_.Port()));
    ASSERT_TRUE(peer.Send(bind));
    std::vector<uint8_t> bytes;
    detail::Pdu ack;
    ASSERT_TRUE(peer.Read(&bytes, &ack));
    ASSERT_EQ(ack.type, detail::kBindAck);
    ASSERT_EQ(ack.results.size(), 1u);
    EXPECT_EQ(ack.results[0].result, detail::kAcceptance);

    // kDescribe with a big-endian u32 0x01020304 in the stub.
    auto request = header(detail::kRequest, 16 + 8 + 4, 2);
    for (auto& part : {BigEndian({{4, 4}, {0, 2}, {test::kDescribe, 2}, {0x01020304, 4}})})
        request.insert(request.end(), part.begin(), part.end());
    ASSERT_TRUE(peer.Send(request));
    detail::Pdu response;
    ASSERT_TRUE(peer.Read(&bytes, &response));
    ASSERT_EQ(response.type, detail::kResponse);
    EXPECT_TRUE(response.littleEndian);  // we always answer little-endian
    NdrReader r(detail::StubOf(response, bytes));
    EXPECT_EQ(r.U32(), test::kDescribe);
    // These reads skip the opnum's neighbours: the u32 expected to be 1 in the association test,
    // the object GUID, and the connection identifier.
    r.U32();
    r.Guid();
    r.U32();
    EXPECT_EQ(r.U32(), 0u);           // the handler was told the request is big-endian
    EXPECT_EQ(r.U32(), 0x01020304u);  // and read it right
}

// Eight threads each make 20 echo calls, 160 in all, over at most three connections. Odd threads
// use the test interface and even threads the second one, so contexts are switched under
// contention. Every stub differs in size and fill, so a reply handed to the wrong caller fails the
// comparison.
TEST_F(Transport, ManyCallersAtOnceShareTheSmallPool) {
    ClientOptions options;
    options.maxConnections = 3;
    Client client = MakeClient(options);
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const auto stub = test::Pattern(100 + t * 37 + i, uint8_t(t + 1));
                CallReply reply;
                if (client.Call(
                        {t % 2 ? kTestInterface : test::kSecondInterface, test::kEcho, stub},
                        &reply) == S_OK &&
                    reply.stub == stub)
                    ++ok;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(ok, 160);
    // The pool limit holds on the server side too: no more than three connections, even with eight
    // threads calling at once.
    EXPECT_LE(service_.server().ConnectionCount(), 3u);
}

// Work a calling thread serves while its calls wait (ServeWhileWaiting): an event descriptor,
// and what serving it did. Serving releases the service's held calls, so a call held by the
// service can only end once its caller (or another waiter) has served.
struct WaitingWork {
    // An eventfd created in the fixture's SetUp. Post makes it readable, and Serve drains it.
    static inline int event = -1;
    static inline TestService* service = nullptr;
    static inline std::atomic<int> serves{0};
    // Counts the times Serve ran while the eventfd had nothing pending, which would mean the
    // caller was woken for nothing.
    static inline std::atomic<int> idleServes{0};  // run with nothing to serve
    static inline std::thread::id servedOn;
    // Set by the holder thread once its held call returns. Serve reads it to record whether it ran
    // while that call was still held.
    static inline std::atomic<bool> heldCallEnded{false};
    static inline std::atomic<bool> servedWhileHeld{false};

    // Serve notes whether the held call was still pending, and polls with a zero timeout to learn
    // whether work was really posted. It then drains the counter, records the thread it ran on,
    // and releases the service's held calls.
    static void Serve() {
        servedWhileHeld = !heldCallEnded;
        pollfd p{event, POLLIN, 0};
        if (poll(&p, 1, 0) != 1)
            ++idleServes;
        uint64_t count;
        // Without EFD_SEMAPHORE, read returns the whole count and resets it to zero. Because the
        // descriptor is non-blocking, an empty counter makes the read fail instead of blocking.
        [[maybe_unused]] auto n = read(event, &count, sizeof count);
        servedOn = std::this_thread::get_id();
        ++serves;
        service->Release();
    }
    // Adding 1 to the eventfd counter makes the descriptor readable until Serve reads it.
    static void Post() {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = write(event, &one, sizeof one);
    }
};

// Static state persists from one test to the next, so SetUp gives each test a fresh eventfd and
// resets every counter and flag.
class ServingTransport : public Transport {
  protected:
    void SetUp() override {
        Transport::SetUp();
        WaitingWork::event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(WaitingWork::event, 0);
        WaitingWork::service = &service_;
        WaitingWork::serves = 0;
        WaitingWork::idleServes = 0;
        WaitingWork::servedOn = {};
        WaitingWork::heldCallEnded = false;
        WaitingWork::servedWhileHeld = false;
    }
    void TearDown() override { close(WaitingWork::event); }
};

// The held call is answered only after Serve releases it. The work is posted only once the server
// holds the call, so the call can finish only if Call itself runs Serve on this thread while it
// waits.
TEST_F(ServingTransport, ACallerServesItsWorkWhileItWaitsForTheAnswer) {
    ClientOptions options;
    options.callTimeout = 60s;  // longer than the service holds a call unreleased
    Client client = MakeClient(options);
    const auto held = test::Pattern(64, 9);
    std::thread poster([&] {
        if (service_.WaitHolding())
            WaitingWork::Post();
    });
    CallReply reply;
    {
        // While this object is in scope, a waiting Call on this thread watches the event and runs
        // Serve when the event is ready.
        ServeWhileWaiting serving(WaitingWork::event, WaitingWork::Serve);
        EXPECT_EQ(client.Call({kTestInterface, test::kHold, held}, &reply), S_OK);
    }
    poster.join();
    EXPECT_EQ(reply.stub, held);
    EXPECT_EQ(WaitingWork::serves, 1) << "served once, when the work came";
    EXPECT_EQ(WaitingWork::idleServes, 0) << "woken for nothing";
    EXPECT_EQ(WaitingWork::servedOn, std::this_thread::get_id());

    // Outside the scope the thread no longer watches the work.
    WaitingWork::Post();
    ASSERT_EQ(client.Call({kTestInterface, test::kEcho, held}, &reply), S_OK);
    EXPECT_EQ(WaitingWork::serves, 1);
}

// A holder thread's held call occupies the only pooled connection. The work is posted before this
// thread calls, so this thread must serve it while queued for the connection. Serving releases the
// hold, which frees the connection for this thread's echo.
TEST_F(ServingTransport, ACallerWaitingForAConnectionOfThePoolServesItsWork) {
    ClientOptions options;
    options.maxConnections = 1;
    options.callTimeout = 60s;
    Client client = MakeClient(options);
    // Another thread's held call has the only connection until this thread serves its work.
    HRESULT heldResult = E_FAIL;
    std::thread holder([&] {
        CallReply reply;
        heldResult = client.Call({kTestInterface, test::kHold}, &reply);
        WaitingWork::heldCallEnded = true;
    });
    ASSERT_TRUE(service_.WaitHolding());
    WaitingWork::Post();
    const auto stub = test::Pattern(32, 4);
    CallReply reply;
    {
        ServeWhileWaiting serving(WaitingWork::event, WaitingWork::Serve);
        EXPECT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), S_OK);
    }
    holder.join();
    EXPECT_EQ(heldResult, S_OK);
    EXPECT_EQ(reply.stub, stub);
    EXPECT_EQ(WaitingWork::serves, 1);
    // True only if Serve ran before the holder's call had returned, that is, while this thread was
    // still waiting for the connection.
    EXPECT_TRUE(WaitingWork::servedWhileHeld) << "served while it waited for the connection";
    EXPECT_EQ(WaitingWork::servedOn, std::this_thread::get_id());
}

// One thread holds the only connection, and a second thread's call waits for it under a
// cancellation. Cancelling must end the wait with RPC_E_CALL_CANCELED even though the connection
// is never freed in the meantime.
TEST_F(Transport, ACallWaitingForAConnectionOfThePoolIsCancelledAtOnce) {
    ClientOptions options;
    options.maxConnections = 1;
    Client client = MakeClient(options);
    std::thread holder([&] {
        CallReply reply;
        client.Call({kTestInterface, test::kHold}, &reply);
    });
    ASSERT_TRUE(service_.WaitHolding());
    CallCancellation cancellation;
    HRESULT waited = S_OK;
    std::thread caller([&] {
        CallCancellation::Scope scope(&cancellation);
        CallReply reply;
        CallRequest request{kTestInterface, test::kEcho};
        request.timeout = 20s;
        waited = client.Call(request, &reply);
    });
    cancellation.Cancel();
    caller.join();
    EXPECT_EQ(waited, RPC_E_CALL_CANCELED);
    // A zero wait checks that the hold is still in place, so the cancelled call did not end
    // because the connection was freed.
    EXPECT_TRUE(service_.WaitHolding(0ms)) << "ended while the only connection was still held";
    service_.Release();
    holder.join();
}

// The server refuses any request over 64 KiB. One octet over the limit gives access denied without
// running the handler, while exactly 64 KiB succeeds even though the refusal dropped the earlier
// connection.
TEST_F(Transport, AnOversizedRequestIsRefusedAndThePeerDropped) {
    ServerOptions options = TestService::Open();
    options.maxRequest = 64 * 1024;
    TestService small(options);
    Client client("127.0.0.1", small.Port());
    CallReply reply;
    const auto stub = test::Pattern(64 * 1024 + 1);
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho, stub}, &reply), E_ACCESSDENIED);
    EXPECT_EQ(small.Served(), 0);
    const auto fits = test::Pattern(64 * 1024);
    EXPECT_EQ(client.Call({kTestInterface, test::kEcho, fits}, &reply), S_OK);
}

// The fragmenter and the reassembler on their own.
TEST(Fragments, SizesFlagsAndAllocHintsOfAFragmentedRequest) {
    const auto stub = test::Pattern(10000);
    const GUID object = MakeGuid("00112233-4455-6677-8899-AABBCCDDEEFF");
    // An outgoing request that carries the object GUID and the 10000-octet stub.
    detail::OutgoingCall call{detail::kRequest, 9, 1, 4, &object, stub};
    std::vector<std::vector<uint8_t>> fragments;
    // The callback receives each fragment as it is produced and copies it. The callback's S_OK
    // lets sending go on.
    ASSERT_EQ(detail::SendFragments(call, 1432, {},
                                    [&](std::span<const uint8_t> f) {
                                        fragments.emplace_back(f.begin(), f.end());
                                        return S_OK;
                                    }),
              S_OK);
    // Seven fragments of at most 1432 octets, each losing at least 16 to its header, carry at most
    // 7 × 1416 = 9912 stub octets. That is short of 10000, so more than seven fragments are
    // needed.
    ASSERT_GT(fragments.size(), 7u);
    detail::Reassembler reassembler(1 << 20);
    size_t remaining = stub.size();
    for (size_t i = 0; i < fragments.size(); ++i) {
        detail::Pdu pdu;
        ASSERT_EQ(detail::DecodePdu(fragments[i], &pdu), S_OK);
        EXPECT_LE(fragments[i].size(), 1432u);
        EXPECT_EQ(bool(pdu.flags & detail::kFirstFrag), i == 0);
        EXPECT_EQ(bool(pdu.flags & detail::kLastFrag), i + 1 == fragments.size());
        // The alloc hint is the number of stub octets still to send, including this fragment's:
        // 10000 for the first fragment, then smaller each time.
        EXPECT_EQ(pdu.allocHint, remaining);
        EXPECT_EQ(pdu.object, object);
        const auto part = detail::StubOf(pdu, fragments[i]);
        remaining -= part.size();
        // Add returns S_FALSE while more fragments are expected, and S_OK on the last one.
        EXPECT_EQ(reassembler.Add(pdu, part), i + 1 == fragments.size() ? S_OK : S_FALSE);
    }
    EXPECT_EQ(reassembler.Take(), stub);
}

TEST(Fragments, TheReassemblerRefusesFragmentsOutOfStep) {
    // Builds a request PDU header with no stub. Flags 1 mark the first fragment, 2 the last, and 0
    // a middle fragment.
    auto pdu = [](uint32_t callId, uint8_t flags, uint16_t opnum = 0) {
        detail::Pdu p;
        p.type = detail::kRequest;
        p.callId = callId;
        p.flags = flags;
        p.opnum = opnum;
        return p;
    };
    const std::vector<uint8_t> part(100, 1);
    struct Case {
        const char* what;
        std::vector<detail::Pdu> fragments;
        HRESULT last;
    };
    // Each part is 100 octets. With a bound of 250, the third part brings the total to 300 and
    // fails with E_OUTOFMEMORY. "In step" uses a bound of 299, which shows that the limit is
    // exceeded by the third part even when the fragment order is right.
    const Case cases[] = {
        {"continuation first", {pdu(1, 0)}, RPC_S_PROTOCOL_ERROR_HR},
        {"first twice", {pdu(1, 1), pdu(1, 1)}, RPC_S_PROTOCOL_ERROR_HR},
        {"another call id", {pdu(1, 1), pdu(2, 2)}, RPC_S_PROTOCOL_ERROR_HR},
        {"another operation", {pdu(1, 1, 0), pdu(1, 2, 1)}, RPC_S_PROTOCOL_ERROR_HR},
        {"beyond the bound", {pdu(1, 1), pdu(1, 0), pdu(1, 0)}, E_OUTOFMEMORY},
        {"in step", {pdu(1, 1), pdu(1, 0), pdu(1, 2)}, E_OUTOFMEMORY},
    };
    for (const Case& c : cases) {
        // Only the "in step" case gets the bound of 299; every other case uses 250.
        detail::Reassembler r(c.what == std::string("in step") ? 299 : 250);
        HRESULT hr = S_OK;
        for (const auto& f : c.fragments)
            hr = r.Add(f, part);
        EXPECT_EQ(hr, c.last) << c.what;
        // After any failure the reassembler must have dropped the partial call, so it is no longer
        // active.
        EXPECT_FALSE(r.Active()) << c.what;
    }
    // Three 100-octet parts fit a bound of exactly 300, and Take returns all of them.
    detail::Reassembler fits(300);
    EXPECT_EQ(fits.Add(pdu(1, 1), part), S_FALSE);
    EXPECT_EQ(fits.Add(pdu(1, 0), part), S_FALSE);
    EXPECT_EQ(fits.Add(pdu(1, 2), part), S_OK);
    EXPECT_EQ(fits.Take().size(), 300u);
}

}  // namespace
}  // namespace korva::rpc

namespace korva::rpc {
namespace {

// The verification trailer: found at the end of a stub, checked against the call, stripped.
class VerificationTrailer : public ::testing::Test {
  protected:
    // The expected trailer fields match the request the server test sends: drep 0x10 for
    // little-endian, call id 2, context 0 and the kEcho opnum on the test interface with NDR20.
    detail::VerificationExpect Call() const {
        detail::VerificationExpect e;
        e.drep[0] = 0x10;
        e.callId = 2;
        e.contextId = 0;
        e.opnum = test::kEcho;
        e.abstract = kTestInterface;
        e.transfer = kNdr20;
        return e;
    }
};

// Each case changes one field of what the trailer claims, or clears the bind's header-signing
// offer. The checker must accept only a trailer that matches the call exactly.
TEST_F(VerificationTrailer, AMatchingTrailerIsFoundAndAWrongOneRefused) {
    const auto stub = test::Pattern(37);
    struct Case {
        const char* what;
        std::function<void(detail::VerificationExpect&)> sent;
        bool headerSigningInBind;
        detail::Verification expected;
    };
    const Case cases[] = {
        {"as the call was made", [](auto&) {}, true, detail::Verification::Valid},
        {"another call id", [](auto& e) { e.callId = 3; }, true, detail::Verification::Invalid},
        {"another operation", [](auto& e) { e.opnum = 1; }, true, detail::Verification::Invalid},
        {"another interface", [](auto& e) { e.abstract = test::kSecondInterface; }, true,
         detail::Verification::Invalid},
        {"another byte order", [](auto& e) { e.drep[0] = 0; }, true, detail::Verification::Invalid},
        {"header signing the bind did not offer", [](auto&) {}, false,
         detail::Verification::Invalid},
    };
    for (const Case& c : cases) {
        auto sent = Call();
        c.sent(sent);
        std::vector<uint8_t> withTrailer = stub;
        // The trailer always claims that the client supports header signing, so a bind that did
        // not offer it makes the trailer invalid.
        detail::AppendVerificationTrailer(&withTrailer, sent, /*clientSupportsHeaderSigning=*/true);
        auto expect = Call();
        expect.bindOfferedHeaderSigning = c.headerSigningInBind;
        // On success, length receives the stub's length without the trailer. Here that is 37
        // rounded up to 40.
        size_t length = 0;
        EXPECT_EQ(detail::CheckVerificationTrailer(withTrailer, expect, &length), c.expected)
            << c.what;
        if (c.expected == detail::Verification::Valid) {
            EXPECT_EQ(length, 40u) << c.what;  // the stub padded to 4
        }
    }
    size_t length = 0;
    // A stub with no trailer is Absent, not Invalid, so plain calls still pass.
    EXPECT_EQ(detail::CheckVerificationTrailer(stub, Call(), &length),
              detail::Verification::Absent);
    // The signature alone, without well-formed commands ending the stub, is stub data.
    std::vector<uint8_t> lookalike = {0x8a, 0xe3, 0x13, 0x71, 0x02, 0xf4, 0x36, 0x71, 1, 0, 4, 0};
    // These twelve octets begin with the same eight octets as the unknown-command stubs below, but
    // they are not followed by well-formed commands.
    EXPECT_EQ(detail::CheckVerificationTrailer(lookalike, Call(), &length),
              detail::Verification::Absent);
    // An unknown command the server must process is refused; one it may ignore is ignored.
    for (uint16_t command : {0x8007, 0x0007}) {
        // Each stub is the eight leading octets, then the command with 0x4000 also set, written
        // little-endian, a length of 4, and four zero octets.
        std::vector<uint8_t> unknown = {0x8a, 0xe3, 0x13, 0x71, 0x02, 0xf4, 0x36, 0x71};
        const uint16_t flagged = command | 0x4000;
        for (uint8_t b : {uint8_t(flagged), uint8_t(flagged >> 8), uint8_t(4), uint8_t(0),
                          uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0)})
            unknown.push_back(b);
        // The stub is Invalid when the command's 0x8000 bit is set, and Valid when it is clear.
        EXPECT_EQ(detail::CheckVerificationTrailer(unknown, Call(), &length),
                  command & 0x8000 ? detail::Verification::Invalid : detail::Verification::Valid);
    }
}

// The server checks the trailer itself. A good trailer is stripped, so the echo returns just the
// 24-octet stub. A trailer claiming opnum 3 for a kEcho request is answered with an access-denied
// fault.
TEST_F(VerificationTrailer, TheServerStripsAGoodTrailerAndRefusesABadOne) {
    TestService service;
    const auto stub = test::Pattern(24);
    for (bool good : {true, false}) {
        RawPeer peer;
        ASSERT_TRUE(peer.Connect(service.Port()));
        ASSERT_TRUE(peer.Bind(kTestInterface));
        auto sent = Call();
        if (!good) {
            sent.opnum = 3;
        }
        std::vector<uint8_t> withTrailer = stub;
        // False means the trailer does not claim header signing, and the raw bind does not offer
        // it either.
        detail::AppendVerificationTrailer(&withTrailer, sent, false);
        ASSERT_TRUE(peer.Send(test::RequestPdu(2, 0, test::kEcho, withTrailer)));
        std::vector<uint8_t> bytes;
        detail::Pdu reply;
        ASSERT_TRUE(peer.Read(&bytes, &reply));
        if (good) {
            ASSERT_EQ(reply.type, detail::kResponse);
            const auto echoed = detail::StubOf(reply, bytes);
            EXPECT_EQ(std::vector<uint8_t>(echoed.begin(), echoed.end()), stub);
        } else {
            ASSERT_EQ(reply.type, detail::kFault);
            EXPECT_EQ(reply.status, kFaultAccessDenied);
        }
    }
}

}  // namespace
}  // namespace korva::rpc
