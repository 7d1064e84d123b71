// The OPC records printed field by field, for the record codecs (ValueCodec::print).
#pragma once

#include "platform/dcom/stub_decode.h"

namespace korva::opc::detail {

void PrintItemDef(const void* value, dcom::FieldPrinter& out);
void PrintItemResult(const void* value, dcom::FieldPrinter& out);
void PrintItemState(const void* value, dcom::FieldPrinter& out);
void PrintServerStatus(const void* value, dcom::FieldPrinter& out);
void PrintFiletime(const void* value, dcom::FieldPrinter& out);
// "0x00C0 good", "0x0018 bad: comm failure".
std::string QualityText(uint16_t quality);

}  // namespace korva::opc::detail
