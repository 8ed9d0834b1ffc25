// A point of two doubles.
#pragma once

#include "foundation/Object.h"

class Position : public virtual Object {
public:
    Position() = default;
    Position(double x, double y) : m_x(x), m_y(y) {}
    ~Position() override = default;

    virtual void getPosition(double* x, double* y);
    // Truncates toward zero: (2.9, -2.9) gives 2 and -2.
    virtual void getPosition(int* x, int* y);
    void* acceptVisitor(Visitor* visitor, void* a, void* b) override;

protected:
    double m_x = 0.0;
    double m_y = 0.0;
};
