// TRegistry over the SQLite hives: names, values, rights, enumeration order, paths, hives and
// the registry directory.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/registry.h"
#include "tests/support/private_registry.h"

namespace {

// Base fixture for every registry test. Its PrivateRegistry member lives for the whole test, and
// its directory() is where the hive files go: the takeover test writes an old hive file there, and
// the reopen test deletes the tree under a live handle.
class RegistryTest : public ::testing::Test {
  protected:
    korva::test::PrivateRegistry privateRegistry_;
};

// Restores an environment variable when the test ends.
class ScopedEnv {
  public:
    // Saves any current value before overwriting it. A null value unsets the variable, so a case
    // can test "unset" apart from "set to empty", as the directory test does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            previous_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Puts back the saved value, or unsets the variable if it was unset before. Several ScopedEnv
    // objects in one scope restore in reverse order of declaration.
    ~ScopedEnv() {
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    // Keeps the caller's pointer, not a copy, so the name must outlive this object; every caller
    // here passes a string literal.
    const char* name_;
    // Empty when the variable was not set at construction, so the destructor unsets it instead of
    // restoring a value.
    std::optional<std::string> previous_;
};

// Local host name for the connection test. The buffer is zero-filled and gethostname gets one byte
// less than its size, so the result stays NUL-terminated even if the name is cut short.
std::string HostName() {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    return host;
}

// ---- Names ------------------------------------------------------------------------------------

struct NameCase {
    // Spelling the key is created with.
    const char* stored;
    // Spelling used to look the key up again.
    const char* asked;
    // Expected lookup result: true when the registry's case folding makes both spellings one name.
    bool same;
};

// Lets gtest show a failing case as "stored / asked" instead of dumping the struct's bytes.
void PrintTo(const NameCase& names, std::ostream* out) {
    *out << names.stored << " / " << names.asked;
}

class KeyNameCaseTest : public RegistryTest, public ::testing::WithParamInterface<NameCase> {};

// The parent is created as "Software" but looked up as "SOFTWARE" and "software", so case folding
// is checked on every path component, not only the leaf.
TEST_P(KeyNameCaseTest, FindsKeysWithoutRegardToCaseAndKeepsTheStoredCase) {
    const NameCase& param = GetParam();
    TRegistry registry;
    ASSERT_TRUE(registry.CreateKey(std::string("Software\\") + param.stored));

    EXPECT_EQ(registry.KeyExists(std::string("SOFTWARE\\") + param.asked), param.same);
    // With create false, the open must succeed exactly when the names fold alike; on a mismatch
    // LastError is printed.
    ASSERT_EQ(registry.OpenKey(std::string("software\\") + param.asked, false), param.same)
        << registry.LastError();
    if (param.same) {
        // CurrentPath reports the spellings the keys were created with, not the ones asked for.
        EXPECT_EQ(registry.CurrentPath(), std::string("Software\\") + param.stored);
    }
    // A leading backslash makes the path absolute, so this works whatever key the previous open
    // left current.
    ASSERT_TRUE(registry.OpenKey("\\Software", false));
    // Exactly one child: lookups that failed in the false cases created nothing, and enumeration
    // gives the stored spelling.
    EXPECT_EQ(registry.GetKeyNames(), std::vector<std::string>{param.stored});
}

// Cases cover ASCII, dotted and braced-GUID names, umlauts, Greek with a final sigma that must
// fold like the other sigmas, Cyrillic and Polish. "Straße" against "STRASSE" shows that ß does
// not fold to two letters, and "Key" against "Key " shows a trailing space is significant.
INSTANTIATE_TEST_SUITE_P(
    Names, KeyNameCaseTest,
    ::testing::Values(NameCase{"MixedCase", "mixedcase", true},
                      NameCase{"MixedCase", "MIXEDCASE", true},
                      NameCase{"OPCSim.Server.1", "opcsim.SERVER.1", true},
                      NameCase{"{6A1F0A20-1B2C-4D5E-8F90-ABCDEF012345}",
                               "{6a1f0a20-1b2c-4d5e-8f90-abcdef012345}", true},
                      NameCase{"Ärger Über Öl", "ärger über öl", true},
                      NameCase{"ΣΊΣΥΦΟΣ", "σίσυφος", true}, NameCase{"МОСКВА", "москва", true},
                      NameCase{"Łódź", "łÓDŹ", true}, NameCase{"Straße", "STRASSE", false},
                      NameCase{"Key1", "Key2", false}, NameCase{"Key", "Key ", false}));

// The second write, under a differently cased name, replaces the stored value but keeps the
// spelling first written. Delete also folds case, and deleting a value that is already gone
// returns false.
TEST_F(RegistryTest, ValueNamesAreCaseInsensitiveAndKeepTheFirstSpelling) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Values", true));
    ASSERT_TRUE(registry.WriteString("Temp Path", "/tmp/a"));
    ASSERT_TRUE(registry.WriteString("TEMP PATH", "/tmp/b"));

