#include "VyrCapture/Source/AppleEventInterface.h"

#include <cstdint>
#include <vector>

namespace VyrCapture {

ConcreteAppleEvent::ConcreteAppleEvent(const AEDesc* desc)
{
    AEInitializeDesc(&m_desc);
    if (desc != nullptr) {
        AEDuplicateDesc(desc, &m_desc);
    }
}

ConcreteAppleEvent::~ConcreteAppleEvent()
{
    AEDisposeDesc(&m_desc);
}

namespace {

// Reads an attribute or the direct object as the given type into *out; *out
// is left alone on failure.
template <class Raw, class Out>
short read(const AEDesc* desc, bool attribute, AEKeyword keyword, DescType type, Out* out)
{
    Raw value{};
    const OSErr err = attribute ? AEGetAttributePtr(desc, keyword, type, nullptr, &value, sizeof(value), nullptr)
                                : AEGetParamPtr(desc, keyword, type, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = static_cast<Out>(value);
    }
    return err;
}

}  // namespace

short ConcreteAppleEvent::getTransactionID(int* out) const
{
    return read<int32_t>(&m_desc, true, keyTransactionIDAttr, typeSInt32, out);
}

short ConcreteAppleEvent::getReturnID(short* out) const
{
    return read<int16_t>(&m_desc, true, keyReturnIDAttr, typeSInt16, out);
}

short ConcreteAppleEvent::getIntegerValue(int* out) const
{
    return read<int32_t>(&m_desc, false, keyDirectObject, typeSInt32, out);
}

short ConcreteAppleEvent::getBoolValue(bool* out) const
{
    return read<uint8_t>(&m_desc, false, keyDirectObject, typeBoolean, out);
}

short ConcreteAppleEvent::getTypeValue(unsigned long* out) const
{
    return read<uint32_t>(&m_desc, false, keyDirectObject, typeEnumerated, out);
}

short ConcreteAppleEvent::getStringValue(CFStringRef* out) const
{
    // The buffer lives on the heap and is sized from the reply, and again
    // from the text when it comes out longer as UTF-16 (a narrower text
    // type), so a text of any length is read whole.
    Size bufferSize = AEGetDescDataSize(&m_desc);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(bufferSize > 0 ? bufferSize : 0));
    DescType paramType = 0;
    Size size = 0;
    AESizeOfParam(&m_desc, keyDirectObject, &paramType, &size);
    DescType actualType = 0;
    OSErr err = AEGetParamPtr(&m_desc, keyDirectObject, typeUnicodeText, &actualType, buffer.data(), bufferSize, &size);
    if (err == noErr && size > bufferSize) {
        bufferSize = size;
        buffer.resize(static_cast<std::size_t>(size));
        err = AEGetParamPtr(&m_desc, keyDirectObject, typeUnicodeText, &actualType, buffer.data(), bufferSize, &size);
    }
    *out = nullptr;
    if (err == noErr && paramType != typeSInt16 && paramType != typeType) {
        *out = CFStringCreateWithBytes(nullptr, buffer.data(), size < bufferSize ? size : bufferSize,
                                       kCFStringEncodingUnicode, false);
    }
    return err;
}

}  // namespace VyrCapture
