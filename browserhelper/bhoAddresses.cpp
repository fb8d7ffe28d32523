/*
 * Maps addresses both ways between the browser's served forms and the logic's forms. The special
 * prefixes are matched without regard to case, and every other address passes through.
 * withoutQuery lets the access-time address match whatever query or fragment follows it.
 */
#include "browserhelper/bhoAddresses.h"

#include "browserhelper/bhoNames.h"
#include "browserhelper/urlHost.h"

namespace vel::bho {
namespace {

bool startsWithIgnoreCase(wstr_view text, wstr_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

wstr_view withoutQuery(wstr_view text) {
    const size_t cut = text.find_first_of(u"?#");
    return cut == wstr_view::npos ? text : text.substr(0, cut);
}

}  // namespace

wstr toLogicAddress(wstr_view browserUrl) {
    // Compared with the query and fragment cut off, so the served access-time address with "?x=1"
    // appended still maps.
    if (equalsIgnoreCase(withoutQuery(browserUrl), kServedAccessTimeUrl)) return kAccessTimeUrl;
    const wstr_view served = kServedResourcePrefix;
    if (startsWithIgnoreCase(browserUrl, served)) return wstr(kResourcePrefix) + wstr(browserUrl.substr(served.size()));
    return wstr(browserUrl);
}

wstr toBrowserAddress(wstr_view logicUrl) {
    if (equalsIgnoreCase(logicUrl, kAccessTimeUrl)) return kServedAccessTimeUrl;
    const wstr_view res = kResourcePrefix;
    if (startsWithIgnoreCase(logicUrl, res)) return wstr(kServedResourcePrefix) + wstr(logicUrl.substr(res.size()));
    const size_t colon = logicUrl.find(u':');
    const size_t slash = logicUrl.find(u'/');
    const bool hasScheme = colon != wstr_view::npos && (slash == wstr_view::npos || colon < slash) &&
                           logicUrl.substr(colon).starts_with(u"://");
    if (!hasScheme && !logicUrl.starts_with(u"about:") && !logicUrl.starts_with(u"data:"))
        return wstr(u"http://") + wstr(logicUrl);
    return wstr(logicUrl);
}

std::string servedResourcePath(wstr_view browserUrl) {
    const wstr_view served = kServedResourcePrefix;
    if (!startsWithIgnoreCase(browserUrl, served)) return {};
    // The query and fragment are dropped from the path.
    return narrow(withoutQuery(browserUrl.substr(served.size())));
}

}  // namespace vel::bho
