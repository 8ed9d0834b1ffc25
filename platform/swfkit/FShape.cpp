/*
 * Writes shapes and buttons as defining tags, each taking its character id when it is constructed.
 * A shape is filled in steps: add the styles, call FinishStyleArrays to fix the index widths, and
 * add the records, which refer to styles by the numbers the add methods return. Writing then
 * passes those widths to every record, as the records are one continuous run of bits. A button
 * gathers character records and action conditions, and computes the offsets that link them while
 * it is written.
 */
#include "platform/swfkit/FShape.h"

#include <algorithm>

void FFillStyleSolid::WriteToSWFStream(FSWFStream* stream, bool withAlpha)
{
    // The fill type comes first and tells a reader what follows. Without a colour the fill is
    // opaque black, the default of FColor.
    stream->WriteByte(0x00);
    (m_colour ? *m_colour : FColor()).WriteToSWFStream(stream, withAlpha);
}

void FFillStyleBitmap::WriteToSWFStream(FSWFStream* stream, bool)
{
    // 0x40 repeats the bitmap over the area and 0x41 clips it at its edges. A missing matrix is
    // written as the identity, since the field itself is not optional.
    stream->WriteByte(m_tiled ? 0x40 : 0x41);
    stream->WriteWord(m_bitmapId);
    (m_matrix ? *m_matrix : FMatrix()).WriteToSWFStream(stream);
}

void FLineStyle::WriteToSWFStream(FSWFStream* stream, bool withAlpha)
{
    stream->WriteWord(m_width);
    (m_colour ? *m_colour : FColor()).WriteToSWFStream(stream, withAlpha);
}

FShapeRecChange::FShapeRecChange(bool stateLineStyle, bool stateFillStyle1, bool stateFillStyle0, bool stateMoveTo,
                                 int32_t moveX, int32_t moveY, uint32_t fillStyle0, uint32_t fillStyle1,
                                 uint32_t lineStyle)
    : m_lineStyleSet(stateLineStyle), m_fill1Set(stateFillStyle1), m_fill0Set(stateFillStyle0), m_moveSet(stateMoveTo),
      m_moveX(moveX), m_moveY(moveY), m_fill0(fillStyle0), m_fill1(fillStyle1), m_line(lineStyle)
{
}

// The flags go line, fill 1, fill 0, move, but the values follow in the reverse order, as the
// format demands. At least one flag has to be set, because six zero bits are the end record. Style
// numbers use the shape's common widths, while a move carries its own.
void FShapeRecChange::WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits)
{
    stream->WriteBits(0, 1);  // non-edge record
    stream->WriteBits(0, 1);  // no new styles
    stream->WriteBits(m_lineStyleSet ? 1 : 0, 1);
    stream->WriteBits(m_fill1Set ? 1 : 0, 1);
    stream->WriteBits(m_fill0Set ? 1 : 0, 1);
    stream->WriteBits(m_moveSet ? 1 : 0, 1);
    if (m_moveSet) {
        const int n = std::max(FSWFStream::SignedBits(m_moveX), FSWFStream::SignedBits(m_moveY));
        stream->WriteBits(static_cast<uint32_t>(n), 5);
        stream->WriteBits(static_cast<uint32_t>(m_moveX), n);
        stream->WriteBits(static_cast<uint32_t>(m_moveY), n);
    }
    if (m_fill0Set) {
        stream->WriteBits(m_fill0, bits.fillBits);
    }
    if (m_fill1Set) {
        stream->WriteBits(m_fill1, bits.fillBits);
    }
    if (m_lineStyleSet) {
        stream->WriteBits(m_line, bits.lineBits);
    }
}

void FShapeRecEdgeStraight::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    // The width is stored less 2 in four bits, so it can never be below 2, even for a very short
    // line.
    const int n = std::max({2, FSWFStream::SignedBits(m_dx), FSWFStream::SignedBits(m_dy)});
    stream->WriteBits(1, 1);  // edge
    stream->WriteBits(1, 1);  // straight
    stream->WriteBits(static_cast<uint32_t>(n - 2), 4);
    // A line along one axis leaves out the zero delta. For dx 100 and dy 0 the width is 8: two
    // type bits, 6 in four bits, two 0 flags and eight bits of dx, 16 bits in all. When both are
    // zero it counts as vertical.
    if (m_dx != 0 && m_dy != 0) {
        stream->WriteBits(1, 1);  // general line
        stream->WriteBits(static_cast<uint32_t>(m_dx), n);
        stream->WriteBits(static_cast<uint32_t>(m_dy), n);
    } else {
        stream->WriteBits(0, 1);
        stream->WriteBits(m_dx == 0 ? 1 : 0, 1);  // vertical
        stream->WriteBits(static_cast<uint32_t>(m_dx == 0 ? m_dy : m_dx), n);
    }
}

void FShapeRecEdgeCurved::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    // All four values share the width of the largest. If that needs 10 bits, the field holds 8 and
    // the record takes 2 + 4 + 40 = 46 bits.
    const int n = std::max({2, FSWFStream::SignedBits(m_cx), FSWFStream::SignedBits(m_cy), FSWFStream::SignedBits(m_ax),
                            FSWFStream::SignedBits(m_ay)});
    stream->WriteBits(1, 1);  // edge
    stream->WriteBits(0, 1);  // curved
    stream->WriteBits(static_cast<uint32_t>(n - 2), 4);
    stream->WriteBits(static_cast<uint32_t>(m_cx), n);
    stream->WriteBits(static_cast<uint32_t>(m_cy), n);
    stream->WriteBits(static_cast<uint32_t>(m_ax), n);
    stream->WriteBits(static_cast<uint32_t>(m_ay), n);
}

