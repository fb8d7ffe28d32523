#pragma once
// mapDB: the ordered keyed map behind every rule store, with a cursor and a
// plain text form (key line, LF, value line, LF, in ascending key order).
//
// Layout, chosen so that a million website rules stay small and quick:
//   - slots_   : key handle and value per pair; erased slots are reused;
//   - order_   : slot numbers in key order (walks, the cursor, files);
//   - buckets_ : an open-addressing hash index over the slots (lookups).
// The index's equality is exact code-unit equality, which is also the map's:
// compareKeys() breaks collation ties by code units, so two keys are the same
// key under the ordering exactly when they are identical.
//
// Wide-string keys live packed in one arena (8-bit when every unit fits).
//
// Values are held as given; pointer values are not freed by the map itself:
// a derived class that owns them overrides releaseValue(), which the map calls
// whenever a value leaves it (erase, replace, clear). Derived destructors that
// own values must call clear() themselves.
//
// No locking: the owner guards the map, and the cursor is part of the object,
// so one walk at a time.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/WideString.h"
#include "foundation/slFileObject.h"

namespace vel {

// Key order of every wide-string map: the process's collation locale
// (LC_COLLATE; code-unit order in the C/POSIX locale), ties broken by code
// units. Returns <0, 0 or >0; 0 only for identical texts.
int compareKeys(wstr_view a, wstr_view b);

// Text form limits. A pair is written as "key\nvalue\n" of at most
// kMaxPairUnits units and handed to the file in records of at most
// kSavePieceUnits units; the loader reads records of up to kLoadPieceUnits
// and takes lines of up to kMaxLineUnits units, so a rule file made
// elsewhere (the portal's "protection.vel") loads whole.
inline constexpr size_t kSavePieceUnits = 8192;
inline constexpr size_t kLoadPieceUnits = 32768;
inline constexpr size_t kMaxPairUnits = 8191;
// The longest line the loader takes; the pair of a longer line is dropped.
inline constexpr size_t kMaxLineUnits = 32767;

namespace mapdetail {

uint32_t hashUnits(const char16_t* units, size_t count);
uint32_t hashBytes(const unsigned char* bytes, size_t count);
uint32_t hashInteger(uint64_t value);
// Reads records until the file reports no more; false when it is damaged.
bool readAllText(slFileObject& file, wstr& text);

// Keys of integral type: the handle is the key itself.
template <class K>
class keyStore {
    static_assert(std::is_integral_v<K> || std::is_enum_v<K>, "mapDB keys are wide strings or integers");

public:
    using arg = K;
    using handle = K;
    handle put(arg key) { return key; }
    void drop(handle) {}
    K get(handle h) const { return h; }
    bool equals(handle h, arg key) const { return h == key; }
    int compare(handle h, arg key) const { return h < key ? -1 : (key < h ? 1 : 0); }
    static uint32_t hash(arg key) { return hashInteger(static_cast<uint64_t>(key)); }
    uint32_t hashOf(handle h) const { return hash(h); }
    void clear() {}
    size_t bytesUsed() const { return 0; }
    bool wantsCompaction() const { return false; }
    template <class Remap>
    void compact(Remap&&) {}
};

// Wide-string keys: packed in an arena as a 4-byte header (length << 1 | wide)
// followed by the units, one byte each when all are <= 0xFF.
class wideKeyArena {
public:
    using arg = wstr_view;
    using handle = uint64_t;
    handle put(arg key);
    void drop(handle h);
    wstr get(handle h) const;
    bool equals(handle h, arg key) const;
    int compare(handle h, arg key) const;
    int compare(handle a, handle b) const;
    static uint32_t hash(arg key) { return hashUnits(key.data(), key.size()); }
    uint32_t hashOf(handle h) const;
    void clear();
    size_t bytesUsed() const { return bytes_.capacity(); }
    // Erased keys leave holes; once they outweigh the live keys the arena is
    // rewritten and every live handle moves (remap(old) -> new).
    bool wantsCompaction() const { return dead_ > 65536 && dead_ > bytes_.size() / 2; }
    template <class Remap>
    void compact(Remap&& remapAll) {
        std::vector<unsigned char> fresh;
        fresh.reserve(bytes_.size() - dead_);
        remapAll([&](handle h) {
            const size_t n = recordSize(h);
            const handle moved = fresh.size();
            fresh.insert(fresh.end(), bytes_.begin() + static_cast<ptrdiff_t>(h),
                         bytes_.begin() + static_cast<ptrdiff_t>(h + n));
            return moved;
        });
        bytes_.swap(fresh);
        dead_ = 0;
    }

private:
    struct view {
        const unsigned char* data;
        size_t length;
        bool wide;
        char16_t at(size_t i) const {
            if (!wide) return data[i];
            char16_t c;
            std::memcpy(&c, data + 2 * i, 2);
            return c;
        }
    };
    view at(handle h) const;
    size_t recordSize(handle h) const;

