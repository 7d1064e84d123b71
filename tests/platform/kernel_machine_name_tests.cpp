// The one rule that says whether a machine name means this computer: with host names of every
// shape (short, fully qualified, known to the resolver only), and with this machine's own name.
#include <gtest/gtest.h>

#include <cctype>

#include "platform/kernel/detail/machine_name.h"
#include "platform/kernel/kernel.h"

namespace {

using korva::kernel::NamesThisComputer;

TEST(KernelMachineName, TheRuleForEveryShapeOfHostName) {
    // `host` is what the system calls the computer; `canonical` the resolver's full name.
    struct Case {
        const char* machine;
        const char* host;
        const char* canonical;
        bool local;
    } const cases[] = {
        {"", "plant-07", "", true},
        {"\\\\", "plant-07", "", true},
        {"localhost", "plant-07", "", true},
        {"LocalHost", "plant-07", "", true},
        {"\\\\localhost", "plant-07", "", true},
        {"plant-07", "plant-07", "", true},
        {"PLANT-07", "plant-07", "", true},
        {"\\\\Plant-07", "plant-07", "", true},
        {"plant-07.", "plant-07", "", true},
        {"plant-08", "plant-07", "", false},
        {"plant-0", "plant-07", "", false},
        {"plant-07x", "plant-07", "", false},
        {"\\plant-07", "plant-07", "", false},
        {"\\\\\\\\plant-07", "plant-07", "", false},
        {".", "plant-07", "", false},
        // The system has the fully qualified name: its first label names it too (the issue:
        // `opc servers -m plant-07` and `opc status ... -m plant-07` must agree).
        {"plant-07", "plant-07.example.org", "", true},
        {"Plant-07.Example.Org", "plant-07.example.org", "", true},
        {"plant-07.example.org.", "plant-07.example.org", "", true},
        {"plant-07.other.org", "plant-07.example.org", "", false},
        {"example", "plant-07.example.org", "", false},
        // The system has the short name only: the resolver decides about the domain.
        {"plant-07.example.org", "plant-07", "plant-07.example.org", true},
        {"PLANT-07.EXAMPLE.ORG", "plant-07", "plant-07.example.org", true},
        {"plant-07.other.org", "plant-07", "plant-07.example.org", false},
        {"plant-07.example.org", "plant-07", "", false},
        // Loopback addresses reach no other computer.
        {"127.0.0.1", "plant-07", "", true},
        {"127.1.2.3", "plant-07", "", true},
        {"\\\\127.0.0.1", "plant-07", "", true},
        {"::1", "plant-07", "", true},
        {"[::1]", "plant-07", "", true},
        {"::ffff:127.0.0.1", "plant-07", "", true},
        {"128.0.0.1", "plant-07", "", false},
        {"10.0.0.1", "plant-07", "", false},
        {"::2", "plant-07", "", false},
        {"127.0.0.1x", "plant-07", "", false},
        {"[::1", "plant-07", "", false},
        // A computer without a host name still knows localhost, and nothing else.
        {"localhost", "", "", true},
        {"plant-07", "", "", false},
    };
    for (const Case& c : cases) {
        const std::string canonical = c.canonical;
        EXPECT_EQ(NamesThisComputer(c.machine, c.host, [&] { return canonical; }), c.local)
            << "\"" << c.machine << "\" on host \"" << c.host << "\"";
    }
}

TEST(KernelMachineName, ResolverAskedOnlyForOurOwnFirstLabel) {
    int lookups = 0;
    const auto resolver = [&] {
        ++lookups;
        return std::string("plant-07.example.org");
    };
    const std::pair<const char*, bool> withoutLookup[] = {
        {"plant-08.example.org", false},
        {"plant-07", true},
        {"localhost", true},
        {"10.1.2.3", false},
        {"far.away", false},
    };
    for (const auto& [name, local] : withoutLookup)
        EXPECT_EQ(NamesThisComputer(name, "plant-07", resolver), local) << name;
    EXPECT_EQ(lookups, 0);
    EXPECT_TRUE(NamesThisComputer("plant-07.example.org", "plant-07", resolver));
    EXPECT_EQ(lookups, 1);
}

std::string SwapCase(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                  ? std::tolower(static_cast<unsigned char>(c))
                                  : std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(KernelMachineName, ThisMachinesOwnNames) {
    const std::string host = GetComputerName();
    ASSERT_FALSE(host.empty());
    const std::string shortName = host.substr(0, host.find('.'));
    for (const std::string& name :
         {host, SwapCase(host), shortName, "\\\\" + SwapCase(shortName), std::string(),
          std::string("localhost"), std::string("127.0.0.1")}) {
        EXPECT_TRUE(IsThisComputer(name)) << name;
        EXPECT_TRUE(IsThisComputer(std::u16string(name.begin(), name.end()))) << name;
    }
    EXPECT_FALSE(IsThisComputer(host + "-elsewhere"));
    EXPECT_FALSE(IsThisComputer(u"no-such-machine-here"));
    // Characters outside ASCII name no host; they must not vanish in a conversion and leave
    // this computer's name behind.
    std::u16string decorated(host.begin(), host.end());
    EXPECT_FALSE(IsThisComputer(decorated + u"\u00e9"));
    EXPECT_FALSE(IsThisComputer(decorated + std::u16string(1, u'\0')));
}

}  // namespace