    EXPECT_TRUE(registry.ValueExists("temp path"));
    // Reads "/tmp/b": the second write updated the existing entry instead of adding a second one.
    EXPECT_EQ(registry.ReadString("Temp path"), "/tmp/b");
    EXPECT_EQ(registry.GetValueNames(), std::vector<std::string>{"Temp Path"});
    EXPECT_TRUE(registry.DeleteValue("tEMP pATH"));
    EXPECT_FALSE(registry.ValueExists("Temp Path"));
    EXPECT_FALSE(registry.DeleteValue("Temp Path")) << "a missing value cannot be deleted";
}

// ---- Values -----------------------------------------------------------------------------------

RegValue Text(RegType type, std::string text) {
    // Only type and text are set; number and data stay as in a default-constructed RegValue, and
    // SameValue compares them as well.
    RegValue value;
    value.type = type;
    value.text = std::move(text);
    return value;
}

// Same pattern for numeric types: only type and number are set.
RegValue Number(RegType type, uint64_t number) {
    RegValue value;
    value.type = type;
    value.number = number;
    return value;
}

// Same pattern for byte payloads: only type and data are set.
RegValue Bytes(RegType type, std::vector<uint8_t> data) {
    RegValue value;
    value.type = type;
    value.data = std::move(data);
    return value;
}

// Compares all four fields, so a read that fills a payload field the writer left untouched also
// counts as a mismatch.
bool SameValue(const RegValue& a, const RegValue& b) {
    return a.type == b.type && a.text == b.text && a.number == b.number && a.data == b.data;
}

struct ValueCase {
    const char* label;
    RegValue value;
};

void PrintTo(const ValueCase& value, std::ostream* out) {
    *out << value.label;
}

class TypedValueTest : public RegistryTest, public ::testing::WithParamInterface<ValueCase> {};

// The writer is destroyed at the end of the inner scope before the KEY_READ reader opens the key,
// so the value must outlast the handle that wrote it.
TEST_P(TypedValueTest, ReadsBackWhatWasWritten) {
    const RegValue& written = GetParam().value;
    {
        TRegistry writer;
        ASSERT_TRUE(writer.OpenKey("Software\\Typed", true));
        ASSERT_TRUE(writer.WriteValue("v", written)) << writer.LastError();
    }
    // Asks for read rights only; OpenKeyReadOnly must then succeed on a key that was created with
    // full access.
    TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKeyReadOnly("Software\\Typed"));
    const std::optional<RegValue> read = reader.ReadValue("v");
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(SameValue(*read, written));
    // ReadString answers only for the two text types.
    const bool isText = written.type == REG_SZ || written.type == REG_EXPAND_SZ;
    // For number and byte types ReadString gives nullopt instead of converting the payload.
    EXPECT_EQ(reader.ReadString("v").has_value(), isText);
    if (isText) {
        EXPECT_EQ(reader.ReadString("v"), written.text);
    }
}

// Boundary cases: empty text, an emoji outside the BMP, a kept CR LF, DWORD 0 and 0xFFFFFFFF,
// QWORD UINT64_MAX, binary data with zero bytes inside and at the end, empty binary, a
// REG_MULTI_SZ built by MultiStringData, REG_NONE, and a type code outside the named constants
// whose bytes must come back unchanged. The lambda names each case after its label.
INSTANTIATE_TEST_SUITE_P(
    Types, TypedValueTest,
    ::testing::Values(ValueCase{"Text", Text(REG_SZ, "C:\\Program Files\\x \"quoted\"")},
                      ValueCase{"EmptyText", Text(REG_SZ, "")},
                      ValueCase{"Unicode", Text(REG_SZ, "Größe µ ∑ 😀")},
                      ValueCase{"TextWithLineBreak", Text(REG_SZ, "one\r\ntwo")},
                      ValueCase{"Expand", Text(REG_EXPAND_SZ, "%HOME%/x")},
                      ValueCase{"DwordZero", Number(REG_DWORD, 0)},
                      ValueCase{"DwordMax", Number(REG_DWORD, 0xFFFFFFFFu)},
                      ValueCase{"QwordMax", Number(REG_QWORD, UINT64_MAX)},
                      ValueCase{"Binary", Bytes(REG_BINARY, {0, 1, 0xFE, 0xFF, 0})},
                      ValueCase{"EmptyBinary", Bytes(REG_BINARY, {})},
                      ValueCase{"MultiString",
                                Bytes(REG_MULTI_SZ, MultiStringData({"a", "bc", "Ä"}))},
                      ValueCase{"None", Bytes(REG_NONE, {7})},
                      ValueCase{"UnlistedType", Bytes(static_cast<RegType>(0x42), {1, 2, 3})}),
    [](const auto& info) { return std::string(info.param.label); });

