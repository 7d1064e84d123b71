// A group's own state through IOPCGroupStateMgt: what AddGroup set is what GetState answers,
// SetState changes only what it is given, names stay unique among the server object's groups,
// and a clone is an inactive copy with the same items that lives on its own.
#include "tests/servers/opcsim_test_support.h"

namespace opcsim::test {
namespace {

// Mirrors the eight out parameters of GetState; every field starts at zero, so a call that fails
// leaves known values for the checks.
struct State {
    DWORD rate = 0;
    BOOL active = FALSE;
    std::u16string name;
    LONG bias = 0;
    FLOAT deadband = 0;
    DWORD lcid = 0;
    OPCHANDLE client = 0, server = 0;
};

class GroupStateTest : public SimServerTest {
  protected:
    // Passes bias and deadband by address and asks for IOPCGroupStateMgt, expecting S_OK; the
    // revised rate is dropped, and the server handle lands in *handle for RemoveGroup or for
    // comparison with what GetState reports.
    ComPtr<IOPCGroupStateMgt> Add(const char16_t* name, BOOL active, DWORD rate, OPCHANDLE client,
                                  LONG bias, FLOAT deadband, DWORD lcid, OPCHANDLE* handle) {
        DWORD revised = 0;
        ComPtr<IOPCGroupStateMgt> group;
        EXPECT_HR(S_OK, server_->AddGroup(name, active, rate, client, &bias, &deadband, lcid,
                                          handle, &revised, IID_IOPCGroupStateMgt,
                                          reinterpret_cast<LPUNKNOWN*>(group.AsOut())));
        return group;
    }
    // The name comes back in task memory owned by the caller, so it is copied into the u16string
    // and freed here; CoTaskMemFree ignores null, which covers a failed call too.
    static State Get(IOPCGroupStateMgt* group) {
        State s;
        LPWSTR name = nullptr;
        EXPECT_HR(S_OK, group->GetState(&s.rate, &s.active, &name, &s.bias, &s.deadband, &s.lcid,
                                        &s.client, &s.server));
        if (name)
            s.name = name;
        CoTaskMemFree(name);
        return s;
    }
    // Asks the same group object for its item interface, so items added through it belong to the
    // group whose state the test changes.
    static ComPtr<IOPCItemMgt> Items(IOPCGroupStateMgt* group) {
        ComPtr<IOPCItemMgt> items;
        EXPECT_HR(S_OK, group->QueryInterface(IID_IOPCItemMgt, items.AsOut()));
        return items;
    }
    // True only when GetGroupByName succeeds; the object it hands back is released when the ComPtr
    // leaves scope.
    bool Found(const char16_t* name) {
        ComPtr<IUnknown> found;
        return SUCCEEDED(server_->GetGroupByName(name, IID_IUnknown,
                                                 reinterpret_cast<LPUNKNOWN*>(found.AsOut())));
    }
};

TEST_F(GroupStateTest, GetStateAnswersWhatAddGroupSetAndNeedsEveryArgument) {
    OPCHANDLE handle = 0;
    // Each field gets a distinct value (rate 250, client handle 17, bias -60, deadband 2.5, lcid
    // 0x0409), so a swapped field on read-back would show.
    auto group = Add(u"Main", TRUE, 250, 17, -60, 2.5f, 0x0409, &handle);
    const State s = Get(group.Get());
    EXPECT_EQ(s.rate, 250u);
    EXPECT_EQ(s.active, TRUE);
    EXPECT_EQ(s.name, u"Main");
    EXPECT_EQ(s.bias, -60);
    EXPECT_EQ(s.deadband, 2.5f);
    EXPECT_EQ(s.lcid, 0x0409u);
    EXPECT_EQ(s.client, 17u);
    EXPECT_EQ(s.server, handle);

    DWORD rate;
    BOOL active;
    // The name starts as a non-null sentinel, so the check below shows that the refused call
    // writes null into it rather than leaving it as it was; the null lcid pointer is the missing
    // argument.
    LPWSTR name = reinterpret_cast<LPWSTR>(1);
    LONG bias;
    FLOAT deadband;
    OPCHANDLE client, server;
    EXPECT_HR(E_INVALIDARG,
              group->GetState(&rate, &active, &name, &bias, &deadband, nullptr, &client, &server));
    EXPECT_EQ(name, nullptr);
}

TEST_F(GroupStateTest, SetStateChangesOnlyWhatItIsGiven) {
    OPCHANDLE handle = 0;
    auto group = Add(u"Main", TRUE, 1000, 1, 0, 0.0f, 0, &handle);
    DWORD revised = 0;
    DWORD rate = 500;
    OPCHANDLE client = 9;
    // Null pointers leave active, bias, deadband and lcid as AddGroup set them; only the rate
    // (1000 to 500) and the client handle (1 to 9) change.
    ASSERT_HR(S_OK, group->SetState(&rate, &revised, nullptr, nullptr, nullptr, nullptr, &client));
    EXPECT_EQ(revised, 500u);
    State s = Get(group.Get());
    EXPECT_EQ(s.rate, 500u);
    EXPECT_EQ(s.client, 9u);
    EXPECT_EQ(s.active, TRUE);
    EXPECT_EQ(s.name, u"Main");

    LONG bias = 120;
    FLOAT deadband = 10.0f;
    DWORD lcid = 0x0407;
    // With no requested rate, the revised rate still reports the current one, 500.
    ASSERT_HR(S_OK, group->SetState(nullptr, &revised, nullptr, &bias, &deadband, &lcid, nullptr));
    EXPECT_EQ(revised, 500u);
    s = Get(group.Get());
    EXPECT_EQ(s.bias, 120);
    EXPECT_EQ(s.deadband, 10.0f);
    EXPECT_EQ(s.lcid, 0x0407u);
    EXPECT_EQ(s.client, 9u);

    // The deadband is a percentage, and -1 and 100.5 lie just outside 0 to 100.
    for (FLOAT bad : {-1.0f, 100.5f}) {
        FLOAT d = bad;
        EXPECT_HR(E_INVALIDARG,
                  group->SetState(nullptr, &revised, nullptr, nullptr, &d, nullptr, nullptr));
    }
    // The revised-rate out pointer is required even when a rate is requested.
    EXPECT_HR(E_INVALIDARG,
              group->SetState(&rate, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // Neither refused deadband replaced the 10 set earlier.
    EXPECT_EQ(Get(group.Get()).deadband, 10.0f);
}

TEST_F(GroupStateTest, AnInactiveGroupReadsOutOfServiceUntilItIsActiveAgain) {
    OPCHANDLE handle = 0;
    auto group = Add(u"Main", TRUE, 0, 0, 0, 0.0f, 0, &handle);
    auto items = Items(group.Get());
    const OPCHANDLE item = AddItem(items.Get(), u"Signals.Ramp").handle;
    EXPECT_EQ(ReadItem(items.Get(), item).quality, OPC_QUALITY_GOOD);
    DWORD revised = 0;
    BOOL active = FALSE;
    ASSERT_HR(S_OK,
              group->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
    // While the group is inactive, a cache read answers BAD with the out-of-service substatus
    // instead of the value's quality; reactivating brings GOOD back.
    EXPECT_EQ(ReadItem(items.Get(), item).quality, OPC_QUALITY_BAD | OPC_QUALITY_OUT_OF_SERVICE);
    active = TRUE;
    ASSERT_HR(S_OK,
              group->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ReadItem(items.Get(), item).quality, OPC_QUALITY_GOOD);
}

TEST_F(GroupStateTest, NamesStayUniqueAmongTheServerObjectsGroups) {
    OPCHANDLE a = 0, b = 0;
    auto first = Add(u"First", TRUE, 0, 0, 0, 0.0f, 0, &a);
    auto second = Add(u"Second", TRUE, 0, 0, 0, 0.0f, 0, &b);
    // A name held by another group of the same server object is refused.
    EXPECT_HR(OPC_E_DUPLICATENAME, second->SetName(u"First"));
    EXPECT_HR(E_INVALIDARG, second->SetName(u""));
    EXPECT_HR(E_INVALIDARG, second->SetName(nullptr));
    EXPECT_HR(S_OK, second->SetName(u"Second"));  // its own name is no clash
    ASSERT_HR(S_OK, second->SetName(u"Renamed"));
    EXPECT_EQ(Get(second.Get()).name, u"Renamed");
    EXPECT_TRUE(Found(u"Renamed"));
    EXPECT_FALSE(Found(u"Second"));
    // The old name is free again.
    OPCHANDLE c = 0;
    // The name freed by the rename can be taken by a new group.
    auto third = Add(u"Second", TRUE, 0, 0, 0, 0.0f, 0, &c);
    EXPECT_TRUE(third);
}

TEST_F(GroupStateTest, ACloneIsAnInactiveCopyWithTheSameItemsThatLivesOnItsOwn) {
    OPCHANDLE handle = 0;
    auto group = Add(u"Main", TRUE, 250, 5, 30, 1.5f, 0x0409, &handle);
    auto items = Items(group.Get());
    // Client handle 77 and the written 4.5 are what the clone's read must reproduce.
    const OPCHANDLE item = AddItem(items.Get(), u"Registers.R8", VT_EMPTY, TRUE, 77).handle;
    ASSERT_HR(S_OK, WriteItem(items.Get(), item, R8(4.5).get()));

    ComPtr<IUnknown> taken;
    // Cloning under the group's own name clashes, and the out pointer stays null.
    EXPECT_HR(OPC_E_DUPLICATENAME, group->CloneGroup(u"Main", IID_IOPCGroupStateMgt,
                                                     reinterpret_cast<LPUNKNOWN*>(taken.AsOut())));
    EXPECT_FALSE(taken);
    ComPtr<IOPCGroupStateMgt> clone;
    ASSERT_HR(S_OK, group->CloneGroup(u"Copy", IID_IOPCGroupStateMgt,
                                      reinterpret_cast<LPUNKNOWN*>(clone.AsOut())));
    const State s = Get(clone.Get());
    EXPECT_EQ(s.name, u"Copy");
    EXPECT_EQ(s.active, FALSE);
    // The clone gets a server handle of its own and starts inactive; rate, client handle, bias and
    // deadband are copied.
    EXPECT_NE(s.server, handle);
    EXPECT_EQ(s.rate, 250u);
    EXPECT_EQ(s.client, 5u);
    EXPECT_EQ(s.bias, 30);
    EXPECT_EQ(s.deadband, 1.5f);
    EXPECT_TRUE(Found(u"Copy"));

    // The same items, read from the device; the original goes and the clone stays.
    auto cloneItems = Items(clone.Get());
    // Every reference to the original is dropped before RemoveGroup with force FALSE, so removal
    // does not wait on outstanding references.
    items.Reset();
    group.Reset();
    ASSERT_HR(S_OK, server_->RemoveGroup(handle, FALSE));
    // A device read bypasses the cache, which the inactive clone would report as out of service;
    // the original's item handle still works on the clone.
    const ReadResult read = ReadItem(cloneItems.Get(), item, OPC_DS_DEVICE);
    EXPECT_HR(S_OK, read.item);
    EXPECT_EQ(read.client, 77u);
    EXPECT_EQ(AsDouble(read.value.get()), 4.5);

    // A null or empty name gets a generated one.
    for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u""}) {
        ComPtr<IOPCGroupStateMgt> unnamed;
        ASSERT_HR(S_OK, clone->CloneGroup(name, IID_IOPCGroupStateMgt,
                                          reinterpret_cast<LPUNKNOWN*>(unnamed.AsOut())));
        const std::u16string generated = Get(unnamed.Get()).name;
        EXPECT_FALSE(generated.empty());
        EXPECT_NE(generated, u"Copy");
    }
}

TEST_F(GroupStateTest, NoCloneOnceTheServerObjectIsGone) {
    OPCHANDLE handle = 0;
    auto group = Add(u"Main", TRUE, 0, 0, 0, 0.0f, 0, &handle);
    // Releasing the fixture's server reference leaves the group as the only thing the test holds;
    // CloneGroup must then fail with E_FAIL and leave the out pointer null.
    server_.Reset();
    ComPtr<IUnknown> clone;
    EXPECT_HR(E_FAIL, group->CloneGroup(u"Copy", IID_IUnknown,
                                        reinterpret_cast<LPUNKNOWN*>(clone.AsOut())));
    EXPECT_FALSE(clone);
}

}  // namespace
}  // namespace opcsim::test
