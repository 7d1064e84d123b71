// The tables of the platform's own interfaces, registered before the first lookup.
#pragma once

namespace korva::dcom::detail {

void RegisterPlatformInterfaces();

}  // namespace korva::dcom::detail
