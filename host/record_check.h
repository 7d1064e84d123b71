// Whether a block read its parameter record back intact. The block interface gives
// ReadFromFile no result, and a block that meets a damaged record may simply keep its defaults
// and stop behind the record, so the host's own "end block" check passes. Saving such a model
// would write the defaults over the user's parameters; the host compares instead what the block
// consumed with what it writes back (docs/korva-model.md, "Records that do not read back").
#pragma once

#include <string>

#include "host/block_library.h"
#include "plugin/parameter_record.h"

namespace korva {

// The block's record as its WriteToFile writes it (through a file in memory); empty when the
// memory file cannot be made.
std::string WrittenRecord(BlockLibrary& library, abi::THostBlock* block);

// True when `consumed` (the bytes ReadFromFile took from the model) was taken intact, judged by
// `written` (what the block writes back right after):
// - the same bytes: intact, whatever the library;
// - otherwise, for a library that writes the OPC input block's record format, intact when
//   `consumed` is a complete record of that format (an older version, or a number written
//   differently, which the block brings up to date) and damaged when it is not;
// - otherwise damaged: the host cannot tell what the block took.
bool ReadBackIntact(const std::string& consumed, const std::string& written);

// True when `text` is exactly one complete record of the OPC input block's format, read into
// `record`.
bool IsWholeRecord(const std::string& text, virelon::ParameterRecord& record);

}  // namespace korva
