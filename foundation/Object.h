// Reference-counted root of the engine's classes.
//
// The count starts at 0. retain() adds one; release() takes one and deletes the
// object when the count falls to 0 or below, so a new object that nobody
// retained is deleted by a single release(). Counts are plain integers: only
// the thread that owns an object at the moment may retain or release it.
// Engine classes derive from Object virtually so that a class with several
// engine bases holds one count.
#pragma once

#include <cstdint>

class Object;
class Position;
class LinkedList;
class LLNode;
class LLIterator;
class Thread;
class Timer;
class VyrImage;

// Double dispatch over the visitable engine classes: each class's
// acceptVisitor calls the operation for its own class with itself and the two
// caller-supplied arguments, and returns the operation's result.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void* visitLinkedList(LinkedList* list, void* a, void* b) = 0;
    virtual void* visitLLIterator(LLIterator* iterator, void* a, void* b) = 0;
    virtual void* visitLLNode(LLNode* node, void* a, void* b) = 0;
    virtual void* visitObject(Object* object, void* a, void* b) = 0;
    virtual void* visitPosition(Position* position, void* a, void* b) = 0;
    virtual void* visitThread(Thread* thread, void* a, void* b) = 0;
    virtual void* visitTimer(Timer* timer, void* a, void* b) = 0;
    virtual void* visitVyrImage(VyrImage* image, void* a, void* b) = 0;
};

class Object {
public:
    Object() = default;
    // A copy is a new object: its count starts at 0.
    Object(const Object&) : m_refCount(0) {}
    Object& operator=(const Object&) { return *this; }
    virtual ~Object() = default;

    virtual void* acceptVisitor(Visitor* visitor, void* a, void* b);

    Object* retain()
    {
        ++m_refCount;
        return this;
    }

    void release()
    {
        if (--m_refCount <= 0)
            delete this;
    }

    int32_t retainCount() const { return m_refCount; }

    // Replaces the object held in slot by value: releases the old one (if any),
    // stores value and retains it (if not null). Storing the object the slot
    // already holds changes nothing.
    template <class T> static void setObject(T*& slot, T* value)
    {
        if (value == slot)
            return;
        if (slot) {
            T* old = slot;
            slot = nullptr;
            old->release();
        }
        slot = value;
        if (value)
            value->retain();
    }

private:
    int32_t m_refCount = 0;
};