// WriteInteger stores a REG_DWORD. A REG_DWORD write of 0x100000000, one more than 32 bits can
// hold, is refused instead of being cut to 0, and the stored 300 stays.
TEST_F(RegistryTest, WriteIntegerStoresADwordAndOversizedDwordsAreRefused) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Numbers", true));
    ASSERT_TRUE(registry.WriteInteger("n", 300));
    const std::optional<RegValue> value = registry.ReadValue("n");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, REG_DWORD);
    EXPECT_EQ(value->number, 300u);
    EXPECT_FALSE(registry.ReadString("n").has_value()) << "a number is not a string value";

    EXPECT_FALSE(registry.WriteValue("n", Number(REG_DWORD, 0x100000000ull)));
    EXPECT_EQ(registry.ReadValue("n")->number, 300u) << "a refused write changes nothing";
}

// A list packed by MultiStringData unpacks to the same strings, UTF-8 included; an empty list
// packs to data that unpacks empty.
TEST_F(RegistryTest, MultiStringDataRoundTrips) {
    const std::vector<std::string> strings{"first", "Zwei", "три"};
    EXPECT_EQ(MultiStringList(MultiStringData(strings)), strings);
    EXPECT_TRUE(MultiStringList(MultiStringData({})).empty());
    // Data without its final NUL, as some writers leave it, still gives its strings.
    EXPECT_EQ(MultiStringList({'a', 0, 'b'}), (std::vector<std::string>{"a", "b"}));
}

// The empty name is the key's default value. It does not exist until it is written, and it is read
// and written like any other name.
TEST_F(RegistryTest, TheDefaultValueIsTheEmptyName) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("\\.pdf", true));
    EXPECT_FALSE(registry.ValueExists(""));
    EXPECT_FALSE(registry.ReadString("").has_value());
    ASSERT_TRUE(registry.WriteString("", "PdfFile"));
    EXPECT_TRUE(registry.ValueExists(""));
    EXPECT_EQ(registry.ReadString(""), "PdfFile");
}

// ---- Rights -----------------------------------------------------------------------------------

class ReadOnlyKeyTest : public RegistryTest {
  protected:
    // Each test starts with the HKEY_CLASSES_ROOT tree AcroExch.Document\shell\open\command
    // holding a default value, and only the middle key "shell" is marked ReadOnly. SetKeyAccess
    // takes an absolute path here because "command" is the open key.
    void SetUp() override {
        TRegistry setup;
        setup.SetRootKey(HKEY_CLASSES_ROOT);
        ASSERT_TRUE(setup.OpenKey("AcroExch.Document\\shell\\open\\command", true));
        ASSERT_TRUE(setup.WriteString("", "reader \"%1\""));
        ASSERT_TRUE(setup.SetKeyAccess("\\AcroExch.Document\\shell", KeyAccess::ReadOnly));
    }
};

