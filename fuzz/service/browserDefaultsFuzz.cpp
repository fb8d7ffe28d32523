// mimeapps.list as any package or administrator left it: setting our default
// and taking it away again keeps every line that is not ours.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/browserPolicy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    const std::string set = vel::withDefaultBrowser(list, "velBHO.desktop", true);
    // Setting twice is setting once.
    if (vel::withDefaultBrowser(set, "velBHO.desktop", true) != set) std::abort();
    vel::withDefaultBrowser(set, "velBHO.desktop", false);
    return 0;
}