    std::vector<unsigned char> bytes_;
    size_t dead_ = 0;
};

template <>
class keyStore<wstr> : public wideKeyArena {};

}  // namespace mapdetail

template <class K, class V>
class mapDB {
    using store = mapdetail::keyStore<K>;
    using handle = typename store::handle;

public:
    // Lookups take a view for wide-string keys, the key itself otherwise.
    using keyArg = typename store::arg;

    // What find() gives back: copies of the stored key and value, or an empty
    // key and value (present == false) when the key is absent.
    struct found {
        K key{};
        V value{};
        bool present = false;
        explicit operator bool() const { return present; }
    };

    mapDB() = default;
    virtual ~mapDB() = default;
    mapDB(const mapDB&) = delete;
    mapDB& operator=(const mapDB&) = delete;

    // Text conversions, in this slot order. The base versions give empty
    // text, an empty key and an empty value; stored maps override them.
    virtual wstr keyToString(const K&) const { return {}; }
    virtual wstr valueToString(const V&) const { return {}; }
    virtual K stringToKey(wstr_view) const { return K{}; }
    virtual V stringToValue(wstr_view) const { return V{}; }

    found find(keyArg key) const {
        const size_t s = slotOf(key);
        if (s == npos) return {};
        return {keys_.get(slots_[s].key), slots_[s].value, true};
    }
    // The stored value in place, or nullptr; valid until the map changes.
    const V* lookup(keyArg key) const {
        const size_t s = slotOf(key);
        return s == npos ? nullptr : &slots_[s].value;
    }
    V* lookup(keyArg key) {
        const size_t s = slotOf(key);
        return s == npos ? nullptr : &slots_[s].value;
    }
    bool contains(keyArg key) const { return slotOf(key) != npos; }

    // Stores the pair when the key is new, or in place of a present pair
    // whose key and value are both non-empty (its value is released): true.
    // A present pair with an empty key or an empty value (empty text, null,
    // zero) stays as it is; the new value is released and the result is
    // false. The loader adds through here.
    bool add(keyArg key, V value) { return put(key, std::move(value), true) != outcome::kept; }
    // Stores the pair whatever is under the key; a replaced value is
    // released. True when the key was new. For owners whose own contract is
    // "the later value wins" (settings, access times, portal rules).
    bool replace(keyArg key, V value) { return put(key, std::move(value), false) == outcome::inserted; }

    // Removes the pair if present, releasing its value.
    bool erase(keyArg key) {
        const uint32_t h = store::hash(key);
        const size_t b = bucketOf(key, h);
        if (b == npos) return false;
        const uint32_t s = buckets_[b].slot - 1;
        removeFromOrder(s);
        removeBucket(b);
        dropSlot(s);
        compactKeysIfWorthIt();
        return true;
    }

    void clear() {
        for (uint32_t s : order_) releaseValue(slots_[s].value);
        slots_.clear();
        freeSlots_.clear();
        order_.clear();
        buckets_.clear();
        keys_.clear();
        cursor_ = npos;
    }