// A default full-access handle cannot open the ReadOnly key, with or without create, but KeyExists
// and GetKeyAccess still see it. OpenKeyReadOnly allows enumeration but no writes.
TEST_F(ReadOnlyKeyTest, RefusesFullAccessButOpensForReading) {
    TRegistry registry;  // asks for all access
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    EXPECT_FALSE(registry.OpenKey("AcroExch.Document\\shell", false));
    EXPECT_EQ(registry.LastError(), "access denied");
    EXPECT_FALSE(registry.OpenKey("AcroExch.Document\\shell", true)) << "creating does not help";
    EXPECT_TRUE(registry.KeyExists("AcroExch.Document\\shell"));
    EXPECT_EQ(registry.GetKeyAccess("AcroExch.Document\\shell"), KeyAccess::ReadOnly);

    ASSERT_TRUE(registry.OpenKeyReadOnly("AcroExch.Document\\shell"));
    EXPECT_EQ(registry.GetKeyNames(), std::vector<std::string>{"open"});
    EXPECT_FALSE(registry.WriteString("x", "y")) << "a key opened for reading takes no values";

    // Keys below a read-only key have their own rights.
    ASSERT_TRUE(registry.OpenKey("\\AcroExch.Document\\shell\\open\\command", false));
    // The full-access open of "command" above succeeded, and its default value from SetUp reads
    // back.
    EXPECT_EQ(registry.ReadString(""), "reader \"%1\"");

    // The check compares the rights a handle asks for with the key's mode, so a KEY_READ handle
    // opens the ReadOnly key with a plain OpenKey.
    TRegistry reader(KEY_READ);
    reader.SetRootKey(HKEY_CLASSES_ROOT);
    EXPECT_TRUE(reader.OpenKey("AcroExch.Document\\shell", false))
        << "a handle that asks only for reading opens it";
}

// Rights are checked on each operation, not only at open: "early" got full access while the key
// was Full, and its write after the switch to ReadOnly is refused.
TEST_F(ReadOnlyKeyTest, RefusesNewValuesNewSubKeysAndDeletion) {
    TRegistry registry;
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    // A handle that was opened with full access before the key became read-only.
    TRegistry early;
    early.SetRootKey(HKEY_CLASSES_ROOT);
    // Switched to Full first because SetUp left the key ReadOnly, and the full-access open on the
    // next line would fail.
    ASSERT_TRUE(early.SetKeyAccess("AcroExch.Document\\shell", KeyAccess::Full));
    ASSERT_TRUE(early.OpenKey("AcroExch.Document\\shell", false));
    ASSERT_TRUE(registry.SetKeyAccess("AcroExch.Document\\shell", KeyAccess::ReadOnly));
    EXPECT_FALSE(early.WriteString("late", "x"));

    // Creating a child under a ReadOnly key fails and leaves no partial key, as the KeyExists
    // check confirms.
    EXPECT_FALSE(registry.CreateKey("AcroExch.Document\\shell\\print"));
    EXPECT_FALSE(registry.KeyExists("AcroExch.Document\\shell\\print"));
    EXPECT_FALSE(registry.DeleteKey("AcroExch.Document\\shell"));
    // Deleting an ancestor also fails when a ReadOnly key lies in its subtree, and the whole tree
    // stays down to "command".
    EXPECT_FALSE(registry.DeleteKey("AcroExch.Document")) << "a read-only key below protects it";
    EXPECT_TRUE(registry.KeyExists("AcroExch.Document\\shell\\open\\command"));

    // Once the key is Full again, the open succeeds and deleting from the top removes the whole
    // tree.
    ASSERT_TRUE(registry.SetKeyAccess("AcroExch.Document\\shell", KeyAccess::Full));
    EXPECT_TRUE(registry.OpenKey("AcroExch.Document\\shell", false));
    EXPECT_TRUE(registry.DeleteKey("\\AcroExch.Document"));
    EXPECT_FALSE(registry.KeyExists("\\AcroExch.Document"));
}

// Rights are split: a KEY_READ handle reads but cannot write, delete values or create children. A
// KEY_WRITE handle writes but cannot read or enumerate. The separate full "setup" handle sees the
// writer's change.
TEST_F(RegistryTest, AHandleNeedsTheRightsOfWhatItDoes) {
    TRegistry setup;
    ASSERT_TRUE(setup.OpenKey("Software\\Rights", true));
    ASSERT_TRUE(setup.WriteString("v", "x"));

    TRegistry reader(KEY_READ);
    ASSERT_TRUE(reader.OpenKey("Software\\Rights", false));
    EXPECT_EQ(reader.ReadString("v"), "x");
    EXPECT_FALSE(reader.WriteString("v", "y"));
    EXPECT_FALSE(reader.DeleteValue("v"));
    EXPECT_FALSE(reader.OpenKey("Missing", true)) << "creating below needs KEY_CREATE_SUB_KEY";

    TRegistry writer(KEY_WRITE);
    ASSERT_TRUE(writer.OpenKey("Software\\Rights", false));
    EXPECT_TRUE(writer.WriteString("v", "y"));
    EXPECT_FALSE(writer.ReadString("v").has_value()) << "reading needs KEY_QUERY_VALUE";
    // Enumerating without read rights gives an empty list, not an error the caller must check.
    EXPECT_TRUE(writer.GetKeyNames().empty());
    EXPECT_EQ(setup.ReadString("v"), "y");
}

