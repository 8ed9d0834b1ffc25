#pragma once

#include "platform/presentation/AppleEvents.h"
#include "platform/quicktime/CFStringData.h"

namespace VyrCapture {

// A received Apple event or reply. Each getter returns 0 on success,
// otherwise the event manager's error.
class AppleEventInterface {
public:
    virtual ~AppleEventInterface() = default;
    virtual short getTransactionID(int* out) const = 0;
    virtual short getReturnID(short* out) const = 0;
    // The direct object as 'long', 'bool' or 'enum'.
    virtual short getIntegerValue(int* out) const = 0;
    virtual short getBoolValue(bool* out) const = 0;
    virtual short getTypeValue(unsigned long* out) const = 0;
    // The direct object as text: a new string the caller releases, or null
    // when the direct object is a 'shor' or a 'type' (numbers and codes are
    // no text even though they can be read as one).
    virtual short getStringValue(CFStringRef* out) const = 0;

    // The getter of the value's type.
    template <class T> short getValue(T* out) const;
};

template <> inline short AppleEventInterface::getValue<int>(int* out) const
{
    return getIntegerValue(out);
}
template <> inline short AppleEventInterface::getValue<bool>(bool* out) const
{
    return getBoolValue(out);
}
template <> inline short AppleEventInterface::getValue<unsigned long>(unsigned long* out) const
{
    return getTypeValue(out);
}
template <> inline short AppleEventInterface::getValue<CFStringRef>(CFStringRef* out) const
{
    return getStringValue(out);
}

// Holds its own copy of one descriptor, disposed with the object.
class ConcreteAppleEvent : public AppleEventInterface {
public:
    explicit ConcreteAppleEvent(const AEDesc* desc);
    ~ConcreteAppleEvent() override;
    ConcreteAppleEvent(const ConcreteAppleEvent&) = delete;
    ConcreteAppleEvent& operator=(const ConcreteAppleEvent&) = delete;

    short getTransactionID(int* out) const override;
    short getReturnID(short* out) const override;
    short getIntegerValue(int* out) const override;
    short getBoolValue(bool* out) const override;
    short getTypeValue(unsigned long* out) const override;
    short getStringValue(CFStringRef* out) const override;

private:
    AEDesc m_desc;
};

// Receives events that the process listens for.
class AppleEventReceiver {
public:
    virtual ~AppleEventReceiver() = default;
    virtual short receiveEvent(AppleEventInterface* event) = 0;
};

}  // namespace VyrCapture
