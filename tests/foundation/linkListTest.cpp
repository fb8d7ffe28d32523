/*
 * Checks LinkList, a doubly linked list with a cursor. Appending moves the cursor to the new node,
 * and insertAfter with a null anchor puts the node at the front. Both remove and insertAfter
 * refuse null nodes and nodes that belong to another list. A moveFirst/moveNext walk keeps going
 * when the current node is removed. Every test reads its list through values(), which walks it
 * both ways and compares the count, so each test also checks the previous links.
 */
#include "foundation/LinkList.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vel {
namespace {

template <class T>
std::vector<T> values(const LinkList<T>& list) {
    std::vector<T> out;
    for (auto* n = list.first(); n; n = n->next) out.push_back(n->value);
    // Walk back too: the previous links must mirror the next links.
    std::vector<T> back;
    // Inserting at the front undoes the backward order, so a correct list makes back equal to out.
    for (auto* n = list.last(); n; n = n->previous) back.insert(back.begin(), n->value);
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), list.count());
    return out;
}

TEST(LinkList, appendMakesTheNewNodeTheCursor) {
    LinkList<uint32_t> list;
    list.append(1);
    auto* two = list.append(2);
    EXPECT_EQ(list.cursor(), two);
    EXPECT_EQ(values(list), (std::vector<uint32_t>{1, 2}));
}

TEST(LinkList, insertAfterPlacesNodesAndCopiesLabels) {
    LinkList<uint32_t> list;
    auto* a = list.append(1);
    list.append(3);
    list.insertAfter(wstr(u"two"), 2, a);
    // A null anchor puts the node at the front, which is why 0 comes out first.
    list.insertAfter(std::nullopt, 0, nullptr);
    list.insertAfter(std::nullopt, 4, list.last());
    EXPECT_EQ(values(list), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(a->next->label, wstr(u"two"));
    EXPECT_EQ(list.last()->value, 4u);
}

TEST(LinkList, removeUnlinksFirstMiddleLastAndOnly) {
    LinkList<uint32_t> list;
    for (uint32_t v = 1; v <= 4; ++v) list.append(v);
    EXPECT_TRUE(list.remove(list.first()->next));  // middle
    EXPECT_EQ(values(list), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_TRUE(list.remove(list.first()));
    EXPECT_TRUE(list.remove(list.last()));
    EXPECT_EQ(values(list), (std::vector<uint32_t>{3}));
    EXPECT_TRUE(list.remove(list.first()));  // the only node
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.last(), nullptr);
    EXPECT_EQ(list.cursor(), nullptr);
    EXPECT_EQ(list.count(), 0u);
}

TEST(LinkList, refusesNullAndForeignNodes) {
    LinkList<uint32_t> a, b;
    a.append(1);
    auto* foreign = b.append(2);
    EXPECT_FALSE(a.remove(nullptr));
    EXPECT_FALSE(a.remove(foreign));
    // A refused insert returns null and leaves both lists as they were.
    EXPECT_EQ(a.insertAfter(std::nullopt, 9, foreign), nullptr);
    EXPECT_EQ(values(a), (std::vector<uint32_t>{1}));
    EXPECT_EQ(values(b), (std::vector<uint32_t>{2}));
}

TEST(LinkList, walkWhileRemovingVisitsEveryNode) {
    LinkList<uint32_t> list;
    for (uint32_t v = 1; v <= 6; ++v) list.append(v);
    std::vector<uint32_t> seen;
    // Removing n here must not lose the walk: moveNext still reaches n's successor. So seen holds
    // all six values while the odd ones leave the list.
    for (auto* n = list.moveFirst(); n; n = list.moveNext()) {
        seen.push_back(n->value);
        if (n->value % 2 == 1) list.remove(n);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(values(list), (std::vector<uint32_t>{2, 4, 6}));
    list.clear();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(list.first(), nullptr);
}

TEST(LinkList, pointerValuesAreNotOwned) {
    int target = 5;
    {
        LinkList<int*> list;
        // The pointer is kept as a value, and destroying the list leaves target reading 5.
        list.append(&target, wstr(u"label"));
    }
    EXPECT_EQ(target, 5);
}

}  // namespace
}  // namespace vel
