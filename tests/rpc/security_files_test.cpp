// The client's credentials file and the server's choice of who may bind at which level.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/com/remote_results.h"
#include "platform/rpc/credentials_file.h"
#include "platform/rpc/security.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/private_registry.h"

namespace korva::rpc {
namespace {

// Each test gets its own temporary directory for credentials files, and the directory is removed
// after the test.
class CredentialsFile : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = test::MakeTempDirectory("korva-credentials"); }
    void TearDown() override { test::RemoveTree(dir_); }

    // Writes `text` to "credentials" in the test directory, replacing any earlier content. The
    // stream is a temporary, so it is closed before chmod runs, and the file ends up with exactly
    // `mode` whatever the umask was. The returned path is what the tests put in KORVA_CREDENTIALS.
    std::string Write(const std::string& text, mode_t mode) {
        const std::string path = dir_ + "/credentials";
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    std::string dir_;
};

// Entries are tried top to bottom, and comment and blank lines are passed over. "Plant-B" finds
// "PLANT-B" before "plant-b:OTHER", so machine names compare without case. A trailing CR is
// dropped, and everything after the third colon is the password, so "se:cr:et" comes back whole.
// The "*" entry catches a machine no earlier line names.
TEST_F(CredentialsFile, PicksTheFirstMatchingMachineAndKeepsColonsInThePassword) {
    const std::string path = Write(
        "# machine:domain:user:password\n"
        "\n"
        "plant-a:WORKS:operator:se:cr:et\r\n"
        "PLANT-B:WORKS:viewer:pw2\n"
        "*:HOME:anyone:fallback\n"
        "plant-b:OTHER:never:reached\n",
        0600);
    test::ScopedEnv env("KORVA_CREDENTIALS", path);
    struct Case {
        const char* machine;
        const char* domain;
        const char* user;
        const char* password;
    } cases[] = {
        {"plant-a", "WORKS", "operator", "se:cr:et"},
        {"Plant-B", "WORKS", "viewer", "pw2"},
        {"elsewhere", "HOME", "anyone", "fallback"},
    };
    for (const Case& c : cases) {
        // `why` starts as E_FAIL, so the check below shows that a successful look-up writes S_OK
        // instead of leaving the out-parameter as it was.
        HRESULT why = E_FAIL;
        auto identity = LookupCredentials(c.machine, &why);
        ASSERT_TRUE(identity) << c.machine;
        EXPECT_EQ(why, S_OK);
        EXPECT_EQ(identity->domain, c.domain);
        EXPECT_EQ(identity->user, c.user);
        EXPECT_EQ(identity->password, c.password);
    }
}

TEST_F(CredentialsFile, NoEntryOrNoFileIsNoCredentials) {
    // The file holds one good entry and one line without colons. The lookup reports the missing
    // entry for plant-c as SEC_E_NO_CREDENTIALS, not as a parse failure.
    const std::string path = Write("plant-a:WORKS:operator:pw\nbroken line\n", 0600);
    HRESULT why = S_OK;
    {
        test::ScopedEnv env("KORVA_CREDENTIALS", path);
        EXPECT_FALSE(LookupCredentials("plant-c", &why));
        EXPECT_EQ(why, SEC_E_NO_CREDENTIALS);
    }
    // A path where no file exists gives the same SEC_E_NO_CREDENTIALS as a file that has no
    // matching line, not an access error.
    test::ScopedEnv env("KORVA_CREDENTIALS", dir_ + "/missing");
    EXPECT_FALSE(LookupCredentials("plant-a", &why));
    EXPECT_EQ(why, SEC_E_NO_CREDENTIALS);
}

// One machine named by its address on one side and by a name on the other is still one machine.
TEST_F(CredentialsFile, AnEntryMatchesTheMachineGivenByAnotherNameOfTheSameAddress) {
    const std::string path = Write(
        "localhost:BYNAME:named:pw1\n"
        "127.0.0.2:BYADDRESS:numbered:pw2\n"
        "192.0.2.77:OTHER:never:pw3\n",
        0600);
    test::ScopedEnv env("KORVA_CREDENTIALS", path);
    const struct {
        const char* machine;
        const char* user;  // null: no entry
    } cases[] = {
        {"127.0.0.1", "named"},  // the entry's name resolves to the address asked for
        {"127.0.0.2", "numbered"},
        {"LOCALHOST", "named"},
        {"192.0.2.78", nullptr},  // no entry names that address
    };
    for (const auto& c : cases) {
        HRESULT why = S_OK;
        auto identity = LookupCredentials(c.machine, &why);
        if (!c.user) {
            EXPECT_FALSE(identity) << c.machine;
            EXPECT_EQ(why, SEC_E_NO_CREDENTIALS) << c.machine;
            continue;
        }
        ASSERT_TRUE(identity) << c.machine;
        EXPECT_EQ(identity->user, c.user) << c.machine;
    }
}

// The note of a failed look-up names the file and what to change in it.
TEST_F(CredentialsFile, AFailedLookUpNotesTheFileAndTheRemedy) {
    // Each case is the file content (null leaves the path absent), its mode, the code expected and
    // a fragment the failure note must contain.
    const struct {
        const char* content;  // null: no file
        mode_t mode;
        HRESULT code;
        const char* words;
    } cases[] = {
        {"plant-a:D:u:p\n", 0600, SEC_E_NO_CREDENTIALS,
         "/credentials has no entry for plant-b: add the line plant-b:DOMAIN:user:password"},
        {"plant-b:D:u:p\n", 0644, E_ACCESSDENIED, "than its owner: chmod 600 "},
        {nullptr, 0600, SEC_E_NO_CREDENTIALS, "(chmod 600), with the line plant-b:DOMAIN:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const std::string path = c.content ? Write(c.content, c.mode) : dir_ + "/absent";
        test::ScopedEnv env("KORVA_CREDENTIALS", path);
        // The note is cleared before each lookup, so the note read below can only come from this
        // case's failure.
        ClearFailureNote();
        HRESULT why = S_OK;
        EXPECT_FALSE(LookupCredentials("plant-b", &why));
        EXPECT_EQ(why, c.code);
        const std::string note = FailureNote(c.code);
        EXPECT_NE(note.find(c.words), std::string::npos) << note;
        // Every note must name the path it looked at, including the path of a file that is absent.
        EXPECT_NE(note.find(path), std::string::npos) << note;
    }
}

TEST_F(CredentialsFile, IsRefusedUnlessOnlyItsOwnerMayUseIt) {
    // Each mode grants read or write to the group or to others. Any one of these bits makes the
    // lookup refuse the file with E_ACCESSDENIED.
    for (mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
        const std::string path = Write("*:D:u:p\n", mode);
        test::ScopedEnv env("KORVA_CREDENTIALS", path);
        HRESULT why = S_OK;
        EXPECT_FALSE(LookupCredentials("m", &why)) << std::oct << mode;
        EXPECT_EQ(why, E_ACCESSDENIED) << std::oct << mode;
    }
    // 0400 is accepted: the owner's own write bit is not required, and a null out-parameter is
    // allowed.
    const std::string path = Write("*:D:u:p\n", 0400);
    test::ScopedEnv env("KORVA_CREDENTIALS", path);
    EXPECT_TRUE(LookupCredentials("m", nullptr));
    // A directory in the file's place is no credentials file either.
    test::ScopedEnv dirEnv("KORVA_CREDENTIALS", dir_);
    HRESULT why = S_OK;
    EXPECT_FALSE(LookupCredentials("m", &why));
    EXPECT_EQ(why, E_ACCESSDENIED);
}

TEST_F(CredentialsFile, IsRefusedWhenAnotherUserOwnsIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "handing the file to another user needs root";
    const std::string path = Write("*:D:u:p\n", 0600);
    // The file gets a different owner while keeping mode 0600. Ownership alone must then cause the
    // refusal.
    ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);
    test::ScopedEnv env("KORVA_CREDENTIALS", path);
    HRESULT why = S_OK;
    EXPECT_FALSE(LookupCredentials("m", &why));
    EXPECT_EQ(why, E_ACCESSDENIED);
}

TEST_F(CredentialsFile, DefaultsToTheUsersConfigurationDirectory) {
    // With KORVA_CREDENTIALS unset, the lookup reads $XDG_CONFIG_HOME/korva/credentials.
    test::ScopedEnv override("KORVA_CREDENTIALS", std::nullopt);
    test::ScopedEnv config("XDG_CONFIG_HOME", dir_);
    mkdir((dir_ + "/korva").c_str(), 0700);
    const std::string path = dir_ + "/korva/credentials";
    std::ofstream(path) << "*:D:u:p\n";
    chmod(path.c_str(), 0600);
    auto identity = LookupCredentials("m", nullptr);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->user, "u");
}

