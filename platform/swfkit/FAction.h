// The kit's action records: pushes of typed values, branches and frame jumps,
// and the condition records of button actions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/swfkit/FObj.h"

// Pushes one or more typed values (action 0x96).
class FActionPush : public FActionRecord {
public:
    FActionPush() = default;
    // One string value; the string is owned.
    explicit FActionPush(FString* text);
    // One 32-bit float value.
    explicit FActionPush(float value);

    void AddString(const std::string& text);
    void AddFloat(float value);
    void AddInteger(int32_t value);
    void AddBoolean(bool value);
    void AddNull();

    void WriteToSWFStream(FSWFStream* stream) override;

private:
    FSWFStream values_;
};

// A relative branch: If (0x9D) pops a condition and branches when it is true;
// Jump (0x99) always branches. The offset counts bytes from the end of the
// record.
class FActionIf : public FActionRecord {
public:
    explicit FActionIf(int16_t offset) : offset_(offset) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    int16_t offset_;
};

class FActionJump : public FActionRecord {
public:
    explicit FActionJump(int16_t offset) : offset_(offset) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    int16_t offset_;
};

// Goes to a frame, counted from 0 (action 0x81).
class FActionGotoFrame : public FActionRecord {
public:
    explicit FActionGotoFrame(uint16_t frame) : frame_(frame) {}
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    uint16_t frame_;
};

// One condition of a button's actions: the state transitions that run them,
// as the 16-bit condition word of the SWF button record (bit 0 idle to over
// up, 1 over up to idle, 2 over up to over down, 3 over down to over up, 4
// over down to out down, 5 out down to over down, 6 out down to idle, 7 idle
// to over down, 8 over down to idle, 9-15 a key code), and the actions.
class FActionCondition {
public:
    explicit FActionCondition(uint16_t conditions) : conditions_(conditions) {}
    // Owns the record.
    void AddAction(FActionRecord* action);
    // The condition word and the actions ending with 0, without the size field.
    void WriteToSWFStream(FSWFStream* stream);

private:
    uint16_t conditions_;
    std::vector<std::unique_ptr<FActionRecord>> actions_;
};

// Button transitions as condition word bits.
enum : uint16_t {
    kCondIdleToOverUp = 1 << 0,
    kCondOverUpToIdle = 1 << 1,
    kCondOverUpToOverDown = 1 << 2,
    kCondOverDownToOverUp = 1 << 3,
};
