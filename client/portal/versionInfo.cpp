/*
 * Finds the package that installed an executable and takes its summary as the description and its
 * maintainer as the publisher, each decoded from UTF-8 and cut to kVersionTextCapacity - 1 units.
 */
#include "client/portal/versionInfo.h"

#include "platform/PackageInfo.h"

namespace vel {
namespace {

wstr cut(const std::string& utf8) {
    wstr text = fromUtf8(utf8);
    if (text.size() > kVersionTextCapacity - 1) text.resize(kVersionTextCapacity - 1);
    return text;
}

}  // namespace

versionInfo readVersionInfo(wstr_view executablePath) {
    versionInfo info;
    auto package = platform::packageOwning(toUtf8(executablePath));
    if (!package) return info;
    info.description = cut(package->summary);
    info.publisher = cut(package->maintainer);
    return info;
}

}  // namespace vel