// A new handle has no open key until OpenKey succeeds; value calls fail or come back empty, and
// LastError names the reason.
TEST_F(RegistryTest, OperationsWithoutAnOpenKeyFail) {
    TRegistry registry;
    EXPECT_FALSE(registry.HasOpenKey());
    EXPECT_FALSE(registry.WriteString("v", "x"));
    EXPECT_FALSE(registry.ValueExists("v"));
    EXPECT_FALSE(registry.ReadValue("v").has_value());
    EXPECT_TRUE(registry.GetKeyNames().empty());
    EXPECT_EQ(registry.LastError(), "no key is open");
}

// ---- Enumeration ------------------------------------------------------------------------------

TEST_F(RegistryTest, SubKeysComeInAlphabeticalOrderWithoutRegardToCase) {
    // "Über" folds to "über", which sorts after the ASCII letters.
    const std::vector<std::string> expected{"alpha",   "Beta",    "beta2", "CLSID", "clsidx",
                                            "Gamma.1", "gamma.2", "Zulu",  "zz",    "Über"};
    // Shuffled with a fixed seed, so the creation order differs from the expected order yet stays
    // the same on every run.
    std::vector<std::string> shuffled = expected;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    TRegistry registry;
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    for (const std::string& name : shuffled)
        ASSERT_TRUE(registry.CreateKey(name));

    // The empty path opens the hive root itself, whose CurrentPath is empty.
    ASSERT_TRUE(registry.OpenKeyReadOnly(""));
    EXPECT_EQ(registry.CurrentPath(), "");
    // Sorting ignores case: "Beta" comes before "beta2", "CLSID" before "clsidx", and "Zulu"
    // before "zz" because "u" sorts before "z".
    EXPECT_EQ(registry.GetKeyNames(), expected);
}

// ---- Paths ------------------------------------------------------------------------------------

TEST_F(RegistryTest, KeyNamesAreRelativeToTheOpenKeyUnlessTheyStartWithABackslash) {
    // Each relative OpenKey descends from the key opened last, so the three opens build a path
    // three keys deep below Software.
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Felmaran", true));
    ASSERT_TRUE(registry.OpenKey("Quintor 7", true));
    EXPECT_EQ(registry.CurrentPath(), "Software\\Felmaran\\Quintor 7");
    ASSERT_TRUE(registry.OpenKey("General Settings", true));
    EXPECT_EQ(registry.CurrentPath(), "Software\\Felmaran\\Quintor 7\\General Settings");

    ASSERT_TRUE(registry.OpenKey("\\Software", false));
    EXPECT_EQ(registry.CurrentPath(), "Software");
    EXPECT_TRUE(registry.KeyExists("Felmaran\\Quintor 7\\General Settings"));
    // Now relative to Software, where no child "General Settings" exists; it exists only deeper
    // down.
    EXPECT_FALSE(registry.KeyExists("General Settings"));

    // A failed open leaves the open key as it was.
    EXPECT_FALSE(registry.OpenKey("Missing", false));
    EXPECT_TRUE(registry.HasOpenKey());
    EXPECT_EQ(registry.CurrentPath(), "Software");

    // After CloseKey, relative names resolve from the hive root.
    registry.CloseKey();
    EXPECT_FALSE(registry.HasOpenKey());
    EXPECT_TRUE(registry.KeyExists("Software\\Felmaran")) << "without an open key: the root";
}

// The cases show the rules: an empty component (a doubled backslash, leading or inside) is
// refused, and so is an embedded NUL. A name of 255 characters passes and one of 256 fails. A
// single leading or trailing backslash is allowed, and a forward slash is an ordinary character.
TEST_F(RegistryTest, MalformedKeyNamesAreRefused) {
    const std::string longName(256, 'k');
    const std::string longestName(255, 'k');
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"a\\\\b", false},   {"\\\\a", false}, {longName, false}, {std::string("a\0b", 3), false},
        {longestName, true}, {"a\\b\\", true}, {"\\a\\b", true},  {"with/slash", true},
        {"ÄÖÜ", true},
    };
    // A fresh handle for each case, so every name resolves from the root and no open key carries
    // over between cases.
    for (const Case& c : cases) {
        TRegistry registry;
        EXPECT_EQ(registry.CreateKey(c.name), c.valid) << c.name;
        EXPECT_EQ(registry.KeyExists(c.name), c.valid) << c.name;
    }
}

