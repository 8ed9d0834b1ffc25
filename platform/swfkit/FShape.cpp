#include "platform/swfkit/FShape.h"

#include <algorithm>

void FFillStyleSolid::WriteToSWFStream(FSWFStream* stream, bool withAlpha)
{
    stream->WriteByte(0x00);
    (colour_ ? *colour_ : FColor()).WriteToSWFStream(stream, withAlpha);
}

void FFillStyleBitmap::WriteToSWFStream(FSWFStream* stream, bool)
{
    stream->WriteByte(tiled_ ? 0x40 : 0x41);
    stream->WriteWord(bitmapId_);
    (matrix_ ? *matrix_ : FMatrix()).WriteToSWFStream(stream);
}

void FLineStyle::WriteToSWFStream(FSWFStream* stream, bool withAlpha)
{
    stream->WriteWord(width_);
    (colour_ ? *colour_ : FColor()).WriteToSWFStream(stream, withAlpha);
}

FShapeRecChange::FShapeRecChange(bool stateLineStyle, bool stateFillStyle1, bool stateFillStyle0, bool stateMoveTo,
                                 int32_t moveX, int32_t moveY, uint32_t fillStyle0, uint32_t fillStyle1,
                                 uint32_t lineStyle)
    : lineStyleSet_(stateLineStyle),
      fill1Set_(stateFillStyle1),
      fill0Set_(stateFillStyle0),
      moveSet_(stateMoveTo),
      moveX_(moveX),
      moveY_(moveY),
      fill0_(fillStyle0),
      fill1_(fillStyle1),
      line_(lineStyle)
{
}

void FShapeRecChange::WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits)
{
    stream->WriteBits(0, 1);  // non-edge record
    stream->WriteBits(0, 1);  // no new styles
    stream->WriteBits(lineStyleSet_ ? 1 : 0, 1);
    stream->WriteBits(fill1Set_ ? 1 : 0, 1);
    stream->WriteBits(fill0Set_ ? 1 : 0, 1);
    stream->WriteBits(moveSet_ ? 1 : 0, 1);
    if (moveSet_) {
        const int n = std::max(FSWFStream::SignedBits(moveX_), FSWFStream::SignedBits(moveY_));
        stream->WriteBits(static_cast<uint32_t>(n), 5);
        stream->WriteBits(static_cast<uint32_t>(moveX_), n);
        stream->WriteBits(static_cast<uint32_t>(moveY_), n);
    }
    if (fill0Set_) {
        stream->WriteBits(fill0_, bits.fillBits);
    }
    if (fill1Set_) {
        stream->WriteBits(fill1_, bits.fillBits);
    }
    if (lineStyleSet_) {
        stream->WriteBits(line_, bits.lineBits);
    }
}

void FShapeRecEdgeStraight::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    const int n = std::max({2, FSWFStream::SignedBits(dx_), FSWFStream::SignedBits(dy_)});
    stream->WriteBits(1, 1);  // edge
    stream->WriteBits(1, 1);  // straight
    stream->WriteBits(static_cast<uint32_t>(n - 2), 4);
    if (dx_ != 0 && dy_ != 0) {
        stream->WriteBits(1, 1);  // general line
        stream->WriteBits(static_cast<uint32_t>(dx_), n);
        stream->WriteBits(static_cast<uint32_t>(dy_), n);
    } else {
        stream->WriteBits(0, 1);
        stream->WriteBits(dx_ == 0 ? 1 : 0, 1);  // vertical
        stream->WriteBits(static_cast<uint32_t>(dx_ == 0 ? dy_ : dx_), n);
    }
}

void FShapeRecEdgeCurved::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    const int n = std::max({2, FSWFStream::SignedBits(cx_), FSWFStream::SignedBits(cy_), FSWFStream::SignedBits(ax_),
                            FSWFStream::SignedBits(ay_)});
    stream->WriteBits(1, 1);  // edge
    stream->WriteBits(0, 1);  // curved
    stream->WriteBits(static_cast<uint32_t>(n - 2), 4);
    stream->WriteBits(static_cast<uint32_t>(cx_), n);
    stream->WriteBits(static_cast<uint32_t>(cy_), n);
    stream->WriteBits(static_cast<uint32_t>(ax_), n);
    stream->WriteBits(static_cast<uint32_t>(ay_), n);
}

