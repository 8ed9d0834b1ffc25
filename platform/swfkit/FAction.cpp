#include "platform/swfkit/FAction.h"

#include <cstring>

FActionPush::FActionPush(FString* text)
{
    std::unique_ptr<FString> owned(text);
    AddString(owned ? owned->Text() : std::string());
}

FActionPush::FActionPush(float value)
{
    AddFloat(value);
}

void FActionPush::AddString(const std::string& text)
{
    values_.WriteByte(0);
    values_.WriteBytes(text.data(), text.size());
    values_.WriteByte(0);
}

void FActionPush::AddFloat(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    values_.WriteByte(1);
    values_.WriteDWord(bits);
}

void FActionPush::AddInteger(int32_t value)
{
    values_.WriteByte(7);
    values_.WriteDWord(static_cast<uint32_t>(value));
}

void FActionPush::AddBoolean(bool value)
{
    values_.WriteByte(5);
    values_.WriteByte(value ? 1 : 0);
}

void FActionPush::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(0x96);
    stream->WriteWord(static_cast<uint32_t>(values_.Size()));
    stream->Append(values_);
}

void FActionWithWord::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(code_);
    stream->WriteWord(2);
    stream->WriteWord(value_);
}

void FActionCondition::AddAction(FActionRecord* action)
{
    if (action != nullptr) {
        actions_.emplace_back(action);
    }
}

void FActionCondition::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteWord(conditions_);
    for (auto& action : actions_) {
        action->WriteToSWFStream(stream);
    }
    stream->WriteByte(0);
}
