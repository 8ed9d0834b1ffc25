#include "foundation/LinkedList.h"

LLNode::LLNode(Object* object) : m_object(object)
{
    if (m_object)
        m_object->retain();
}

LLNode::~LLNode()
{
    if (m_object) {
        Object* object = m_object;
        m_object = nullptr;
        object->release();
    }
    // Release the successor chain without recursing once per node: a successor
    // about to be deleted first gives up its own successor to this loop.
    LLNode* next = m_next;
    m_next = nullptr;
    while (next) {
        if (next->retainCount() > 1) {
            next->release();
            break;
        }
        LLNode* after = next->m_next;
        next->m_next = nullptr;
        next->release();
        next = after;
    }
}

void LLNode::setNext(LLNode* node)
{
    if (node == m_next)
        return;
    if (m_next) {
        LLNode* old = m_next;
        m_next = nullptr;
        old->release();
    }
    m_next = node;
    if (node)
        node->retain();
}

void* LLNode::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitLLNode(this, a, b);
}

void LLNode::retainNodes(LLNode* node)
{
    for (; node; node = node->m_next)
        node->retain();
}

void LLNode::releaseNodes(LLNode* node)
{
    // Each node is held by its predecessor too, so releasing a node never
    // deletes its successor: the successor pointer read before stays valid.
    while (node) {
        LLNode* next = node->m_next;
        node->release();
        node = next;
    }
}

Object* LLIterator::value()
{
    return m_current ? m_current->object() : nullptr;
}

Object* LLIterator::next()
{
    if (!m_current)
        return nullptr;
    m_current = m_current->next();
    return value();
}

void* LLIterator::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitLLIterator(this, a, b);
}

LinkedList::~LinkedList()
{
    LLNode::releaseNodes(m_head);
}

void LinkedList::addObject(Object* object)
{
    LLNode* node = new LLNode(object);
    node->retain();
    if (!m_head) {
        m_head = node;
        m_tail = node;
    } else {
        m_tail->setNext(node);
        m_tail = node;
    }
}

Iterator* LinkedList::newIterator()
{
    return new LLIterator(m_head);
}

void* LinkedList::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitLinkedList(this, a, b);
}
