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

short ConcreteAppleEvent::getTransactionID(int* out) const {
    int32_t value = 0;
    const OSErr err =
        AEGetAttributePtr(&desc_, keyTransactionIDAttr, typeSInt32, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = value;
    }
    return err;
}

short ConcreteAppleEvent::getReturnID(short* out) const {
    int16_t value = 0;
    const OSErr err =
        AEGetAttributePtr(&desc_, keyReturnIDAttr, typeSInt16, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = value;
    }
    return err;
}

short ConcreteAppleEvent::getIntegerValue(int* out) const {
    int32_t value = 0;
    const OSErr err = AEGetParamPtr(&desc_, keyDirectObject, typeSInt32, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = value;
    }
    return err;
}

short ConcreteAppleEvent::getBoolValue(bool* out) const {
    uint8_t value = 0;
    const OSErr err = AEGetParamPtr(&desc_, keyDirectObject, typeBoolean, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = value != 0;
    }
    return err;
}

short ConcreteAppleEvent::getTypeValue(unsigned long* out) const {
    uint32_t value = 0;
    const OSErr err =
        AEGetParamPtr(&desc_, keyDirectObject, typeEnumerated, nullptr, &value, sizeof(value), nullptr);
    if (err == noErr) {
        *out = value;
    }
    return err;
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
