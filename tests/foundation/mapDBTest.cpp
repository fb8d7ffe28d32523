/*
 * Tests mapDB, a key-ordered map saved as text, with a key line followed by a value line for each
 * pair. Most tests use a text-valued subclass and an in-memory file. Saving writes toText() in
 * records of at most kSavePieceUnits. Loading replaces the old content and drops pairs whose lines
 * are too long, but a read error leaves the old content in place. A seeded random run against
 * std::map checks add, erase, find and the cursor walk. Other tests record what releaseValue
 * receives when values leave the map, and check that key order follows the LC_COLLATE locale.
 */
#include "foundation/mapDB.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "platform/Environment.h"

namespace vel {
namespace {

// A stored map of texts, as the settings keep them.
class textMap : public mapDB<wstr, wstr> {
public:
    // All four conversions are identity, so the stored text is the keys and values exactly as
    // given.
    wstr keyToString(const wstr& k) const override { return k; }
    wstr valueToString(const wstr& v) const override { return v; }
    wstr stringToKey(wstr_view t) const override { return wstr(t); }
    wstr stringToValue(wstr_view t) const override { return wstr(t); }
};

// A file object that keeps its records in memory.
class memoryFile : public slFileObject {
public:
    std::vector<wstr> records;
    size_t next = 0;
    bool failAfter = false;  // a read failure that is not the end of the file
    size_t failAt = 0;
    // dup(0) hands the base class its own copy of standard input's descriptor; reads and writes go
    // to records instead.
    memoryFile() : slFileObject(platform::FileDescriptor(::dup(0)), Medium::file) {}
    bool writeString(wstr_view text, size_t capacity) override {
        // A record needs one unit more than its text, so text exactly `capacity` units long is
        // refused.
        if (text.size() + 1 > capacity) return false;
        records.emplace_back(text);
        return true;
    }
    bool readString(wstr& buffer, size_t capacity) override {
        // A failure without atEnd_ set, so the loader treats it as damage rather than the end of
        // the file.
        if (failAfter && next == failAt) return false;
        if (next == records.size()) {
            // Marks a clean end, unlike the failAfter failure above.
            atEnd_ = true;
            return false;
        }
        if (records[next].size() + 1 > capacity) return false;
        buffer = records[next++];
        return true;
    }
};

std::vector<std::pair<wstr, wstr>> pairs(const textMap& m) {
    std::vector<std::pair<wstr, wstr>> out;
    m.forEach([&](const wstr& k, const wstr& v) { out.emplace_back(k, v); });
    return out;
}

TEST(mapDB, savesPairsInAscendingKeyOrder) {
    textMap m;
    m.add(u"b", u"value-b");
    m.add(u"a", u"value-a");
    // Pairs come out sorted by key, not in the order they were added, and every line ends with a
    // line feed.
    EXPECT_EQ(m.toText(), u"a\nvalue-a\nb\nvalue-b\n");
    memoryFile file;
    ASSERT_TRUE(m.saveText(file));
    ASSERT_EQ(file.records.size(), 1u);
    EXPECT_EQ(file.records[0], u"a\nvalue-a\nb\nvalue-b\n");
}

TEST(mapDB, loadsTheTextForm) {
    using P = std::vector<std::pair<wstr, wstr>>;
    const struct {
        const char16_t* text;
        P expected;
    } cases[] = {
        {u"a\n1\nb\n2\n", {{u"a", u"1"}, {u"b", u"2"}}},
        {u"a\n1\nb\n2", {{u"a", u"1"}, {u"b", u"2"}}},  // last line without its line feed
        {u"a\n1\nb", {{u"a", u"1"}, {u"b", u""}}},      // key line without a value line
        {u"k\nold\nk\nnew\n", {{u"k", u"new"}}},        // the later pair wins
        {u"k\n\nk\nnew\n", {{u"k", u""}}},              // ... unless the earlier value is empty
        {u"\nold\n\nnew\n", {{u"", u"old"}}},           // ... or the key is
        {u"a\r\n1\r\n", {{u"a\r", u"1\r"}}},            // carriage returns stay
        {u"\n\n", {{u"", u""}}},                        // an empty key is a key
        {u"", {}},
        {u"Example\n1\nexample\n2\n", {{u"Example", u"1"}, {u"example", u"2"}}},  // case-sensitive keys
    };
    for (const auto& c : cases) {
        textMap m;
        // The stale pair must be gone after every load, which shows that loading replaces the map
        // rather than merging into it.
        m.add(u"stale", u"x");
        m.loadFromText(c.text);
        EXPECT_EQ(pairs(m), c.expected) << toUtf8(c.text);
    }
}

TEST(mapDB, overlongLinesDropOnlyTheirOwnPair) {
    const wstr longLine(kMaxLineUnits + 1, u'x');
    const wstr fits(kMaxLineUnits, u'y');
    // In the first text the overlong line is a key, so its value line "2" goes with it; in the
    // second it is b's value, so b goes. In both cases only a and c load.
    for (const wstr& text : {u"a\n1\n" + longLine + u"\n2\nc\n3\n", u"a\n1\nb\n" + longLine + u"\nc\n3\n"}) {
        textMap m;
        m.loadFromText(text);
        EXPECT_EQ(pairs(m), (std::vector<std::pair<wstr, wstr>>{{u"a", u"1"}, {u"c", u"3"}}));
    }
    textMap m;
    // A value of exactly kMaxLineUnits units still loads whole.
    m.loadFromText(u"a\n" + fits + u"\n");
    EXPECT_EQ(m.find(u"a").value, fits);
}

TEST(mapDB, pairsThatCannotLoadBackAreNotSaved) {
    textMap m;
    m.add(u"a", u"1");
    m.add(u"b", u"line\nfeed");
    m.add(u"c\nd", u"2");
    m.add(u"e", wstr(kMaxPairUnits - 2, u'v'));  // "e\n" + value + "\n" = 8192
    m.add(u"f", wstr(kMaxPairUnits - 3, u'w'));  // exactly 8191: kept
    m.add(u"g", u"3");
    textMap back;
    // Of the six pairs only a, f and g come back. b and c carry a line feed, which would split
    // their lines, and e's pair reaches 8192 units.
    back.loadFromText(m.toText());
    EXPECT_EQ(back.size(), 3u);
    EXPECT_EQ(back.find(u"a").value, u"1");
    EXPECT_EQ(back.find(u"f").value.size(), kMaxPairUnits - 3);
    EXPECT_EQ(back.find(u"g").value, u"3");
}

TEST(mapDB, longTextsTravelInRecordsOfAtMost8192Units) {
    textMap m;
    for (int i = 0; i < 3000; ++i) m.add(w("key" + std::to_string(i)), w("value number " + std::to_string(i)));
    memoryFile file;
    ASSERT_TRUE(m.saveText(file));
    // 3000 pairs span several records, and every record but the last must be filled to exactly
    // kSavePieceUnits.
    ASSERT_GT(file.records.size(), 3u);
    for (size_t i = 0; i < file.records.size(); ++i) {
        EXPECT_LE(file.records[i].size(), kSavePieceUnits);
        if (i + 1 < file.records.size()) {
            EXPECT_EQ(file.records[i].size(), kSavePieceUnits);
        }
    }
    textMap back;
    ASSERT_TRUE(back.loadText(file));
    EXPECT_EQ(pairs(back), pairs(m));
    // After loadText the file is no longer open.
    EXPECT_FALSE(file.isOpen());
}

TEST(mapDB, aDamagedFileLeavesTheContent) {
    textMap m;
    m.add(u"a", u"1");
    memoryFile file;
    file.records = {u"x\n1\n", u"y\n2\n"};
    file.failAfter = true;
    // The first record reads and the second read fails. The map still holds only a, so the x pair
    // from the first record was not applied.
    file.failAt = 1;
    EXPECT_FALSE(m.loadText(file));
    EXPECT_EQ(pairs(m), (std::vector<std::pair<wstr, wstr>>{{u"a", u"1"}}));

    memoryFile empty;  // opens, yields nothing: the map empties
    EXPECT_TRUE(m.loadText(empty));
    EXPECT_TRUE(m.empty());
}

TEST(mapDB, findAddEraseAndTheCursorAgreeWithAnOrderedReference) {
    // A fixed seed makes the same 20000 steps run every time.
    std::mt19937 rng(7);
    textMap m;
    std::map<wstr, wstr> reference;
    for (int step = 0; step < 20000; ++step) {
        const wstr key = w("k" + std::to_string(rng() % 1500));
        // Two cases out of three add, so the map keeps growing while erases still hit existing
        // keys.
        switch (rng() % 3) {
        case 0:
        case 1: {
            const wstr value = w(std::to_string(step));
            m.add(key, value);
            reference[key] = value;
            break;
        }
        default:
            // erase must report true exactly when std::map held the key.
            EXPECT_EQ(m.erase(key), reference.erase(key) == 1);
        }
    }
    ASSERT_EQ(m.size(), reference.size());
    std::vector<std::pair<wstr, wstr>> walked;
    // Comparing with std::map's code-unit order relies on the default C locale, where compareKeys
    // also orders by code unit.
    for (bool ok = m.first(); ok; ok = m.next()) walked.emplace_back(m.currentKey(), m.currentValue());
    const std::vector<std::pair<wstr, wstr>> expected(reference.begin(), reference.end());
    EXPECT_EQ(walked, expected);
    for (int i = 0; i < 1500; ++i) {
        const wstr key = w("k" + std::to_string(i));
        const auto found = m.find(key);
        const auto it = reference.find(key);
        ASSERT_EQ(found.present, it != reference.end());
        if (found) {
            EXPECT_EQ(found.key, key);
            EXPECT_EQ(found.value, it->second);
        }
    }
    // A miss reports not present and leaves both key and value empty.
    const auto absent = m.find(u"nothing");
    EXPECT_FALSE(absent);
    EXPECT_TRUE(absent.key.empty());
    EXPECT_TRUE(absent.value.empty());
}

TEST(mapDB, eraseCurrentKeepsTheWalkGoing) {
    textMap m;
    for (const char16_t* k : {u"a", u"b", u"c", u"d", u"e"}) m.add(k, k);
    std::vector<wstr> seen;
    // eraseCurrent moves the cursor to the following pair, so the loop asks atPair() instead of
    // calling next(). After e, the last pair, is erased, atPair() is false and the walk ends.
    for (bool ok = m.first(); ok;) {
        seen.push_back(m.currentKey());
        if (m.currentKey() == u"b" || m.currentKey() == u"e") {
            m.eraseCurrent();
            ok = m.atPair();
        } else {
            ok = m.next();
        }
    }
    EXPECT_EQ(seen, (std::vector<wstr>{u"a", u"b", u"c", u"d", u"e"}));
    EXPECT_EQ(m.toText(), u"a\na\nc\nc\nd\nd\n");
    // Adding before the cursor and erasing before it keep it on its pair.
    m.first();
    m.next();  // at "c"
    m.add(u"0", u"zero");
    EXPECT_EQ(m.currentKey(), u"c");
    m.erase(u"a");
    EXPECT_EQ(m.currentKey(), u"c");
}

TEST(mapDB, valuesLeavingTheMapAreReleased) {
    struct counting : mapDB<int32_t, int*> {
        std::vector<int> released;
        // Clearing in the derived destructor makes the releases go through this override, which a
        // base destructor would no longer reach.
        ~counting() override { clear(); }
        void releaseValue(int*& v) override {
            released.push_back(v ? *v : -1);
            delete v;
        }
    };
    std::vector<int> released;
    {
        counting m;
        EXPECT_TRUE(m.add(1, new int(10)));
        EXPECT_TRUE(m.add(1, new int(11)));  // replaces 10
        m.add(2, new int(20));
        m.add(3, new int(30));
        int* same = *m.lookup(3);
        // No release: the stored pointer is unchanged.
        m.add(3, same);  // the same pointer again is no replacement
        m.erase(2);
        EXPECT_EQ(m.eraseIf([](int32_t k, int*) { return k == 3; }), 1u);
        EXPECT_EQ(m.find(1).value ? *m.find(1).value : 0, 11);
        // An empty key (0) or a null value keeps its pair: the new value is
        // refused and released, not leaked.
        EXPECT_TRUE(m.add(0, new int(1)));
        EXPECT_FALSE(m.add(0, new int(2)));
        EXPECT_TRUE(m.add(4, nullptr));
        EXPECT_FALSE(m.add(4, new int(3)));
        EXPECT_EQ(m.find(4).value, nullptr);
        // The return is false because key 4 already existed, yet the null is still replaced, and
        // it is released as -1.
        EXPECT_FALSE(m.replace(4, new int(40)));  // replace() takes the place of anything
        EXPECT_EQ(*m.find(4).value, 40);
        EXPECT_TRUE(m.replace(5, new int(50)));
        m.clear();
        released = m.released;
    }
    // In order: 10 replaced by 11; 20 erased; 30 removed by eraseIf; 2 and 3 refused; the null
    // replaced by 40, shown as -1. Then clear releases 1, 11, 40 and 50 in key order 0, 1, 4, 5.
    EXPECT_EQ(released, (std::vector<int>{10, 20, 30, 2, 3, -1, 1, 11, 40, 50}));
}

TEST(mapDB, integerKeysOrderByValue) {
    mapDB<int32_t, int> m;
    for (int32_t k : {5, -3, 100, 0}) m.add(k, k * 2);
    std::vector<int32_t> keys;
    m.forEach([&](int32_t k, int) { keys.push_back(k); });
    EXPECT_EQ(keys, (std::vector<int32_t>{-3, 0, 5, 100}));
    EXPECT_EQ(m.find(100).value, 200);
    EXPECT_FALSE(m.find(7));
}

TEST(mapDB, keysSurviveArenaCompactionAndWideUnits) {
    textMap m;
    for (int i = 0; i < 20000; ++i) m.add(w("host-" + std::to_string(i) + ".example.org"), w(std::to_string(i)));
    m.add(u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", u"wide");
    for (int i = 0; i < 20000; ++i)
        if (i % 10) m.erase(w("host-" + std::to_string(i) + ".example.org"));
    // 2000 host keys (every tenth of 20000) plus the wide key.
    EXPECT_EQ(m.size(), 2001u);
    for (int i = 0; i < 20000; i += 10)
        ASSERT_EQ(m.find(w("host-" + std::to_string(i) + ".example.org")).value, w(std::to_string(i)));
    EXPECT_EQ(m.find(u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444").value, u"wide");
}

TEST(mapDB, orderFollowsTheCollationLocale) {
    const wstr astral = u"\U0001F600";  // a surrogate pair
    const wstr high = u"\uFFFD";
    // C locale: code-unit order, so the surrogate (0xD83D) comes first.
    textMap c;
    c.add(high, u"1");
    c.add(astral, u"2");
    EXPECT_EQ(c.toText(), astral + u"\n2\n" + high + u"\n1\n");
    EXPECT_LT(compareKeys(astral, high), 0);

    // Saved so the locale can be restored; the skip below happens only when setlocale failed and
    // left the locale unchanged.
    const std::string previous = std::setlocale(LC_COLLATE, nullptr);
    if (!std::setlocale(LC_COLLATE, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    // C.UTF-8 collates by code point: U+1F600 after U+FFFD.
    EXPECT_GT(compareKeys(astral, high), 0);
    textMap u;
    u.add(high, u"1");
    u.add(astral, u"2");
    EXPECT_EQ(u.toText(), high + u"\n1\n" + astral + u"\n2\n");
    EXPECT_EQ(compareKeys(wstr(u"a\0b", 3), wstr(u"a\0c", 3)), -1)
        << "texts that collate alike are told apart by code units";
    std::setlocale(LC_COLLATE, previous.c_str());
}

TEST(mapDB, programsTakeTheCollationFromTheEnvironment) {
    const std::string previous = std::setlocale(LC_COLLATE, nullptr);
    const char* lcAll = std::getenv("LC_ALL");
    const std::string savedLcAll = lcAll ? lcAll : "";
    ::setenv("LC_ALL", "C.UTF-8", 1);
    platform::useEnvironmentCollation();
    const std::string taken = std::setlocale(LC_COLLATE, nullptr);
    const int order = compareKeys(u"\U0001F600", u"\uFFFD");
    if (lcAll)
        ::setenv("LC_ALL", savedLcAll.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    std::setlocale(LC_COLLATE, previous.c_str());
    // If C.UTF-8 could not be taken from the environment, the collation reads "C" and the test is
    // skipped.
    if (taken == "C") GTEST_SKIP() << "no C.UTF-8 locale";
    EXPECT_EQ(taken, "C.UTF-8");
    EXPECT_GT(order, 0) << "code-point order of C.UTF-8, not the C locale's code units";
}

}  // namespace
}  // namespace vel
