// The runtime's own interfaces, read for printing by the readers that serve and call them.
#pragma once

#include <span>
#include <string>

#include "platform/dcom/dcom_types.h"
#include "platform/dcom/stub_decode.h"

namespace korva::dcom {

void PrintBindings(FieldPrinter& out, const char* name, const DualStringArray& bindings);
void PrintOrpcThis(FieldPrinter& out, const OrpcThis& value);
void PrintOrpcThat(FieldPrinter& out, const OrpcThat& value);

namespace detail {

// IObjectExporter, IRemUnknown, IRemUnknown2, IRemoteSCMActivator and IActivation: their
// names, or null for any other interface.
const char* RuntimeInterfaceName(REFIID iid);
std::string RuntimeMethodName(REFIID iid, uint16_t opnum);
// As DecodeStub for those interfaces: false with `*error` naming the field at fault.
bool DecodeRuntimeStub(REFIID iid, uint16_t opnum, bool reply, std::span<const uint8_t> stub,
                       bool littleEndian, std::span<const uint8_t> request, FieldPrinter& out,
                       std::string* error);

}  // namespace detail
}  // namespace korva::dcom