    size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    // The cursor: one walk at a time in ascending key order.
    bool first() {
        cursor_ = order_.empty() ? npos : 0;
        return cursor_ != npos;
    }
    bool next() {
        if (cursor_ == npos) return false;
        if (++cursor_ >= order_.size()) cursor_ = npos;
        return cursor_ != npos;
    }
    bool atPair() const { return cursor_ != npos; }
    K currentKey() const { return keys_.get(slots_[order_[cursor_]].key); }
    V& currentValue() { return slots_[order_[cursor_]].value; }
    const V& currentValue() const { return slots_[order_[cursor_]].value; }
    // Erases the pair under the cursor; the cursor then rests on the pair
    // that followed it. False when the cursor rests on no pair.
    bool eraseCurrent() {
        if (cursor_ == npos) return false;
        const uint32_t s = order_[cursor_];
        removeBucket(bucketOfSlot(s));
        order_.erase(order_.begin() + static_cast<ptrdiff_t>(cursor_));
        dropSlot(s);
        compactKeysIfWorthIt();
        if (cursor_ >= order_.size()) cursor_ = npos;
        return true;
    }

    // Calls fn(key, value) for every pair in key order; leaves the cursor alone.
    template <class Fn>
    void forEach(Fn&& fn) const {
        for (uint32_t s : order_) fn(keys_.get(slots_[s].key), slots_[s].value);
    }
    // Erases (releasing the value) every pair for which pred(key, value) holds,
    // in one pass. Returns how many were erased; the cursor is reset.
    template <class Pred>
    size_t eraseIf(Pred&& pred) {
        size_t kept = 0, erased = 0;
        for (size_t i = 0; i < order_.size(); ++i) {
            const uint32_t s = order_[i];
            if (pred(keys_.get(slots_[s].key), slots_[s].value)) {
                removeBucket(bucketOfSlot(s));
                dropSlot(s);
                ++erased;
            } else {
                order_[kept++] = s;
            }
        }
        order_.resize(kept);
        cursor_ = npos;
        compactKeysIfWorthIt();
        return erased;
    }

    // The text form of the whole map (pairs that cannot be written are left
    // out, see saveText).
    wstr toText() const {
        wstr text;
        for (uint32_t s : order_) {
            wstr pair;
            if (formatPair(s, pair)) text += pair;
        }
        return text;
    }
    // Replaces the content with the pairs of a text form.
    void loadFromText(wstr_view text) {
        clear();
        size_t pos = 0;
        while (pos < text.size()) {
            const wstr_view keyLine = takeLine(text, pos);
            const wstr_view valueLine = takeLine(text, pos);
            // An overlong line could never have been saved; dropping its pair
            // (both lines consumed) keeps the following pairs aligned.
            if (keyLine.size() > kMaxLineUnits || valueLine.size() > kMaxLineUnits) continue;
            add(keyArgOf(stringToKey(keyLine)), stringToValue(valueLine));
        }
    }

    // Writes the text form in records of at most kSavePieceUnits units.
    // A pair whose key or value text holds a line feed, or whose "key\nvalue\n"
    // exceeds kMaxPairUnits, is left out: it would load back shifted or cut
    // and take its neighbours with it. False when a write failed.
    bool saveText(slFileObject& file) const {
        wstr piece, pair;
        piece.reserve(kSavePieceUnits);
        for (uint32_t s : order_) {
            if (!formatPair(s, pair)) continue;
            wstr_view rest = pair;
            while (!rest.empty()) {
                const size_t n = std::min(rest.size(), kSavePieceUnits - piece.size());
                piece.append(rest.substr(0, n));
                rest.remove_prefix(n);
                if (piece.size() == kSavePieceUnits) {
                    if (!file.writeString(piece, kSavePieceUnits + 1)) return false;
                    piece.clear();
                }
            }
        }
        if (!piece.empty() && !file.writeString(piece, kSavePieceUnits + 1)) return false;
        return true;
    }

