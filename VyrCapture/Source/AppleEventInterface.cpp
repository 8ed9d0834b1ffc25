#include "VyrCapture/Source/AppleEventInterface.h"

#include <cstdint>
#include <vector>

namespace VyrCapture {

ConcreteAppleEvent::ConcreteAppleEvent(const AEDesc* desc) {
    AEInitializeDesc(&desc_);
    if (desc != nullptr) {
        AEDuplicateDesc(desc, &desc_);
    }
}

ConcreteAppleEvent::~ConcreteAppleEvent() {
    AEDisposeDesc(&desc_);
}

namespace {

// Reads an attribute or the direct object as the given type into *out; *out
// is left alone on failure.
template <class Raw, class Out>
short read(const AEDesc* desc, bool attribute, AEKeyword keyword, DescType type, Out* out) {
    Raw value{};
    const OSErr err = attribute ? AEGetAttributePtr(desc, keyword, type, nullptr, &value, sizeof(value), nullptr)
                                : AEGetParamPtr(desc, keyword, type, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = static_cast<Out>(value);
    }
    return err;
}

}  // namespace

short ConcreteAppleEvent::getTransactionID(int* out) const {
    return read<int32_t>(&desc_, true, keyTransactionIDAttr, typeSInt32, out);
}

short ConcreteAppleEvent::getReturnID(short* out) const {
    return read<int16_t>(&desc_, true, keyReturnIDAttr, typeSInt16, out);
}

short ConcreteAppleEvent::getIntegerValue(int* out) const {
    return read<int32_t>(&desc_, false, keyDirectObject, typeSInt32, out);
}

short ConcreteAppleEvent::getBoolValue(bool* out) const {
    return read<uint8_t>(&desc_, false, keyDirectObject, typeBoolean, out);
}

short ConcreteAppleEvent::getTypeValue(unsigned long* out) const {
    return read<uint32_t>(&desc_, false, keyDirectObject, typeEnumerated, out);
}

short ConcreteAppleEvent::getStringValue(CFStringRef* out) const {
    // The buffer is sized from the reply itself and lives on the heap, so a
    // long text fits whatever its size.
    const Size dataSize = AEGetDescDataSize(&desc_);
    std::vector<uint8_t> buffer(static_cast<std::size_t>(dataSize > 0 ? dataSize : 0));
    DescType paramType = 0;
    Size size = 0;
    AESizeOfParam(&desc_, keyDirectObject, &paramType, &size);
    DescType actualType = 0;
    const OSErr err = AEGetParamPtr(&desc_, keyDirectObject, typeUnicodeText, &actualType, buffer.data(), dataSize,
                                    &size);
    *out = nullptr;
    if (err == noErr && paramType != typeSInt16 && paramType != typeType) {
        // A text coerced into more than the buffer holds is cut to the buffer.
        const Size kept = size < dataSize ? size : dataSize;
        *out = CFStringCreateWithBytes(nullptr, buffer.data(), kept, kCFStringEncodingUnicode, false);
    }
    return err;
}

}  // namespace VyrCapture
