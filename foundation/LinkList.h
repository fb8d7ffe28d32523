#pragma once
// A doubly linked list with a cursor (the node most recently appended or
// visited). Lists of pointers do not own what the pointers point to; the
// unsigned 32-bit list keeps the values themselves. No locking: the owner
// guards the list, and one walk at a time.
#include <cstddef>
#include <optional>
#include <utility>

#include "foundation/WideString.h"

namespace vel {

template <class T>
class ListItem {
public:
    explicit ListItem(T v, std::optional<wstr> l = std::nullopt) : label(std::move(l)), value(std::move(v)) {}
    virtual ~ListItem() = default;
    ListItem(const ListItem&) = delete;
    ListItem& operator=(const ListItem&) = delete;

    std::optional<wstr> label;
    T value;
    ListItem* next = nullptr;
    ListItem* previous = nullptr;
};

template <class T>
class LinkList {
public:
    using item = ListItem<T>;

    LinkList() = default;
    virtual ~LinkList() { clear(); }
    LinkList(const LinkList&) = delete;
    LinkList& operator=(const LinkList&) = delete;

    item* first() const { return first_; }
    item* last() const { return last_; }
    item* cursor() const { return cursor_; }
    size_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    // New node at the end; it becomes the cursor.
    item* append(T value, std::optional<wstr> label = std::nullopt) {
        item* node = new item(std::move(value), std::move(label));
        node->previous = last_;
        (last_ ? last_->next : first_) = node;
        last_ = node;
        cursor_ = node;
        ++count_;
        return node;
    }

    // New node after `after`, or at the front when `after` is null. A node
    // that is not in this list is refused (nullptr), so no other list's links
    // are touched.
    item* insertAfter(std::optional<wstr> label, T value, item* after) {
        if (after && !holds(after)) return nullptr;
        item* node = new item(std::move(value), std::move(label));
        node->previous = after;
        node->next = after ? after->next : first_;
        (node->next ? node->next->previous : last_) = node;
        (after ? after->next : first_) = node;
        ++count_;
        return node;
    }

    // Unlinks and deletes the node. False for a null node or one that is not
    // in this list. A removed cursor falls back to the node before it, so a
    // walk's next step visits the node that followed.
    bool remove(item* node) {
        if (!node || !holds(node)) return false;
        (node->previous ? node->previous->next : first_) = node->next;
        (node->next ? node->next->previous : last_) = node->previous;
        if (cursor_ == node) cursor_ = node->previous;
        delete node;
        --count_;
        return true;
    }

    void clear() {
        item* node = first_;
        while (node) {
            item* following = node->next;
            delete node;
            node = following;
        }
        first_ = last_ = cursor_ = nullptr;
        count_ = 0;
    }

    // Walking: moveFirst() then moveNext() until nullptr. moveNext() with no
    // cursor starts at the first node.
    item* moveFirst() { return cursor_ = first_; }
    item* moveNext() { return cursor_ = cursor_ ? cursor_->next : first_; }

    bool holds(const item* node) const {
        for (const item* n = first_; n; n = n->next)
            if (n == node) return true;
        return false;
    }

private:
    item* first_ = nullptr;
    item* last_ = nullptr;
    item* cursor_ = nullptr;
    size_t count_ = 0;
};

}  // namespace vel
