/*
 * Serialises SWF action records: pushed values are gathered as type-tagged bytes and written
 * behind an opcode and a length, while a condition writes its flags and then its actions in the
 * order they were added.
 */
#include "platform/swfkit/FAction.h"

#include <cstring>

FActionPush::FActionPush(FString* text)
{
    // Takes ownership of the text and deletes it on return; null pushes an empty string.
    std::unique_ptr<FString> owned(text);
    AddString(owned ? owned->Text() : std::string());
}

FActionPush::FActionPush(float value)
{
    AddFloat(value);
}

void FActionPush::AddString(const std::string& text)
{
    m_values.WriteByte(0);
    m_values.WriteBytes(text.data(), text.size());
    m_values.WriteByte(0);
}

void FActionPush::AddFloat(float value)
{
    uint32_t bits;
    // Copies the float's bit pattern; a cast would convert the number instead.
    std::memcpy(&bits, &value, sizeof bits);
    m_values.WriteByte(1);
    m_values.WriteDWord(bits);
}

void FActionPush::AddInteger(int32_t value)
{
    m_values.WriteByte(7);
    m_values.WriteDWord(static_cast<uint32_t>(value));
}

void FActionPush::AddBoolean(bool value)
{
    m_values.WriteByte(5);
    m_values.WriteByte(value ? 1 : 0);
}

void FActionPush::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(0x96);
    // Counts the tags too: two booleans make 4 bytes.
    stream->WriteWord(static_cast<uint32_t>(m_values.Size()));
    stream->Append(m_values);
}

void FActionWithWord::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(m_code);
    stream->WriteWord(2);
    stream->WriteWord(m_value);
}

void FActionCondition::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        m_actions.emplace_back(action);
    }
}

void FActionCondition::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteWord(m_conditions);
    for (auto& action : m_actions) {
        action->WriteToSWFStream(stream);
    }
    // A zero byte ends the action list.
    stream->WriteByte(0);
}
