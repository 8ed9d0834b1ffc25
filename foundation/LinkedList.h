// A singly linked list of retained engine objects and its iterator.
//
// The list holds one reference on every node; each node holds one reference on
// its object and one on its successor. Nodes are never removed: the list is
// emptied only by its destructor, which releases every object exactly once.
#pragma once

#include "foundation/Object.h"

class LLNode : public virtual Object {
public:
    explicit LLNode(Object* object);
    ~LLNode() override;

    Object* object() const { return m_object; }
    LLNode* next() const { return m_next; }
    // Releases the current successor (if any) and retains node (if not null).
    void setNext(LLNode* node);
    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;

    // Retains every node from node to the tail.
    static void retainNodes(LLNode* node);
    // Releases every node from node to the tail once.
    static void releaseNodes(LLNode* node);

private:
    Object* m_object;
    LLNode* m_next = nullptr;
};

// Iteration protocol: while value() is not null, use it, then next().
class Iterator {
public:
    virtual Object* value() = 0;
    virtual Object* next() = 0;
    virtual void rewind() = 0;
    virtual ~Iterator() = default;
};

// Valid only while its list lives; retains nothing.
class LLIterator : public Iterator {
public:
    explicit LLIterator(LLNode* first) : m_first(first), m_current(first) {}
    Object* value() override;
    Object* next() override;
    void rewind() override { m_current = m_first; }
    ~LLIterator() override = default;
    virtual void* acceptVisitor(Visitor* visitor, void* a, void* b);

private:
    LLNode* m_first;
    LLNode* m_current;
};

class LinkedList : public virtual Object {
public:
    LinkedList() = default;
    ~LinkedList() override;
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;

    // Appends object (retained through its new node). On allocation failure the
    // list is unchanged.
    void addObject(Object* object);
    // A new iterator on the head; the caller deletes it.
    Iterator* newIterator();
    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;

private:
    LLNode* m_head = nullptr;
    LLNode* m_tail = nullptr;
};