    // Reads the whole file (records of up to kLoadPieceUnits units) and closes
    // it; only then replaces the content. A damaged file (a record that fails
    // to decrypt or to read) leaves the content as it was and gives false.
    bool loadText(slFileObject& file) {
        wstr text;
        const bool whole = mapdetail::readAllText(file, text);
        file.close();
        if (!whole) return false;
        loadFromText(text);
        return true;
    }

    // Heap bytes held by the map's own structures (not by pointed-to values).
    size_t bytesUsed() const {
        return slots_.capacity() * sizeof(slot) + freeSlots_.capacity() * sizeof(uint32_t) +
               order_.capacity() * sizeof(uint32_t) + buckets_.capacity() * sizeof(bucket) + keys_.bytesUsed();
    }

protected:
    // Called for every value that leaves the map.
    virtual void releaseValue(V&) {}

private:
    static constexpr size_t npos = static_cast<size_t>(-1);
    struct slot {
        handle key;
        V value;
    };
    struct bucket {
        uint32_t slot = 0;  // slot number + 1; 0 is an empty bucket
        uint32_t hash = 0;
    };

    static bool sameValue(const V& a, const V& b) {
        if constexpr (std::is_pointer_v<V>)
            return a == b;
        else
            return false;
    }
    enum class outcome { inserted, replaced, kept };
    outcome put(keyArg key, V&& value, bool keepEmptyPair) {
        const uint32_t h = store::hash(key);
        const size_t b = bucketOf(key, h);
        if (b != npos) {
            slot& old = slots_[buckets_[b].slot - 1];
            const bool same = sameValue(old.value, value);
            if (keepEmptyPair && (isEmptyKey(key) || isEmptyValue(old.value))) {
                if (!same) releaseValue(value);
                return outcome::kept;
            }
            if (!same) {
                V previous = std::move(old.value);
                old.value = std::move(value);
                releaseValue(previous);
            }
            return outcome::replaced;
        }
        growIfNeeded();
        uint32_t s;
        if (!freeSlots_.empty()) {
            s = freeSlots_.back();
            freeSlots_.pop_back();
            slots_[s] = slot{keys_.put(key), std::move(value)};
        } else {
            s = static_cast<uint32_t>(slots_.size());
            slots_.push_back(slot{keys_.put(key), std::move(value)});
        }
        placeInIndex(s + 1, h);
        placeInOrder(s, key);
        return outcome::inserted;
    }
    static bool isEmptyKey(keyArg key) {
        if constexpr (std::is_same_v<K, wstr>)
            return key.empty();
        else
            return key == K{};
    }
    static bool isEmptyValue(const V& v) {
        if constexpr (std::is_pointer_v<V>)
            return v == nullptr;
        else if constexpr (requires { v.empty(); })
            return v.empty();
        else
            return v == V{};
    }
    static keyArg keyArgOf(const K& key) { return keyArg(key); }

    static wstr_view takeLine(wstr_view text, size_t& pos) {
        if (pos >= text.size()) return {};
        const size_t lf = text.find(u'\n', pos);
        const size_t end = lf == wstr_view::npos ? text.size() : lf;
        const wstr_view line = text.substr(pos, end - pos);
        pos = lf == wstr_view::npos ? text.size() : lf + 1;
        return line;
    }

    bool formatPair(uint32_t s, wstr& pair) const {
        const wstr k = keyToString(keys_.get(slots_[s].key));
        const wstr v = valueToString(slots_[s].value);
        if (k.size() + v.size() + 2 > kMaxPairUnits) return false;
        if (k.find(u'\n') != wstr::npos || v.find(u'\n') != wstr::npos) return false;
        pair.clear();
        pair.append(k).append(1, u'\n').append(v).append(1, u'\n');
        return true;
    }

