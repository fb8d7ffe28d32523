/*
 * Implements the key order, the hashes and the packed wide-key arena that mapDB relies on, plus
 * the whole-file reader for its text form. compareKeys and both arena compare methods take the
 * same path, collation first and code units on ties, so order_ stays sorted the same way whichever
 * one placed a pair. Narrow and wide arena records hash alike, so a lookup by view finds a key
 * whichever form it was stored in. Arena handles are byte offsets into one vector and stay valid
 * until compaction moves them.
 */
#include "foundation/mapDB.h"

#include <clocale>
#include <cstring>
#include <cwchar>

#include "foundation/slEncryptedFileObject.h"

namespace vel {

namespace {

// True when LC_COLLATE is the C or POSIX locale, where order is by code unit.
bool collatesByCodeUnit() {
    const char* name = std::setlocale(LC_COLLATE, nullptr);
    return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

// Accessors let one loop compare views and packed arena records; "ab" against "abc" matches two
// units, then the shorter gives -1.
template <class A, class B>
int compareUnits(const A& a, size_t na, const B& b, size_t nb) {
    const size_t n = std::min(na, nb);
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = a(i), y = b(i);
        if (x != y) return x < y ? -1 : 1;
    }
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// wcscoll stops at NUL and wants whole code points; surrogate pairs are
// joined, lone surrogates pass as they are.
void toWide(wstr_view text, std::wstring& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, one
        // wide character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(static_cast<wchar_t>(c));
    }
}

}  // namespace

int compareKeys(wstr_view a, wstr_view b) {
    if (!collatesByCodeUnit()) {
        // thread_local buffers keep their capacity between calls on the same thread.
        thread_local std::wstring wa, wb;
        toWide(a, wa);
        toWide(b, wb);
        const int r = std::wcscoll(wa.c_str(), wb.c_str());
        // Collation may call different texts equal; falling through to code units keeps 0 for
        // identical texts only.
        if (r != 0) return r < 0 ? -1 : 1;
    }
    return compareUnits([&](size_t i) { return a[i]; }, a.size(), [&](size_t i) { return b[i]; }, b.size());
}

namespace mapdetail {

// FNV-1a over the unit values, so 8-bit and 16-bit forms of a text agree.
uint32_t hashUnits(const char16_t* units, size_t count) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < count; ++i) {
        // Low byte then high byte of each unit, so a unit of 0x41 hashes as bytes 0x41, 0x00.
        h = (h ^ (units[i] & 0xFF)) * 16777619u;
        h = (h ^ (units[i] >> 8)) * 16777619u;
    }
    return h;
}

uint32_t hashBytes(const unsigned char* bytes, size_t count) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < count; ++i) {
        h = (h ^ bytes[i]) * 16777619u;
        // The zero stands in for the high byte, matching hashUnits for narrow records.
        h = (h ^ 0u) * 16777619u;
    }
    return h;
}

// Mixes high bits down, since buckets are picked from the low bits of the result.
uint32_t hashInteger(uint64_t value) {
    value ^= value >> 33;
    value *= 0xff51afd7ed558ccdULL;
    value ^= value >> 33;
    value *= 0xc4ceb9fe1a85ec53ULL;
    value ^= value >> 33;
    return static_cast<uint32_t>(value);
}

wideKeyArena::handle wideKeyArena::put(arg key) {
    bool wide = false;
    for (char16_t c : key)
        if (c > 0xFF) {
            wide = true;
            break;
        }
    const handle h = bytes_.size();
    // Example: five units all at or below 0xFF give header 10 and 5 body bytes; with one unit
    // 0x3A9 the header is 11 and the body 10 bytes.
    const uint32_t header = static_cast<uint32_t>(key.size() << 1) | (wide ? 1u : 0u);
    const size_t body = wide ? 2 * key.size() : key.size();
    bytes_.resize(h + 4 + body);
    // Taken after resize, which may move the buffer.
    unsigned char* p = bytes_.data() + h;
    std::memcpy(p, &header, 4);
    p += 4;
    if (wide) {
        std::memcpy(p, key.data(), body);
    } else {
        for (size_t i = 0; i < key.size(); ++i) p[i] = static_cast<unsigned char>(key[i]);
    }
    return h;
}

wideKeyArena::view wideKeyArena::at(handle h) const {
    uint32_t header;
    // memcpy because packed records are not aligned.
    std::memcpy(&header, bytes_.data() + h, 4);
    return view{bytes_.data() + h + 4, header >> 1, (header & 1) != 0};
}

size_t wideKeyArena::recordSize(handle h) const {
    const view v = at(h);
    return 4 + (v.wide ? 2 * v.length : v.length);
}

// Only counts the bytes; they are reclaimed by compact.
void wideKeyArena::drop(handle h) { dead_ += recordSize(h); }

wstr wideKeyArena::get(handle h) const {
    const view v = at(h);
    wstr out(v.length, u'\0');
    if (v.wide)
        std::memcpy(out.data(), v.data, 2 * v.length);
    else
        for (size_t i = 0; i < v.length; ++i) out[i] = v.data[i];
    return out;
}

bool wideKeyArena::equals(handle h, arg key) const {
    const view v = at(h);
    if (v.length != key.size()) return false;
    if (v.wide) return std::memcmp(v.data, key.data(), 2 * v.length) == 0;
    for (size_t i = 0; i < v.length; ++i)
        if (v.data[i] != key[i]) return false;
    return true;
}

int wideKeyArena::compare(handle h, arg key) const {
    const view v = at(h);
    // Outside C/POSIX the stored key is rebuilt so the order matches compareKeys.
    if (!collatesByCodeUnit()) return compareKeys(get(h), key);
    return compareUnits([&](size_t i) { return v.at(i); }, v.length, [&](size_t i) { return key[i]; }, key.size());
}

int wideKeyArena::compare(handle a, handle b) const {
    if (!collatesByCodeUnit()) return compareKeys(get(a), get(b));
    const view va = at(a), vb = at(b);
    return compareUnits([&](size_t i) { return va.at(i); }, va.length, [&](size_t i) { return vb.at(i); }, vb.length);
}

uint32_t wideKeyArena::hashOf(handle h) const {
    const view v = at(h);
    if (v.wide) {
        // Wide units are copied out so hashUnits gets char16_t data, not packed bytes.
        wstr text = get(h);
        return hashUnits(text.data(), text.size());
    }
    return hashBytes(v.data, v.length);
}

void wideKeyArena::clear() {
    bytes_.clear();
    // Releases capacity so bytesUsed reflects the emptied arena.
    bytes_.shrink_to_fit();
    dead_ = 0;
}

bool readAllText(slFileObject& file, wstr& text) {
    // Records are appended to `text`, so callers pass it empty.
    if (!file.isOpen()) return false;
    wstr piece;
    while (file.readString(piece, kLoadPieceUnits)) text += piece;
    // A clean end is the end of the file; anything else is damage.
    if (auto* encrypted = dynamic_cast<slEncryptedFileObject*>(&file); encrypted && encrypted->decryptFailed())
        return false;
    // A read that stopped early without reaching the end means damage.
    return file.atEnd();
}

}  // namespace mapdetail
}  // namespace vel
