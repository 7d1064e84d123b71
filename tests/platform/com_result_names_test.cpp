// The names and texts of the codes the COM, RPC and DCOM layers return, and the per-thread note
// that tells why the last failure happened.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/com/hresult.h"
#include "platform/com/remote_results.h"
#include "platform/dcom/activation.h"
#include "platform/dcom/dcom_types.h"
#include "platform/dcom/exporter.h"
#include "platform/rpc/security.h"

namespace korva::test {
namespace {

using namespace korva::dcom;
using namespace korva::rpc;

// Declared with the surrogates of the activation service (tools/dcomd).
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHResult(0x80080005);

struct Named {
    HRESULT code;
    uint32_t value;  // as Windows numbers it
    const char* name;
};

// Every code a layer of this system returns or passes on from a peer, with its Windows value.
constexpr Named kLayerCodes[] = {
    {RPC_S_INVALID_BINDING_HR, 0x800706A6, "RPC_S_INVALID_BINDING"},
    {RPC_S_UNKNOWN_IF_HR, 0x800706B5, "RPC_S_UNKNOWN_IF"},
    {RPC_S_OUT_OF_RESOURCES_HR, 0x800706B9, "RPC_S_OUT_OF_RESOURCES"},
    {RPC_S_SERVER_UNAVAILABLE_HR, 0x800706BA, "RPC_S_SERVER_UNAVAILABLE"},
    {RPC_S_SERVER_TOO_BUSY_HR, 0x800706BB, "RPC_S_SERVER_TOO_BUSY"},
    {RPC_S_CALL_FAILED_HR, 0x800706BE, "RPC_S_CALL_FAILED"},
    {RPC_S_CALL_FAILED_DNE_HR, 0x800706BF, "RPC_S_CALL_FAILED_DNE"},
    {RPC_S_PROTOCOL_ERROR_HR, 0x800706C0, "RPC_S_PROTOCOL_ERROR"},
    {RPC_S_UNSUPPORTED_TRANS_SYN_HR, 0x800706C2, "RPC_S_UNSUPPORTED_TRANS_SYN"},
    {RPC_S_PROCNUM_OUT_OF_RANGE_HR, 0x800706D1, "RPC_S_PROCNUM_OUT_OF_RANGE"},
    {RPC_S_UNKNOWN_AUTHN_SERVICE_HR, 0x800706D3, "RPC_S_UNKNOWN_AUTHN_SERVICE"},
    {EPT_S_NOT_REGISTERED_HR, 0x800706D9, "EPT_S_NOT_REGISTERED"},
    {RPC_X_BAD_STUB_DATA_HR, 0x800706F7, "RPC_X_BAD_STUB_DATA"},
    {RPC_S_CALL_CANCELLED_HR, 0x8007071A, "RPC_S_CALL_CANCELLED"},
    {RPC_S_SEC_PKG_ERROR_HR, 0x80070721, "RPC_S_SEC_PKG_ERROR"},
    {OR_INVALID_OXID_HR, 0x80070776, "OR_INVALID_OXID"},
    {OR_INVALID_OID_HR, 0x80070777, "OR_INVALID_OID"},
    {OR_INVALID_SET_HR, 0x80070778, "OR_INVALID_SET"},
    {WSAHOST_NOT_FOUND_HR, 0x80072AF9, "WSAHOST_NOT_FOUND"},
    {RPC_E_CALL_REJECTED, 0x80010001, "RPC_E_CALL_REJECTED"},
    {RPC_E_CALL_CANCELED, 0x80010002, "RPC_E_CALL_CANCELED"},
    {RPC_E_SERVER_DIED, 0x80010007, "RPC_E_SERVER_DIED"},
    {RPC_E_SERVER_DIED_DNE, 0x80010012, "RPC_E_SERVER_DIED_DNE"},
    {RPC_E_SERVERFAULT, 0x80010105, "RPC_E_SERVERFAULT"},
    {RPC_E_CHANGED_MODE, 0x80010106, "RPC_E_CHANGED_MODE"},
    {RPC_E_DISCONNECTED, 0x80010108, "RPC_E_DISCONNECTED"},
    {RPC_E_VERSION_MISMATCH, 0x80010110, "RPC_E_VERSION_MISMATCH"},
    {RPC_E_INVALID_OXID, 0x80010112, "RPC_E_INVALID_OXID"},
    {RPC_E_INVALID_IPID, 0x80010113, "RPC_E_INVALID_IPID"},
    {RPC_E_INVALID_OBJECT, 0x80010114, "RPC_E_INVALID_OBJECT"},
    {RPC_E_TOO_LATE, 0x80010119, "RPC_E_TOO_LATE"},
    {RPC_E_ACCESS_DENIED, 0x8001011B, "RPC_E_ACCESS_DENIED"},
    {RPC_E_REMOTE_DISABLED, 0x8001011C, "RPC_E_REMOTE_DISABLED"},
    {RPC_E_INVALID_OBJREF, 0x8001011D, "RPC_E_INVALID_OBJREF"},
    {RPC_E_TIMEOUT, 0x8001011F, "RPC_E_TIMEOUT"},
    {E_ABORT, 0x80004004, "E_ABORT"},
    {CO_E_BAD_SERVER_NAME, 0x80004014, "CO_E_BAD_SERVER_NAME"},
    {CO_E_LAUNCH_PERMSSION_DENIED, 0x8000401B, "CO_E_LAUNCH_PERMSSION_DENIED"},
    {CO_E_SERVER_START_TIMEOUT, 0x8000401E, "CO_E_SERVER_START_TIMEOUT"},
    {CO_E_NOT_SUPPORTED, 0x80004021, "CO_E_NOT_SUPPORTED"},
    {CO_E_SERVER_EXEC_FAILURE, 0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
    {REGDB_E_CLASSNOTREG, 0x80040154, "REGDB_E_CLASSNOTREG"},
    {E_ACCESSDENIED, 0x80070005, "E_ACCESSDENIED"},
    {SEC_E_INTERNAL_ERROR, 0x80090304, "SEC_E_INTERNAL_ERROR"},
    {SEC_E_SECPKG_NOT_FOUND, 0x80090305, "SEC_E_SECPKG_NOT_FOUND"},
    {SEC_E_INVALID_TOKEN, 0x80090308, "SEC_E_INVALID_TOKEN"},
    {SEC_E_LOGON_DENIED, 0x8009030C, "SEC_E_LOGON_DENIED"},
    {SEC_E_NO_CREDENTIALS, 0x8009030E, "SEC_E_NO_CREDENTIALS"},
    {SEC_E_MESSAGE_ALTERED, 0x8009030F, "SEC_E_MESSAGE_ALTERED"},
    {SEC_E_OUT_OF_SEQUENCE, 0x80090310, "SEC_E_OUT_OF_SEQUENCE"},
};

// Walks every row and checks four things: the constant's bit pattern, the name HResultName gives
// back, that HResultText has a text other than the fallback "Unknown error", and the exact
// DescribeHResult format. For E_ABORT that format is "E_ABORT (0x80004004): " followed by
// HResultText(E_ABORT).
TEST(ResultNames, EveryCodeOfTheRpcAndDcomLayersHasItsWindowsValueNameAndAText) {
    for (const Named& c : kLayerCodes) {
        char hex[16];
        // "%08X" gives eight upper-case hex digits after "0x", ten characters plus the NUL, which
        // fits the 16-byte buffer. The value is also streamed into the name check, so a failing
        // row can be found by its number.
        std::snprintf(hex, sizeof hex, "0x%08X", c.value);
        // The cast to uint32_t compares the constant's bits with the table's value. It catches a
        // constant built from a different value, such as a different facility.
        EXPECT_EQ(static_cast<uint32_t>(c.code), c.value) << c.name;
        EXPECT_EQ(HResultName(c.code), c.name) << hex;
        const std::string text = HResultText(c.code);
        // "Unknown error" is the text for a code the text lookup has no entry for. A row that gets
        // it has no text of its own.
        EXPECT_NE(text, "Unknown error") << c.name;
        EXPECT_EQ(DescribeHResult(c.code), std::string(c.name) + " (" + hex + "): " + text);
    }
}

// The codes a user meets first when a machine cannot be used say what to do about it.
TEST(ResultNames, TheTextsOfSetUpMistakesNameTheirRemedy) {
    // Each case pairs a code with a phrase its text must contain. A code may appear more than
    // once, as SEC_E_NO_CREDENTIALS does, to require several hints in one text.
    const struct {
        HRESULT code;
        const char* remedy;
    } cases[] = {
        {SEC_E_NO_CREDENTIALS, "credentials file"},
        {SEC_E_NO_CREDENTIALS, "chmod 600"},
        {SEC_E_LOGON_DENIED, "password"},
        {WSAHOST_NOT_FOUND_HR, "address"},
        {RPC_S_SERVER_UNAVAILABLE_HR, "firewall"},
        {RPC_E_REMOTE_DISABLED, "regsvr --remote"},
        {REGDB_E_CLASSNOTREG, "regsvr"},
        {RPC_E_TIMEOUT, "KORVA_DCOM_CALL_TIMEOUT_MS"},
    };
    // find searches for the phrase anywhere in the text and is case sensitive. On failure the name
    // and the whole text are printed, so the missing hint can be seen in context.
    for (const auto& c : cases)
        EXPECT_NE(HResultText(c.code).find(c.remedy), std::string::npos)
            << HResultName(c.code) << ": " << HResultText(c.code);
}

TEST(FailureNotes, BelongToTheirThreadAndToTheCodeTheyWereNotedWith) {
    // Starts from no note, so a note left by an earlier test on this thread cannot change the
    // first check.
    ClearFailureNote();
    // With no note, DescribeFailure gives exactly the DescribeHResult text.
    EXPECT_EQ(DescribeFailure(SEC_E_NO_CREDENTIALS), DescribeHResult(SEC_E_NO_CREDENTIALS));
    NoteFailure(SEC_E_NO_CREDENTIALS, "/tmp/credentials has no entry for plant-a");
    EXPECT_EQ(FailureNote(SEC_E_NO_CREDENTIALS), "/tmp/credentials has no entry for plant-a");
    // A note answers only for the code it was recorded with. Asking with any other code gives the
    // empty string.
    EXPECT_EQ(FailureNote(E_ACCESSDENIED), "") << "a note tells about its own code only";
    // With a note, DescribeFailure appends ". " and the note to the DescribeHResult text.
    EXPECT_EQ(
        DescribeFailure(SEC_E_NO_CREDENTIALS),
        DescribeHResult(SEC_E_NO_CREDENTIALS) + ". /tmp/credentials has no entry for plant-a");
    NoteFailure(SEC_E_NO_CREDENTIALS, "the file has no entry");
    // The expected ending shows two things. The second NoteFailure replaced the first note.
    // DescribeFailure upper-cases the note's first letter, so "the file has no entry" ends the
    // text as "The file has no entry"; the earlier note began with "/" and stayed as it was.
    EXPECT_EQ(DescribeFailure(SEC_E_NO_CREDENTIALS),
              DescribeHResult(SEC_E_NO_CREDENTIALS) + ". The file has no entry");
    std::string other = "unset";
    // The lambda captures `other` by reference, and join comes before the read. The new thread
    // sees no note for the same code, so notes are kept per thread.
    std::thread([&] { other = FailureNote(SEC_E_NO_CREDENTIALS); }).join();
    EXPECT_EQ(other, "");
    std::string why;
    // LastFailureNote returns the code of the current note and writes the note as it was given,
    // still in lower case, into `why`.
    EXPECT_EQ(LastFailureNote(&why), SEC_E_NO_CREDENTIALS);
    EXPECT_EQ(why, "the file has no entry");
    // The thread keeps one note only: noting E_ACCESSDENIED drops the note for
    // SEC_E_NO_CREDENTIALS.
    NoteFailure(E_ACCESSDENIED, "later");
    EXPECT_EQ(FailureNote(SEC_E_NO_CREDENTIALS), "") << "the next note replaces it";
    // Clears at the end, so later tests on this thread also start with no note.
    ClearFailureNote();
    EXPECT_EQ(FailureNote(E_ACCESSDENIED), "");
}

}  // namespace
}  // namespace korva::test