// With an Integrity minimum, both no authentication and NTLM at Connect are refused, each log line
// naming the peer string passed in. Lowering the minimum to None lets an unauthenticated context
// through, established at once and with a zero-size signature.
TEST(ServerSecurity, RefusesBindsBelowTheMinimumLevelAndLogsThePeer) {
    std::string logged;
    ServerSecurityConfig config;
    config.minimumLevel = AuthLevel::Integrity;
    config.log = [&](std::string_view line) { logged += std::string(line) + "\n"; };
    std::unique_ptr<SecurityContext> context;
    EXPECT_EQ(
        MakeServerSecurity(AuthType::None, AuthLevel::None, config, "192.0.2.7:5000", &context),
        E_ACCESSDENIED);
    // A refused bind must leave the out-pointer empty.
    EXPECT_FALSE(context);
    EXPECT_EQ(
        MakeServerSecurity(AuthType::Ntlm, AuthLevel::Connect, config, "192.0.2.8:5001", &context),
        E_ACCESSDENIED);
    EXPECT_NE(logged.find("192.0.2.7:5000"), std::string::npos) << logged;
    EXPECT_NE(logged.find("192.0.2.8:5001"), std::string::npos) << logged;

    config.minimumLevel = AuthLevel::None;
    ASSERT_EQ(MakeServerSecurity(AuthType::None, AuthLevel::None, config, "peer", &context), S_OK);
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->Established());
    EXPECT_EQ(context->SignatureSize(), 0u);
}

}  // namespace
}  // namespace korva::rpc
