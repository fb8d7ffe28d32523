/*
 * Extracts a URL's host and maps scheme names to default ports. hostOfUrl checks the scheme and
 * takes the authority, or the text after the colon. It then cuts off any user part, port and path,
 * decodes percent escapes and checks the length. The helpers above it classify single UTF-16
 * characters.
 */
#include "browserhelper/urlHost.h"

#include "browserhelper/bhoNames.h"

namespace vel::bho {
namespace {

bool isAlpha(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
int hexValue(char16_t c) {
    if (isDigit(c)) return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}
// These characters end a host: ':' cuts off a port, and the rest start a path, query or fragment,
// with the backslash treated like '/'.
bool endsHost(char16_t c) { return c == u':' || c == u'/' || c == u'?' || c == u'#' || c == u'\\'; }

}  // namespace

int defaultPort(wstr_view scheme) {
    static const struct {
        const char16_t* name;
        int port;
    } known[] = {{u"ftp", 21}, {u"gopher", 70}, {u"http", 80},  {u"https", 443},
                 {u"file", 0}, {u"news", 0},    {u"mailto", 0}, {u"socks", 1080}};
    for (const auto& k : known)
        if (equalsIgnoreCase(scheme, k.name)) return k.port;
    return 0;
}

std::optional<wstr> hostOfUrl(wstr_view url) {
    const size_t colon = url.find(u':');
    // The scheme runs up to the first colon, so its length is the colon's index; an empty scheme
    // or one longer than kSchemeCapacity fails.
    if (colon == wstr_view::npos || colon == 0 || colon > kSchemeCapacity) return std::nullopt;
    if (!isAlpha(url[0])) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const char16_t c = url[i];
        if (!isAlpha(c) && !isDigit(c) && c != u'+' && c != u'-' && c != u'.') return std::nullopt;
    }
    wstr_view rest = url.substr(colon + 1);
    wstr_view raw;
    if (rest.size() >= 2 && rest[0] == u'/' && rest[1] == u'/') {
        rest = rest.substr(2);
        size_t authorityEnd = 0;
        // The authority ends only where a path, query or fragment starts, not at ':', because both
        // a port and a user:password part contain colons.
        while (authorityEnd < rest.size() && rest[authorityEnd] != u'/' && rest[authorityEnd] != u'?' &&
               rest[authorityEnd] != u'#' && rest[authorityEnd] != u'\\')
            ++authorityEnd;
        wstr_view authority = rest.substr(0, authorityEnd);
        // The last '@' ends the user part, as browsers read it: a password may hold '@'.
        const size_t at = authority.rfind(u'@');
        if (at != wstr_view::npos) authority = authority.substr(at + 1);
        if (!authority.empty() && authority[0] == u'[') {
            const size_t close = authority.find(u']');
            if (close == wstr_view::npos) return std::nullopt;
            raw = authority.substr(0, close + 1);
        } else {
            size_t end = 0;
            while (end < authority.size() && !endsHost(authority[end])) ++end;
            raw = authority.substr(0, end);
        }
    } else {
        size_t end = 0;
        while (end < rest.size() && !endsHost(rest[end])) ++end;
        raw = rest.substr(0, end);
    }
    wstr host;
    host.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != u'%') {
            host.push_back(raw[i]);
            continue;
        }
        // An escape needs two more characters: "%4" at the end fails, while "%41" becomes 'A' and
        // the loop skips its two digits.
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hexValue(raw[i + 1]);
        const int lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // A decoded control character (NUL above all) would let the name the
        // client reads differ from the host the browser visits.
        if (hi * 16 + lo < 0x20) return std::nullopt;
        host.push_back(static_cast<char16_t>(hi * 16 + lo));
        i += 2;
    }
    // The capacity limits the decoded host, so "%41" counts as one character.
    if (host.size() > kHostCapacity) return std::nullopt;
    return host;
}

}  // namespace vel::bho