void FShapeRecEnd::WriteToSWFStream(FSWFStream* stream, const FShapeBits&)
{
    // Six zero bits: a non-edge record without any change. The shape does not add this record by
    // itself, so it must be the last one added.
    stream->WriteBits(0, 6);
}

FDTDefineShape::FDTDefineShape(FRect* bounds, uint16_t code) : m_code(code), m_bounds(bounds)
{
    m_characterId = FObjCollection::Increment();
}

int FDTDefineShape::AddFillStyle(FFillStyle* fill)
{
    m_fills.emplace_back(fill);
    // The size after adding is the new style's number, so numbers start at 1 and 0 is left to mean
    // no style.
    return static_cast<int>(m_fills.size());
}

int FDTDefineShape::AddLineStyle(FLineStyle* line)
{
    m_lines.emplace_back(line);
    return static_cast<int>(m_lines.size());
}

// Call this after the last style is added and before writing. The widths must hold the highest
// number, which equals the count: 3 fills need 2 bits, 4 need 3. A style added later does not
// update them.
void FDTDefineShape::FinishStyleArrays()
{
    m_bits.fillBits = FSWFStream::UnsignedBits(static_cast<uint32_t>(m_fills.size()));
    m_bits.lineBits = FSWFStream::UnsignedBits(static_cast<uint32_t>(m_lines.size()));
}

void FDTDefineShape::AddShapeRec(FShapeRec* record)
{
    m_records.emplace_back(record);
}

void FDTDefineShape::WriteToSWFStream(FSWFStream* stream)
{
    // Only this tag code stores alpha in its colours; with others it is dropped.
    const bool withAlpha = m_code == kTagDefineShape3;
    FWriteTag(stream, m_code, [this, withAlpha](FSWFStream* body) {
        body->WriteWord(m_characterId);
        (m_bounds ? *m_bounds : FRect()).WriteToSWFStream(body);
        auto writeCount = [body](size_t count) {
            if (count < 0xFF) {
                body->WriteByte(static_cast<uint32_t>(count));
            } else {
                // 0xFF announces a 16-bit count, so 255 itself needs the long form too: 300 is
                // written as FF 2C 01.
                body->WriteByte(0xFF);
                body->WriteWord(static_cast<uint32_t>(count));
            }
        };
        writeCount(m_fills.size());
        for (auto& fill : m_fills) {
            fill->WriteToSWFStream(body, withAlpha);
        }
        writeCount(m_lines.size());
        for (auto& line : m_lines) {
            line->WriteToSWFStream(body, withAlpha);
        }
        body->WriteBits(static_cast<uint32_t>(m_bits.fillBits), 4);
        body->WriteBits(static_cast<uint32_t>(m_bits.lineBits), 4);
        // Records follow the two widths with no alignment between them; only the end of the run is
        // padded to a byte.
        for (auto& record : m_records) {
            record->WriteToSWFStream(body, m_bits);
        }
        body->FlushBits();
    });
}

FButtonRecord2::FButtonRecord2(bool hitTest, bool down, bool over, bool up, uint16_t characterId, uint16_t depth,
                               FMatrix* matrix, FCXFormWAlpha* colourTransform)
    : m_states(static_cast<uint8_t>((hitTest ? 8 : 0) | (down ? 4 : 0) | (over ? 2 : 0) | (up ? 1 : 0))),
      m_characterId(characterId), m_depth(depth), m_matrix(matrix), m_colourTransform(colourTransform)
{
}

// A missing matrix or colour transform becomes one zero byte, so a record without either takes 1 +
// 2 + 2 + 1 + 1 = 7 bytes. At least one state has to be set, as a zero byte in this place ends the
// list.
void FButtonRecord2::WriteToSWFStream(FSWFStream* stream)
{
    stream->WriteByte(m_states);
    stream->WriteWord(m_characterId);
    stream->WriteWord(m_depth);
    (m_matrix ? *m_matrix : FMatrix()).WriteToSWFStream(stream);
    (m_colourTransform ? *m_colourTransform : FCXFormWAlpha(false, false)).WriteToSWFStream(stream);
}

FDTDefineButton2::FDTDefineButton2(bool trackAsMenu) : m_trackAsMenu(trackAsMenu)
{
    m_characterId = FObjCollection::Increment();
}

void FDTDefineButton2::AddButtonRecord(FButtonRecord2* record)
{
    m_records.emplace_back(record);
}

void FDTDefineButton2::AddActionCondition(FActionCondition* condition)
{
    m_conditions.emplace_back(condition);
}

void FDTDefineButton2::WriteToSWFStream(FSWFStream* stream)
{
    FWriteTag(stream, kTagDefineButton2, [this](FSWFStream* body) {
        body->WriteWord(m_characterId);
        body->WriteByte(m_trackAsMenu ? 1 : 0);
        // The records are built apart because the offset written before them depends on their
        // size.
        FSWFStream characters;
        for (auto& record : m_records) {
            record->WriteToSWFStream(&characters);
        }
        // The end byte goes in before the size is taken, so the offset steps over it. One 7-byte
        // record gives 8 bytes and an offset of 10.
        characters.WriteByte(0);
        // The action offset counts from its own first byte to the first
        // condition record.
        body->WriteWord(m_conditions.empty() ? 0 : static_cast<uint32_t>(characters.Size() + 2));
        body->Append(characters);
        for (size_t i = 0; i < m_conditions.size(); ++i) {
            FSWFStream condition;
            m_conditions[i]->WriteToSWFStream(&condition);
            const bool last = i + 1 == m_conditions.size();
            // The size counts its own two bytes and so leads to the next condition: 9 bytes give
            // 11. The last one gets 0, which tells a reader to stop there.
            body->WriteWord(last ? 0 : static_cast<uint32_t>(condition.Size() + 2));
            body->Append(condition);
        }
    });
}