void FShapeRecEnd::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    stream->WriteBits(0, 6);
}

FDTDefineShape::FDTDefineShape(FRect* bounds, uint16_t code) : code_(code), bounds_(bounds)
{
    characterId_ = FObjCollection::Increment();
}

int FDTDefineShape::AddFillStyle(FFillStyle* fill)
{
    fills_.emplace_back(fill);
    return static_cast<int>(fills_.size());
}

int FDTDefineShape::AddLineStyle(FLineStyle* line)
{
    lines_.emplace_back(line);
    return static_cast<int>(lines_.size());
}

void FDTDefineShape::FinishStyleArrays()
{
    bits_.fillBits = FSWFStream::UnsignedBits(static_cast<uint32_t>(fills_.size()));
    bits_.lineBits = FSWFStream::UnsignedBits(static_cast<uint32_t>(lines_.size()));
}

void FDTDefineShape::AddShapeRec(FShapeRec* record)
{
    records_.emplace_back(record);
}

void FDTDefineShape::WriteToSWFStream(FSWFStream* stream)
{
    const bool withAlpha = code_ == kTagDefineShape3;
    FWriteTag(stream, code_, [this, withAlpha](FSWFStream* body) {
        body->WriteWord(characterId_);
        (bounds_ ? *bounds_ : FRect()).WriteToSWFStream(body);
        auto writeCount = [body](size_t count) {
            if (count < 0xFF) {
                body->WriteByte(static_cast<uint32_t>(count));
            } else {
                body->WriteByte(0xFF);
                body->WriteWord(static_cast<uint32_t>(count));
            }
        };
        writeCount(fills_.size());
        for (auto& fill : fills_) {
            fill->WriteToSWFStream(body, withAlpha);
        }
        writeCount(lines_.size());
        for (auto& line : lines_) {
            line->WriteToSWFStream(body, withAlpha);
        }
        body->WriteBits(static_cast<uint32_t>(bits_.fillBits), 4);
        body->WriteBits(static_cast<uint32_t>(bits_.lineBits), 4);
        for (auto& record : records_) {
            record->WriteToSWFStream(body, bits_);
        }
        body->FlushBits();
    });
}

FButtonRecord2::FButtonRecord2(bool hitTest, bool down, bool over, bool up, uint16_t characterId, uint16_t depth,
                               FMatrix* matrix, FCXFormWAlpha* colourTransform)
    : states_(static_cast<uint8_t>((hitTest ? 8 : 0) | (down ? 4 : 0) | (over ? 2 : 0) | (up ? 1 : 0))),
      characterId_(characterId),
      depth_(depth),
      matrix_(matrix),
      colourTransform_(colourTransform)
{
}

void FButtonRecord2::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(states_);
    stream->WriteWord(characterId_);
    stream->WriteWord(depth_);
    (matrix_ ? *matrix_ : FMatrix()).WriteToSWFStream(stream);
    (colourTransform_ ? *colourTransform_ : FCXFormWAlpha(false, false)).WriteToSWFStream(stream);
}

FDTDefineButton2::FDTDefineButton2(bool trackAsMenu) : trackAsMenu_(trackAsMenu)
{
    characterId_ = FObjCollection::Increment();
}

void FDTDefineButton2::AddButtonRecord(FButtonRecord2* record)
{
    records_.emplace_back(record);
}

void FDTDefineButton2::AddActionCondition(FActionCondition* condition)
{
    conditions_.emplace_back(condition);
}

void FDTDefineButton2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDefineButton2, [this](FSWFStream* body) {
        body->WriteWord(characterId_);
        body->WriteByte(trackAsMenu_ ? 1 : 0);
        FSWFStream characters;
        for (auto& record : records_) {
            record->WriteToSWFStream(&characters);
        }
        characters.WriteByte(0);
        // The action offset counts from its own first byte to the first
        // condition record.
        body->WriteWord(conditions_.empty() ? 0 : static_cast<uint32_t>(characters.Size() + 2));
        body->Append(characters);
        for (size_t i = 0; i < conditions_.size(); ++i) {
            FSWFStream condition;
            conditions_[i]->WriteToSWFStream(&condition);
            const bool last = i + 1 == conditions_.size();
            body->WriteWord(last ? 0 : static_cast<uint32_t>(condition.Size() + 2));
            body->Append(condition);
        }
    });
}
