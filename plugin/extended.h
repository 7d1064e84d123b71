// The block's 80-bit output values: the exchange format of the block interface, and the fixed
// values of the value table.
#pragma once

#include "abi/extended80.h"

namespace virelon {

using korva::abi::Extended80;
using korva::abi::FromExtended80;
using korva::abi::ToExtended80;

// The fixed values of the value table.
constexpr long double ReadFailedValue = -99999.0L;
constexpr long double ConversionFailedValue = -77777.0L;
constexpr long double BoolTrueValue = 5.0L;

}  // namespace virelon
