/*
 * Stores an entry's three texts in one packed block and converts entries to and from rule-file
 * lines. pack() chooses 8-bit or 16-bit storage for all three texts together and records each
 * length. text() finds a field by adding up the lengths before it, and every setter rebuilds the
 * whole block through setText(). formatEntryLine() and parseEntryLine() keep the same 259-unit
 * field limit.
 */
#include "client/rules/protectedEntry.h"

#include <cstring>
#include <string>

#include "foundation/readNumber.h"

namespace vel {

namespace {
// 259, the most units a text field keeps in an entry line.
constexpr size_t kFieldLimit = kEntryFieldCapacity - 1;
}

protectedEntry::protectedEntry(wstr_view name, wstr_view category, wstr_view accessTime, int32_t rating, int32_t type)
    : ageRating(rating), protectionType(type) {
    pack(name, category, accessTime);
}

protectedEntry::protectedEntry(const protectedEntry& other)
    : ageRating(other.ageRating), protectionType(other.protectionType) {
    // The block is rebuilt from the other entry's texts, because the owned buffer cannot be shared
    // between two entries.
    pack(other.name(), other.category(), other.accessTime());
}

protectedEntry& protectedEntry::operator=(const protectedEntry& other) {
    if (this != &other) {
        pack(other.name(), other.category(), other.accessTime());
        ageRating = other.ageRating;
        protectionType = other.protectionType;
    }
    return *this;
}

void protectedEntry::pack(wstr_view a, wstr_view b, wstr_view c) {
    const wstr_view parts[3] = {a, b, c};
    bool wide = false;
    size_t total = 0;
    for (const wstr_view& p : parts) {
        total += p.size();
        for (char16_t u : p)
            if (u > 0xFF) wide = true;
    }
    std::unique_ptr<unsigned char[]> block;
    // With all three texts empty no block is allocated and text_ becomes null; text() never reads
    // it then, since every length is 0.
    if (total > 0) {
        block.reset(new unsigned char[wide ? 2 * total : total]);
        unsigned char* out = block.get();
        for (const wstr_view& p : parts) {
            if (wide) {
                std::memcpy(out, p.data(), 2 * p.size());
                out += 2 * p.size();
            } else {
                // Each unit fits one byte here, because wide is false.
                for (char16_t u : p) *out++ = static_cast<unsigned char>(u);
            }
        }
    }
    text_ = std::move(block);
    wide_ = wide;
    for (int i = 0; i < 3; ++i) length_[i] = static_cast<uint32_t>(parts[i].size());
}

wstr protectedEntry::text(field f) const {
    size_t offset = 0;
    // Field f starts after the fields before it; e.g. lengths {4, 2, 0} put the category at unit 4
    // and the access time at unit 6.
    for (int i = 0; i < f; ++i) offset += length_[i];
    const size_t n = length_[f];
    wstr out(n, u'\0');
    if (n == 0) return out;
    if (wide_)
        std::memcpy(out.data(), text_.get() + 2 * offset, 2 * n);
    else
        for (size_t i = 0; i < n; ++i) out[i] = text_[offset + i];
    return out;
}

void protectedEntry::setText(field f, wstr_view value) {
    // All three texts are copied out first, because pack() replaces the block they are read from.
    wstr parts[3] = {name(), category(), accessTime()};
    parts[f] = wstr(value);
    pack(parts[0], parts[1], parts[2]);
}

wstr protectedEntry::name() const { return text(nameField); }
wstr protectedEntry::category() const { return text(categoryField); }
wstr protectedEntry::accessTime() const { return text(accessTimeField); }
void protectedEntry::setName(wstr_view value) { setText(nameField, value); }
void protectedEntry::setCategory(wstr_view value) { setText(categoryField, value); }
void protectedEntry::setAccessTime(wstr_view value) { setText(accessTimeField, value); }

bool protectedEntry::operator==(const protectedEntry& other) const {
    return ageRating == other.ageRating && protectionType == other.protectionType && name() == other.name() &&
           category() == other.category() && accessTime() == other.accessTime();
}

wstr formatEntryLine(const protectedEntry& entry) {
    wstr line;
    for (const wstr& field : {entry.name(), entry.category(), entry.accessTime()}) {
        line.append(wstr_view(field).substr(0, kFieldLimit));
        line += u'|';
    }
    // e.g. ageRating 2048 and protectionType 0x42 end the line with "2048^66^".
    line += widen(std::to_string(entry.ageRating));
    line += u'^';
    line += widen(std::to_string(entry.protectionType));
    line += u'^';
    return line;
}

protectedEntry parseEntryLine(wstr_view line) {
    // One fixed buffer of 259 units per field; all five lengths start at zero, so fields the line
    // lacks stay empty.
    char16_t fields[5][kFieldLimit];
    size_t length[5] = {0, 0, 0, 0, 0};
    size_t current = 0;
    for (char16_t c : line) {
        if (c == u'|' || c == u'^') {
            // The fifth separator ends the scan, so current never indexes past the four valid
            // buffers.
            if (++current == 5) break;
            continue;
        }
        // e.g. a 300-unit name keeps its first 259 units and drops the other 41.
        if (length[current] < kFieldLimit) fields[current][length[current]++] = c > 0xFF ? u'?' : c;
    }
    auto field = [&](size_t i) { return wstr_view(fields[i], length[i]); };
    return protectedEntry(field(0), field(1), field(2), readNumber(field(3)), readNumber(field(4)));
}

}  // namespace vel
