/*
 * Copies the point out through the caller's pointers, which must not be null, and sends visitors
 * to visitPosition.
 */
#include "foundation/Position.h"

void Position::getPosition(double* x, double* y)
{
    *x = m_x;
    *y = m_y;
}

void Position::getPosition(int* x, int* y)
{
    *x = static_cast<int>(m_x);
    *y = static_cast<int>(m_y);
}

void* Position::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitPosition(this, a, b);
}
