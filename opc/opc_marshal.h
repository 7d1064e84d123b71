// The OPC interfaces on the wire: their tables for the DCOM proxy/stub engine, as their
// published IDL declares them (operation numbers in declaration order after IUnknown's three;
// the IDL's enumerations are 16-bit values there).
#pragma once

namespace korva::opc {

// Registers IOPCServer, IOPCCommon, IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO,
// IOPCBrowseServerAddressSpace,
// IOPCShutdown, IOPCServerList and IOPCServerList2 with the engine. Idempotent and
// thread-safe; every process that calls or serves these interfaces across processes calls it
// before its first OPC call (clients before activation, servers before exporting).
void RegisterOpcMarshalling();
// IOPCDataCallback, the client's sink: part of RegisterOpcMarshalling.
void RegisterDataCallbackMarshalling();

}  // namespace korva::opc
