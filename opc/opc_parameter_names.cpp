// The OPC tables' parameters named as the published IDL names them, for printing decoded calls.
#include "opc/detail/opc_record_print.h"
#include "opc/opc_da.h"
#include "opc/opc_server_list.h"

namespace korva::opc::detail {

// Binds each operation of each OPC interface to its parameter names, listed in the operation's
// parameter order; it keeps no state of its own, so what repeated calls do rests on
// dcom::RegisterParameterNames.
void RegisterOpcParameterNames() {
    using dcom::RegisterParameterNames;
    // AddGroup's eleven names run through the inputs up to dwLCID, then the outputs phServerGroup
    // and pRevisedUpdateRate, then the requested-interface pair riid and ppUnk.
    RegisterParameterNames(
        IID_IOPCServer, "AddGroup",
        {"szName", "bActive", "dwRequestedUpdateRate", "hClientGroup", "pTimeBias",
         "pPercentDeadband", "dwLCID", "phServerGroup", "pRevisedUpdateRate", "riid", "ppUnk"});
    // Names are keyed by interface as well as operation name, so IOPCServer's GetErrorString,
    // which has dwLocale, and IOPCCommon's, which has not, each keep their own list.
    RegisterParameterNames(IID_IOPCServer, "GetErrorString", {"dwError", "dwLocale", "ppString"});
    RegisterParameterNames(IID_IOPCServer, "GetGroupByName", {"szName", "riid", "ppUnk"});
    RegisterParameterNames(IID_IOPCServer, "GetStatus", {"ppServerStatus"});
    RegisterParameterNames(IID_IOPCServer, "RemoveGroup", {"hServerGroup", "bForce"});
    RegisterParameterNames(IID_IOPCServer, "CreateGroupEnumerator", {"dwScope", "riid", "ppUnk"});

    RegisterParameterNames(IID_IOPCCommon, "SetLocaleID", {"dwLcid"});
    RegisterParameterNames(IID_IOPCCommon, "GetLocaleID", {"pdwLcid"});
    RegisterParameterNames(IID_IOPCCommon, "QueryAvailableLocaleIDs", {"pdwCount", "pdwLcid"});
    RegisterParameterNames(IID_IOPCCommon, "GetErrorString", {"dwError", "ppString"});
    RegisterParameterNames(IID_IOPCCommon, "SetClientName", {"szName"});

    // Every item call here except CreateEnumerator starts with dwCount and ends with ppErrors.
    RegisterParameterNames(IID_IOPCItemMgt, "AddItems",
                           {"dwCount", "pItemArray", "ppAddResults", "ppErrors"});
    RegisterParameterNames(
        IID_IOPCItemMgt, "ValidateItems",
        {"dwCount", "pItemArray", "bBlobUpdate", "ppValidationResults", "ppErrors"});
    RegisterParameterNames(IID_IOPCItemMgt, "RemoveItems", {"dwCount", "phServer", "ppErrors"});
    RegisterParameterNames(IID_IOPCItemMgt, "SetActiveState",
                           {"dwCount", "phServer", "bActive", "ppErrors"});
    RegisterParameterNames(IID_IOPCItemMgt, "SetClientHandles",
                           {"dwCount", "phServer", "phClient", "ppErrors"});
    RegisterParameterNames(IID_IOPCItemMgt, "SetDatatypes",
                           {"dwCount", "phServer", "pRequestedDatatypes", "ppErrors"});
    RegisterParameterNames(IID_IOPCItemMgt, "CreateEnumerator", {"riid", "ppUnk"});

    RegisterParameterNames(IID_IOPCGroupStateMgt, "GetState",
                           {"pUpdateRate", "pActive", "ppName", "pTimeBias", "pPercentDeadband",
                            "pLCID", "phClientGroup", "phServerGroup"});
    // SetState's list differs from GetState's: it splits the rate into pRequestedUpdateRate and
    // pRevisedUpdateRate and has no ppName or phServerGroup, so the two cannot share one list.
    RegisterParameterNames(IID_IOPCGroupStateMgt, "SetState",
                           {"pRequestedUpdateRate", "pRevisedUpdateRate", "pActive", "pTimeBias",
                            "pPercentDeadband", "pLCID", "phClientGroup"});
    RegisterParameterNames(IID_IOPCGroupStateMgt, "SetName", {"szName"});
    RegisterParameterNames(IID_IOPCGroupStateMgt, "CloneGroup", {"szName", "riid", "ppUnk"});

    RegisterParameterNames(IID_IOPCSyncIO, "Read",
                           {"dwSource", "dwCount", "phServer", "ppItemValues", "ppErrors"});
    RegisterParameterNames(IID_IOPCSyncIO, "Write",
                           {"dwCount", "phServer", "pItemValues", "ppErrors"});

    RegisterParameterNames(IID_IOPCBrowseServerAddressSpace, "QueryOrganization",
                           {"pNameSpaceType"});
    RegisterParameterNames(IID_IOPCBrowseServerAddressSpace, "ChangeBrowsePosition",
                           {"dwBrowseDirection", "szString"});
    RegisterParameterNames(IID_IOPCBrowseServerAddressSpace, "BrowseOPCItemIDs",
                           {"dwBrowseFilterType", "szFilterCriteria", "vtDataTypeFilter",
                            "dwAccessRightsFilter", "ppIEnumString"});
    RegisterParameterNames(IID_IOPCBrowseServerAddressSpace, "GetItemID",
                           {"szItemDataID", "szItemID"});
    RegisterParameterNames(IID_IOPCBrowseServerAddressSpace, "BrowseAccessPaths",
                           {"szItemID", "ppIEnumString"});

    RegisterParameterNames(IID_IOPCShutdown, "ShutdownRequest", {"szReason"});

    // EnumClassesOfCategories and CLSIDFromProgID take the same parameters on both server-list
    // interfaces, so one loop registers them under each IID.
    for (const IID& iid : {IID_IOPCServerList, IID_IOPCServerList2}) {
        RegisterParameterNames(
            iid, "EnumClassesOfCategories",
            {"cImplemented", "rgcatidImpl", "cRequired", "rgcatidReq", "ppenumClsid"});
        RegisterParameterNames(iid, "CLSIDFromProgID", {"szProgId", "clsid"});
    }
    // GetClassDetails differs between the two interfaces: IOPCServerList2 adds ppszVerIndProgID as
    // a fourth name, so each interface gets its own list after the loop.
    RegisterParameterNames(IID_IOPCServerList, "GetClassDetails",
                           {"clsid", "ppszProgID", "ppszUserType"});
    RegisterParameterNames(IID_IOPCServerList2, "GetClassDetails",
                           {"clsid", "ppszProgID", "ppszUserType", "ppszVerIndProgID"});
}

}  // namespace korva::opc::detail