    size_t bucketOf(keyArg key, uint32_t h) const {
        if (buckets_.empty()) return npos;
        const size_t mask = buckets_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const bucket& b = buckets_[i];
            if (b.slot == 0) return npos;
            if (b.hash == h && keys_.equals(slots_[b.slot - 1].key, key)) return i;
        }
    }
    size_t slotOf(keyArg key) const {
        const size_t b = bucketOf(key, store::hash(key));
        return b == npos ? npos : buckets_[b].slot - 1;
    }
    size_t bucketOfSlot(uint32_t s) const {
        const size_t mask = buckets_.size() - 1;
        for (size_t i = keys_.hashOf(slots_[s].key) & mask;; i = (i + 1) & mask)
            if (buckets_[i].slot == s + 1) return i;
    }
    void placeInIndex(uint32_t slotPlusOne, uint32_t h) {
        const size_t mask = buckets_.size() - 1;
        size_t i = h & mask;
        while (buckets_[i].slot != 0) i = (i + 1) & mask;
        buckets_[i] = bucket{slotPlusOne, h};
    }
    void growIfNeeded() {
        // Load at most 7/10; the table doubles when that would be passed.
        if ((order_.size() + 1) * 10 <= buckets_.size() * 7) return;
        std::vector<bucket> old;
        old.swap(buckets_);
        buckets_.assign(old.empty() ? 16 : old.size() * 2, bucket{});
        for (const bucket& b : old)
            if (b.slot != 0) placeInIndex(b.slot, b.hash);
    }
    // Backward-shift deletion keeps every probe run unbroken, with no tombstones.
    void removeBucket(size_t i) {
        const size_t mask = buckets_.size() - 1;
        size_t j = i;
        for (;;) {
            j = (j + 1) & mask;
            if (buckets_[j].slot == 0) break;
            const size_t home = buckets_[j].hash & mask;
            const bool movable = (j > i) ? (home <= i || home > j) : (home <= i && home > j);
            if (movable) {
                buckets_[i] = buckets_[j];
                i = j;
            }
        }
        buckets_[i] = bucket{};
    }

    void placeInOrder(uint32_t s, keyArg key) {
        // Files are written in key order, so loading appends at the end.
        if (order_.empty() || keys_.compare(slots_[order_.back()].key, key) < 0) {
            order_.push_back(s);
            return;
        }
        auto at = std::upper_bound(order_.begin(), order_.end(), s,
                                   [&](uint32_t, uint32_t other) { return keys_.compare(slots_[other].key, key) > 0; });
        order_.insert(at, s);
        if (cursor_ != npos && static_cast<size_t>(at - order_.begin()) <= cursor_) ++cursor_;
    }
    void removeFromOrder(uint32_t s) {
        auto at = std::lower_bound(order_.begin(), order_.end(), s, [&](uint32_t other, uint32_t) {
            return keys_.compare(slots_[other].key, slots_[s].key) < 0;
        });
        // The collation locale may have changed since the pair was placed.
        if (at == order_.end() || *at != s) at = std::find(order_.begin(), order_.end(), s);
        const size_t pos = static_cast<size_t>(at - order_.begin());
        order_.erase(at);
        if (cursor_ != npos) {
            if (pos < cursor_) --cursor_;
            if (cursor_ >= order_.size()) cursor_ = npos;
        }
    }
    void dropSlot(uint32_t s) {
        releaseValue(slots_[s].value);
        slots_[s].value = V{};
        keys_.drop(slots_[s].key);
        freeSlots_.push_back(s);
    }
    // Only between operations: order_ must list exactly the live slots.
    void compactKeysIfWorthIt() {
        if (keys_.wantsCompaction()) {
            keys_.compact([&](auto&& move) {
                for (uint32_t live : order_) slots_[live].key = move(slots_[live].key);
            });
        }
    }

    store keys_;
    std::vector<slot> slots_;
    std::vector<uint32_t> freeSlots_;
    std::vector<uint32_t> order_;
    std::vector<bucket> buckets_;
    size_t cursor_ = npos;
};

}  // namespace vel
