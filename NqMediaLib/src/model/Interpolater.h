#pragma once

#include "libraries/nqmedialib/Exceptions.h"
#include "libraries/nqmedialib/NqObject.h"
#include "libraries/nqmedialib/Values.h"

#include <boost/shared_ptr.hpp>

#include <cmath>
#include <istream>
#include <string>
#include <type_traits>

namespace NqMediaLib {

// Computes the value between two neighbouring keyframe values a and b at the
// fraction t of the span already passed. Six kinds, each named by a
// four-character code: "linr", "left", "esIn", "esOt", "eios", "eioe".
// Interpolators are immutable and shared between keyframes and threads.
template <class T> class Interpolater : public NqObject {
public:
    explicit Interpolater(std::string const& code) : NqObject(), m_code(code) {}
    ~Interpolater() override = default;

    // Equal neighbours give a at once, whatever the kind and t.
    virtual T interpolate(T a, T b, double t) const
    {
        if (a == b)
            return a;
        return doInterpolate(a, b, t);
    }

    std::string code() const { return m_code; }

protected:
    virtual T doInterpolate(T a, T b, double t) const = 0;

private:
    std::string m_code;
};

// The value types whose values can be blended (the other types only hold).
template <class T> struct Blendable : std::false_type {
};
template <> struct Blendable<double> : std::true_type {
};
template <> struct Blendable<float> : std::true_type {
};
template <> struct Blendable<Color> : std::true_type {
};
template <> struct Blendable<Point> : std::true_type {
};
template <> struct Blendable<AudioPosition> : std::true_type {
};

// a·(1 − c) + b·c for each blendable type.
inline double blendValues(double a, double b, double c)
{
    return (1.0 - c) * a + c * b;
}

inline float blendValues(float a, float b, double c)
{
    return static_cast<float>((1.0 - c) * static_cast<double>(a) + c * static_cast<double>(b));
}

template <class T> T blendValues(T const& a, T const& b, double c)
{
    T const p = b * c;
    T const q = a * (1.0 - c);
    return q + p;
}

// "left": holds the earlier value.
template <class T> class LeftInterpolater : public Interpolater<T> {
public:
    LeftInterpolater() : Interpolater<T>("left") {}
    ~LeftInterpolater() override = default;

    // The one shared instance for T, made on first use (thread-safely).
    static boost::shared_ptr<LeftInterpolater<T>> getInstance()
    {
        static boost::shared_ptr<LeftInterpolater<T>> const s_instance(new LeftInterpolater<T>());
        return s_instance;
    }

protected:
    T doInterpolate(T a, T, double) const override { return a; }
};

// "linr": c = t.
template <class T> class LinearInterpolater : public Interpolater<T> {
    static_assert(Blendable<T>::value, "values of this type cannot be blended");

public:
    LinearInterpolater() : Interpolater<T>("linr") {}
    ~LinearInterpolater() override = default;

    static boost::shared_ptr<LinearInterpolater<T>> getInstance()
    {
        static boost::shared_ptr<LinearInterpolater<T>> const s_instance(new LinearInterpolater<T>());
        return s_instance;
    }

protected:
    T doInterpolate(T a, T b, double t) const override { return blendValues(a, b, t); }
};

// "esIn": c = t^2.
template <class T> class EaseInInterpolater : public Interpolater<T> {
    static_assert(Blendable<T>::value, "values of this type cannot be blended");

public:
    EaseInInterpolater() : Interpolater<T>("esIn"), exponent(2.0) {}
    ~EaseInInterpolater() override = default;

    double const exponent;

protected:
    T doInterpolate(T a, T b, double t) const override { return blendValues(a, b, std::pow(t, exponent)); }
};

// "esOt": c = t^0.5.
template <class T> class EaseOutInterpolater : public Interpolater<T> {
    static_assert(Blendable<T>::value, "values of this type cannot be blended");

public:
    EaseOutInterpolater() : Interpolater<T>("esOt"), exponent(0.5) {}
    ~EaseOutInterpolater() override = default;

    double const exponent;

protected:
    T doInterpolate(T a, T b, double t) const override { return blendValues(a, b, std::pow(t, exponent)); }
};

// "eios": c = 0.5·sin(π·t − π/2) + 0.5.
template <class T> class EaseInOutSinusoidalInterpolater : public Interpolater<T> {
    static_assert(Blendable<T>::value, "values of this type cannot be blended");

public:
    EaseInOutSinusoidalInterpolater() : Interpolater<T>("eios") {}
    ~EaseInOutSinusoidalInterpolater() override = default;

    static boost::shared_ptr<EaseInOutSinusoidalInterpolater<T>> getInstance()
    {
        static boost::shared_ptr<EaseInOutSinusoidalInterpolater<T>> const s_instance(
            new EaseInOutSinusoidalInterpolater<T>());
        return s_instance;
    }

protected:
    T doInterpolate(T a, T b, double t) const override
    {
        double const x = 3.141592653589793 * t - 1.5707963267948966;
        return blendValues(a, b, std::sin(x) * 0.5 + 0.5);
    }
};

// "eioe": two parabolas meeting at t = 0.5.
template <class T> class EaseInOutDoubleExponentialSigmoidInterpolater : public Interpolater<T> {
    static_assert(Blendable<T>::value, "values of this type cannot be blended");

public:
    EaseInOutDoubleExponentialSigmoidInterpolater() : Interpolater<T>("eioe") {}
    ~EaseInOutDoubleExponentialSigmoidInterpolater() override = default;

    static boost::shared_ptr<EaseInOutDoubleExponentialSigmoidInterpolater<T>> getInstance()
    {
        static boost::shared_ptr<EaseInOutDoubleExponentialSigmoidInterpolater<T>> const s_instance(
            new EaseInOutDoubleExponentialSigmoidInterpolater<T>());
        return s_instance;
    }

protected:
    T doInterpolate(T a, T b, double t) const override
    {
        double c;
        if (t < 0.5) {
            c = (t + t) * (t + t) * 0.5;
        } else {
            double const u = 1.0 - t;
            c = (u + u) * (u + u) * (-0.5) + 1.0;
        }
        return blendValues(a, b, c);
    }
};

// Reads an interpolator from its code: one whitespace-delimited word. "linr",
// "left", "eios" and "eioe" give the shared instance of their kind, "esIn" and
// "esOt" a new object each time. Any other word, an empty one too, raises
// NqMediaLibException and leaves the output as it was.
template <class T> std::istream& operator>>(std::istream& in, boost::shared_ptr<Interpolater<T>>& interpolater)
{
    static_assert(Blendable<T>::value, "interpolators of this value type have no reader");
    std::string token;
    in >> token;
    if (token == "linr") {
        interpolater = LinearInterpolater<T>::getInstance();
    } else if (token == "left") {
        interpolater = LeftInterpolater<T>::getInstance();
    } else if (token == "esIn") {
        boost::shared_ptr<Interpolater<T>> const made(new EaseInInterpolater<T>());
        interpolater = made;
    } else if (token == "esOt") {
        boost::shared_ptr<Interpolater<T>> const made(new EaseOutInterpolater<T>());
        interpolater = made;
    } else if (token == "eios") {
        interpolater = EaseInOutSinusoidalInterpolater<T>::getInstance();
    } else if (token == "eioe") {
        interpolater = EaseInOutDoubleExponentialSigmoidInterpolater<T>::getInstance();
    } else {
        throw NqMediaLibException("trying to read an unknown interpolater");
    }
    return in;
}

}  // namespace NqMediaLib
