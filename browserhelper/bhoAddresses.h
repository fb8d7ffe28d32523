#pragma once
// Translation between the addresses the browser uses and the ones the
// filtering logic speaks of (see kServedResourcePrefix).
#include <string>

#include "foundation/WideString.h"

namespace vel::bho {

// Browser address -> logic address: "http://velbho.invalid/accessTimeOn" ->
// "accessTime:accessTimeOn", "http://velbho.invalid/X" -> "res://velBHO.dll/X";
// every other address as it is.
wstr toLogicAddress(wstr_view browserUrl);
// Logic address -> browser address; the reverse. A logic address without a
// scheme ("www.example.org/page", as redirect targets come) gets "http://".
wstr toBrowserAddress(wstr_view logicUrl);
// The path of a served resource ("blocked.htm"), empty when `browserUrl` is none.
std::string servedResourcePath(wstr_view browserUrl);

}  // namespace vel::bho
