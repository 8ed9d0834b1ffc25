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

    void WriteToSWFStream(FSWFStream* stream) override;

private:
    FSWFStream m_values;
};

// An action with one 16-bit field: If (0x9D) pops a condition and branches
// when it is true, Jump (0x99) always branches, both by a byte offset counted
// from the end of the record; GotoFrame (0x81) goes to a frame counted from 0.
class FActionWithWord : public FActionRecord {
public:
    void WriteToSWFStream(FSWFStream* stream) override;

protected:
    FActionWithWord(uint8_t code, uint16_t value) : m_code(code), m_value(value) {}

private:
    uint8_t m_code;
    uint16_t m_value;
};

class FActionIf : public FActionWithWord {
public:
    explicit FActionIf(int16_t offset) : FActionWithWord(0x9D, static_cast<uint16_t>(offset)) {}
};

class FActionJump : public FActionWithWord {
public:
    explicit FActionJump(int16_t offset) : FActionWithWord(0x99, static_cast<uint16_t>(offset)) {}
};

class FActionGotoFrame : public FActionWithWord {
public:
    explicit FActionGotoFrame(uint16_t frame) : FActionWithWord(0x81, frame) {}
};

// One condition of a button's actions: the state transitions that run them,
// as the 16-bit condition word of the SWF button record (bit 0 idle to over
// up, 1 over up to idle, 2 over up to over down, 3 over down to over up, 4
// over down to out down, 5 out down to over down, 6 out down to idle, 7 idle
// to over down, 8 over down to idle, 9-15 a key code), and the actions.
class FActionCondition {
public:
    explicit FActionCondition(uint16_t conditions) : m_conditions(conditions) {}
    // Owns the record.
    void AddAction(FActionRecord* action);
    // The condition word and the actions ending with 0, without the size field.
    void WriteToSWFStream(FSWFStream* stream);

private:
    uint16_t m_conditions;
    std::vector<std::unique_ptr<FActionRecord>> m_actions;
};

// Button transitions as condition word bits.
enum : uint16_t {
    kCondIdleToOverUp = 1 << 0,
    kCondOverUpToIdle = 1 << 1,
    kCondOverUpToOverDown = 1 << 2,
    kCondOverDownToOverUp = 1 << 3,
};
