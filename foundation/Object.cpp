/*
 * Supplies the fallback dispatch: a derived class without its own acceptVisitor is visited as a
 * plain Object.
 */
#include "foundation/Object.h"

void* Object::acceptVisitor(Visitor* visitor, void* a, void* b)
{
    return visitor->visitObject(this, a, b);
}