// Another handle deletes the subtree while "registry" has its deepest key open. That open key goes
// stale: reads, writes and creating children under it fail, and Software is left with no subkeys.
TEST_F(RegistryTest, DeletingAKeyRemovesItsWholeTreeAndItsHandlesGoStale) {
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Gone\\Deeper\\Deepest", true));
    ASSERT_TRUE(registry.WriteString("v", "x"));
    TRegistry other;
    ASSERT_TRUE(other.DeleteKey("Software\\Gone"));
    EXPECT_FALSE(other.KeyExists("Software\\Gone\\Deeper"));

    EXPECT_FALSE(registry.ValueExists("v"));
    EXPECT_FALSE(registry.WriteString("v", "y")) << "no value is written to a deleted key";
    EXPECT_FALSE(registry.OpenKey("Child", true)) << "no key is created below a deleted key";
    ASSERT_TRUE(other.OpenKey("\\Software", false));
    EXPECT_EQ(other.GetKeyNames(), std::vector<std::string>{});

    // Re-creating the path gives fresh, empty keys.
    ASSERT_TRUE(registry.OpenKey("\\Software\\Gone\\Deeper\\Deepest", true));
    // The re-created key does not bring back the value "v" of the deleted one.
    EXPECT_FALSE(registry.ValueExists("v"));

    // "\\" names the root, which DeleteKey refuses; deleting a key that does not exist also
    // returns false.
    EXPECT_FALSE(registry.DeleteKey("\\")) << "the root cannot be deleted";
    EXPECT_FALSE(registry.DeleteKey("\\Software\\NotThere"));
}

// ---- Hives, directory, machines ---------------------------------------------------------------

TEST_F(RegistryTest, TheHivesAreSeparate) {
    // The default root is HKEY_CURRENT_USER, and a key created there is not visible under
    // HKEY_CLASSES_ROOT.
    TRegistry user;
    ASSERT_TRUE(user.CreateKey("Shared"));
    TRegistry classes;
    classes.SetRootKey(HKEY_CLASSES_ROOT);
    EXPECT_FALSE(classes.KeyExists("Shared"));
    EXPECT_EQ(user.RootKey(), HKEY_CURRENT_USER);
}

// A large value beside many keys: key operations around it leave it whole, and it is read back
// byte for byte; deleting its key takes it along.
TEST_F(RegistryTest, ALargeValueSurvivesKeyOperationsBesideItAndGoesWithItsKey) {
    // 8 << 20 = 8388608 bytes. The added i >> 12 shifts the pattern every 4096 bytes, so
    // neighbouring blocks differ and a misplaced block would not compare equal.
    RegValue large;
    large.type = REG_BINARY;
    for (size_t i = 0; i < (8u << 20); ++i)
        large.data.push_back(static_cast<uint8_t>(i * 7 + (i >> 12)));
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("Software\\Large", true));
    ASSERT_TRUE(registry.WriteValue("Data", large));
    ASSERT_TRUE(registry.WriteString("Small", "s"));
    // Creates 200 keys in a sibling tree and deletes them again while the large value sits in
    // Software\Large.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(registry.CreateKey("\\Software\\Bulk\\K" + std::to_string(i)));
    ASSERT_TRUE(registry.DeleteKey("\\Software\\Bulk"));
    EXPECT_FALSE(registry.KeyExists("\\Software\\Bulk"));
    // Both names are listed in their stored spelling, in the order "Data", "Small".
    EXPECT_EQ(registry.GetValueNames(), (std::vector<std::string>{"Data", "Small"}));
    // Asked for in lower case, so the lookup goes through case folding as well.
    const std::optional<RegValue> back = registry.ReadValue("data");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, REG_BINARY);
    EXPECT_TRUE(back->data == large.data);
    // Replaced by a small value, then gone with its key.
    ASSERT_TRUE(registry.WriteString("Data", "now small"));
    EXPECT_EQ(registry.ReadString("DATA"), "now small");
    registry.CloseKey();
    ASSERT_TRUE(registry.DeleteKey("Software\\Large"));
    EXPECT_FALSE(registry.KeyExists("Software\\Large"));
    // The re-created key is empty, so deleting the key took its values along.
    ASSERT_TRUE(registry.OpenKey("Software\\Large", true));
    EXPECT_TRUE(registry.GetValueNames().empty());
}

