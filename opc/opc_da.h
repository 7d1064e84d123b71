// OPC Data Access 2.0 interfaces, with the identifiers the standard publishes.
#pragma once

#include "opc/opc_types.h"

struct IOPCServer : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A4D-011E-11D0-9675-0020AFD8ADB3");
    virtual HRESULT AddGroup(LPCWSTR name, BOOL active, DWORD requestedUpdateRate,
                             OPCHANDLE clientGroup, LONG* timeBias, FLOAT* percentDeadband,
                             DWORD lcid, OPCHANDLE* serverGroup, DWORD* revisedUpdateRate,
                             REFIID riid, LPUNKNOWN* group) = 0;
    virtual HRESULT GetErrorString(HRESULT error, LCID locale, LPWSTR* text) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR name, REFIID riid, LPUNKNOWN* group) = 0;
    // The record and its vendor text are task memory.
    virtual HRESULT GetStatus(OPCSERVERSTATUS** status) = 0;
    virtual HRESULT RemoveGroup(OPCHANDLE serverGroup, BOOL force) = 0;
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE scope, REFIID riid,
                                          LPUNKNOWN* enumerator) = 0;

  protected:
    ~IOPCServer() = default;
};

struct IOPCItemMgt : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A54-011E-11D0-9675-0020AFD8ADB3");
    // Arrays of `count` results and errors in task memory; S_FALSE when some items failed.
    virtual HRESULT AddItems(DWORD count, OPCITEMDEF* items, OPCITEMRESULT** results,
                             HRESULT** errors) = 0;
    virtual HRESULT ValidateItems(DWORD count, OPCITEMDEF* items, BOOL blobUpdate,
                                  OPCITEMRESULT** results, HRESULT** errors) = 0;
    virtual HRESULT RemoveItems(DWORD count, OPCHANDLE* serverHandles, HRESULT** errors) = 0;
    virtual HRESULT SetActiveState(DWORD count, OPCHANDLE* serverHandles, BOOL active,
                                   HRESULT** errors) = 0;
    virtual HRESULT SetClientHandles(DWORD count, OPCHANDLE* serverHandles,
                                     OPCHANDLE* clientHandles, HRESULT** errors) = 0;
    virtual HRESULT SetDatatypes(DWORD count, OPCHANDLE* serverHandles, VARTYPE* requestedTypes,
                                 HRESULT** errors) = 0;
    virtual HRESULT CreateEnumerator(REFIID riid, LPUNKNOWN* enumerator) = 0;

  protected:
    ~IOPCItemMgt() = default;
};

struct IOPCGroupStateMgt : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A50-011E-11D0-9675-0020AFD8ADB3");
    // Every argument is required; the name is task memory.
    virtual HRESULT GetState(DWORD* updateRate, BOOL* active, LPWSTR* name, LONG* timeBias,
                             FLOAT* percentDeadband, DWORD* lcid, OPCHANDLE* clientGroup,
                             OPCHANDLE* serverGroup) = 0;
    // A null pointer leaves that setting as it is; the revised rate is required.
    virtual HRESULT SetState(DWORD* requestedUpdateRate, DWORD* revisedUpdateRate, BOOL* active,
                             LONG* timeBias, FLOAT* percentDeadband, DWORD* lcid,
                             OPCHANDLE* clientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // A copy of the group and its items, inactive, under `name` (a null or empty name gets a
    // generated unique one).
    virtual HRESULT CloneGroup(LPCWSTR name, REFIID riid, LPUNKNOWN* group) = 0;

  protected:
    ~IOPCGroupStateMgt() = default;
};

struct IOPCSyncIO : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A52-011E-11D0-9675-0020AFD8ADB3");
    // `states` and `errors` are task memory; each state's value must be cleared before freeing.
    virtual HRESULT Read(OPCDATASOURCE source, DWORD count, OPCHANDLE* serverHandles,
                         OPCITEMSTATE** states, HRESULT** errors) = 0;
    virtual HRESULT Write(DWORD count, OPCHANDLE* serverHandles, VARIANT* values,
                          HRESULT** errors) = 0;

  protected:
    ~IOPCSyncIO() = default;
};

struct IOPCBrowseServerAddressSpace : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A4F-011E-11D0-9675-0020AFD8ADB3");
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) = 0;
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) = 0;
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataTypeFilter,
                                     DWORD accessRightsFilter, LPENUMSTRING* enumerator) = 0;
    virtual HRESULT GetItemID(LPWSTR itemDataId, LPWSTR* itemId) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR itemId, LPENUMSTRING* enumerator) = 0;

  protected:
    ~IOPCBrowseServerAddressSpace() = default;
};

// The client's sink for a group's data changes and asynchronous completions (OPC DA 2.0's
// connection point); the server calls it. Arrays are the caller's, `count` long.
struct IOPCDataCallback : IUnknown {
    static constexpr IID kIID = MakeGuid("39C13A70-011E-11D0-9675-0020AFD8ADB3");
    virtual HRESULT OnDataChange(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterQuality,
                                 HRESULT masterError, DWORD count, OPCHANDLE* clientItems,
                                 VARIANT* values, WORD* qualities, FILETIME* timestamps,
                                 HRESULT* errors) = 0;
    virtual HRESULT OnReadComplete(DWORD transactionId, OPCHANDLE clientGroup,
                                   HRESULT masterQuality, HRESULT masterError, DWORD count,
                                   OPCHANDLE* clientItems, VARIANT* values, WORD* qualities,
                                   FILETIME* timestamps, HRESULT* errors) = 0;
    virtual HRESULT OnWriteComplete(DWORD transactionId, OPCHANDLE clientGroup, HRESULT masterError,
                                    DWORD count, OPCHANDLE* clientItems, HRESULT* errors) = 0;
    virtual HRESULT OnCancelComplete(DWORD transactionId, OPCHANDLE clientGroup) = 0;

  protected:
    ~IOPCDataCallback() = default;
};

constexpr IID IID_IOPCServer = IOPCServer::kIID;
constexpr IID IID_IOPCItemMgt = IOPCItemMgt::kIID;
constexpr IID IID_IOPCSyncIO = IOPCSyncIO::kIID;
constexpr IID IID_IOPCBrowseServerAddressSpace = IOPCBrowseServerAddressSpace::kIID;
constexpr IID IID_IOPCGroupStateMgt = IOPCGroupStateMgt::kIID;
constexpr IID IID_IOPCDataCallback = IOPCDataCallback::kIID;

constexpr CATID CATID_OPCDAServer10 = MakeGuid("63D5F430-CFE4-11D1-B2C8-0060083BA1FB");
constexpr CATID CATID_OPCDAServer20 = MakeGuid("63D5F432-CFE4-11D1-B2C8-0060083BA1FB");
