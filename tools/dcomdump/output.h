// dcomdump's two forms of output: text for people, JSON (one object per line) for programs.
#pragma once

#include <ostream>

#include "tools/dcomdump/dissector.h"

namespace korva::dcomdump {

void WriteText(std::ostream& out, const PduRecord& r);
// {"frame":..,"connection":..,"direction":"client->server","source":..,"destination":..,
//  "type":..,"call_id":..,"context_id":..,"interface":..,"iid":..,"opnum":..,"method":..,
//  "object":..,"auth":..,"sealed":..,"unsealed":true (when
//  opened),"fields":{..},"decode_error":..,"note":..}
void WriteJson(std::ostream& out, const PduRecord& r);

}  // namespace korva::dcomdump