// A registry directory of an earlier version held one database per hive; the first use of the
// registry takes their keys and values over.
TEST_F(RegistryTest, TakesOverTheHivesOfAnEarlierVersion) {
    // Writes an old-layout file for the default hive into the registry directory before any
    // TRegistry in this test runs. Keys point to their parent (0 for the root) and carry a folded
    // name and an access column. Values are keyed by key id and folded name. The row for Öld has
    // access 1, and its value has type 1 with a BLOB payload; the file carries user_version 1.
    const std::string old = privateRegistry_.directory() + "/HKEY_CURRENT_USER.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
    const char* earlier = R"sql(
        CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,
            name TEXT NOT NULL, folded TEXT NOT NULL, access INTEGER NOT NULL DEFAULT 0);
        CREATE TABLE vals(key INTEGER NOT NULL, name TEXT NOT NULL, folded TEXT NOT NULL,
            type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, folded)) WITHOUT ROWID;
        INSERT INTO keys VALUES(1, 0, 'Software', 'software', 0), (2, 1, 'Öld', 'öld', 1);
        INSERT INTO vals VALUES(2, 'Name', 'name', 1, CAST('kept' AS BLOB));
        PRAGMA user_version=1;)sql";
    ASSERT_EQ(sqlite3_exec(db, earlier, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    // Closed before the first TRegistry, so the takeover reads a complete file.
    sqlite3_close(db);

    TRegistry registry;
    // Different casing on both components, so the taken-over keys must be found through case
    // folding.
    ASSERT_TRUE(registry.OpenKeyReadOnly("software\\öLD")) << registry.LastError();
    EXPECT_EQ(registry.ReadString("NAME"), "kept");
    EXPECT_EQ(registry.GetKeyAccess("\\Software\\Öld"), KeyAccess::ReadOnly);
    // A new key must get an id that does not collide with ids 1 and 2 taken over from the old
    // file.
    EXPECT_TRUE(registry.CreateKey("\\Software\\New")) << "new ids follow the taken-over ones";
    registry.SetRootKey(HKEY_CLASSES_ROOT);
    // HKEY_CLASSES_ROOT has no old file here, so that hive must start empty and still work.
    EXPECT_TRUE(registry.OpenKey("Fresh", true)) << "a hive without an earlier file starts empty";
}

// A handle created while KORVA_REGISTRY points elsewhere uses that directory. It creates the
// missing "nested" parent, makes the directory mode 0700, and creates a registry.db that group and
// others cannot access. The earlier handle keeps its own hive, and after the variable is restored
// a new handle sees the first registry again.
TEST_F(RegistryTest, FollowsTheRegistryDirectoryWhenItChanges) {
    TRegistry first;
    ASSERT_TRUE(first.OpenKey("Software\\Where", true));
    ASSERT_TRUE(first.WriteString("dir", "first"));

    const std::string other = privateRegistry_.directory() + "/nested/other";
    {
        ScopedEnv env("KORVA_REGISTRY", other.c_str());
        TRegistry second;
        EXPECT_FALSE(second.KeyExists("Software\\Where")) << "a new directory is a new registry";
        ASSERT_TRUE(second.OpenKey("Software\\Where", true));
        ASSERT_TRUE(second.WriteString("dir", "second"));
        struct stat info {};
        ASSERT_EQ(stat(other.c_str(), &info), 0);
        // Checks only the permission bits; 0700 means the owner alone can read, write and enter
        // the directory.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((other + "/registry.db").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0077, 0u) << "only the user may read the registry";
        // The handle opened before the change still works on its own hive.
        EXPECT_EQ(first.ReadString("dir"), "first");
    }
    TRegistry back;
    ASSERT_TRUE(back.OpenKey("Software\\Where", false));
    EXPECT_EQ(back.ReadString("dir"), "first");
}

// The registry directory is deleted while the handle is still alive. The handle must not keep
// answering from the removed files: the old key is gone, and a new key can be created and found.
TEST_F(RegistryTest, ReopensAHiveWhoseFileWasReplaced) {
    TRegistry registry;
    ASSERT_TRUE(registry.CreateKey("Software\\Before"));
    registry.CloseKey();
    korva::test::RemoveTree(privateRegistry_.directory());
    EXPECT_FALSE(registry.KeyExists("Software\\Before"));
    EXPECT_TRUE(registry.CreateKey("Software\\After"));
    EXPECT_TRUE(registry.KeyExists("Software\\After"));
}

// Lookup order: a non-empty KORVA_REGISTRY is used as it is. Otherwise an absolute XDG_CONFIG_HOME
// gives "<xdg>/korva/registry". A relative XDG_CONFIG_HOME is ignored, like an unset one, and the
// result is "<home>/.config/korva/registry".
TEST(RegistryDirectoryTest, FollowsTheEnvironmentInOrder) {
    struct Case {
        const char* own;
        const char* xdg;
        const char* home;
        std::string expected;
    } cases[] = {
        {"/r/own", "/x", "/h", "/r/own"},
        {"", "/x", "/h", "/x/korva/registry"},
        {nullptr, "/x", "/h", "/x/korva/registry"},
        {nullptr, "relative", "/h", "/h/.config/korva/registry"},
        {nullptr, nullptr, "/h", "/h/.config/korva/registry"},
    };
    for (const Case& c : cases) {
        ScopedEnv own("KORVA_REGISTRY", c.own);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        // An unset variable is printed as "-" in the failure message.
        EXPECT_EQ(RegistryDirectory(), c.expected)
            << (c.own ? c.own : "-") << " " << (c.xdg ? c.xdg : "-");
    }
}

// RegistryConnect accepts the empty name, the bare host name, "\\" plus the host in any ASCII
// case, and a bare "\\". Any other name fails, even the host name with one extra character. After
// a local connect, the root of HKEY_CLASSES_ROOT lists the key made by setup.
TEST_F(RegistryTest, ConnectsLocallyOnlyToThisComputer) {
    const std::string host = HostName();
    std::string upper = host;
    // Casts to unsigned char first, because toupper is undefined for negative char values other
    // than EOF.
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string machine;
        bool local;
    } cases[] = {
        {"", true},
        {host, true},
        {"\\\\" + host, true},
        {"\\\\" + upper, true},
        {"\\\\", true},
        {"no-such-machine-here", false},
        {"\\\\" + host + "x", false},
    };
    TRegistry setup;
    setup.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(setup.CreateKey("OPCSim.Server"));
    for (const Case& c : cases) {
        TRegistry registry(KEY_READ);
        registry.SetRootKey(HKEY_CLASSES_ROOT);
        EXPECT_EQ(registry.RegistryConnect(c.machine), c.local) << c.machine;
        // Listing is checked only for names that connected.
        if (c.local) {
            ASSERT_TRUE(registry.OpenKeyReadOnly(""));
            EXPECT_EQ(registry.GetKeyNames(), std::vector<std::string>{"OPCSim.Server"});
        }
    }
}

// ---- Threads ----------------------------------------------------------------------------------

TEST_F(RegistryTest, ThreadsWithTheirOwnHandlesShareAHive) {
    // Two threads per hive: even t uses HKEY_CURRENT_USER and odd t uses HKEY_CLASSES_ROOT. Each
    // has its own handle and its own subtree T<t>, and writes 100 values spread over 7 keys (i %
    // 7). Failures go into an atomic counter because a failed ASSERT inside a thread would only
    // leave the lambda.
    constexpr int kThreads = 4;
    constexpr int kValues = 100;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            TRegistry registry;
            registry.SetRootKey(t % 2 ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER);
            for (int i = 0; i < kValues; ++i) {
                const std::string key =
                    "Threads\\T" + std::to_string(t) + "\\" + std::to_string(i % 7);
                // The path is absolute each time, because the previous pass left a different key
                // open.
                if (!registry.OpenKey("\\" + key, true) ||
                    !registry.WriteInteger("v" + std::to_string(i), static_cast<uint32_t>(i)) ||
                    !registry.ReadValue("v" + std::to_string(i)))
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        TRegistry registry(KEY_READ);
        registry.SetRootKey(t % 2 ? HKEY_CLASSES_ROOT : HKEY_CURRENT_USER);
        size_t values = 0;
        // The values over the 7 keys must add up to kValues: each of v0 to v99 landed once, and
        // none was lost to the concurrent writes.
        for (int k = 0; k < 7; ++k) {
            ASSERT_TRUE(registry.OpenKeyReadOnly("\\Threads\\T" + std::to_string(t) + "\\" +
                                                 std::to_string(k)));
            values += registry.GetValueNames().size();
        }
        EXPECT_EQ(values, static_cast<size_t>(kValues));
    }
}

}  // namespace
