// Shapes: fill and line styles, shape records, and the DefineShape and
// DefineShape3 tags; and the DefineButton2 tag built from shapes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/swfkit/FAction.h"
#include "platform/swfkit/FObj.h"

class FFillStyle {
public:
    virtual ~FFillStyle() = default;
    virtual void WriteToSWFStream(FSWFStream* stream, bool withAlpha) = 0;
};

// A solid fill (type 0x00).
class FFillStyleSolid : public FFillStyle {
public:
    explicit FFillStyleSolid(FColor* colour) : m_colour(colour) {}
    void WriteToSWFStream(FSWFStream* stream, bool withAlpha) override;

private:
    std::unique_ptr<FColor> m_colour;
};

// A smoothed bitmap fill: repeating (0x40) when tiled, clipped (0x41) when
// not; the matrix maps the bitmap's pixels into the shape's twips.
class FFillStyleBitmap : public FFillStyle {
public:
    FFillStyleBitmap(bool tiled, uint16_t bitmapId, FMatrix* matrix)
        : m_tiled(tiled), m_bitmapId(bitmapId), m_matrix(matrix)
    {
    }
    void WriteToSWFStream(FSWFStream* stream, bool withAlpha) override;

private:
    bool m_tiled;
    uint16_t m_bitmapId;
    std::unique_ptr<FMatrix> m_matrix;
};

class FLineStyle {
public:
    FLineStyle(uint16_t width, FColor* colour) : m_width(width), m_colour(colour) {}
    void WriteToSWFStream(FSWFStream* stream, bool withAlpha);

private:
    uint16_t m_width;
    std::unique_ptr<FColor> m_colour;
};

// Bit widths of the style indexes, fixed by the style arrays.
struct FShapeBits {
    int fillBits = 0;
    int lineBits = 0;
};

class FShapeRec {
public:
    virtual ~FShapeRec() = default;
    virtual void WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits) = 0;
};

// A style-change record: new fill and line styles and an absolute move.
class FShapeRecChange : public FShapeRec {
public:
    FShapeRecChange(bool stateLineStyle, bool stateFillStyle1, bool stateFillStyle0, bool stateMoveTo, int32_t moveX,
                    int32_t moveY, uint32_t fillStyle0, uint32_t fillStyle1, uint32_t lineStyle);
    void WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits) override;

private:
    bool m_lineStyleSet, m_fill1Set, m_fill0Set, m_moveSet;
    int32_t m_moveX, m_moveY;
    uint32_t m_fill0, m_fill1, m_line;
};

class FShapeRecEdgeStraight : public FShapeRec {
public:
    FShapeRecEdgeStraight(int32_t dx, int32_t dy) : m_dx(dx), m_dy(dy) {}
    void WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits) override;

private:
    int32_t m_dx, m_dy;
};

class FShapeRecEdgeCurved : public FShapeRec {
public:
    FShapeRecEdgeCurved(int32_t controlX, int32_t controlY, int32_t anchorX, int32_t anchorY)
        : m_cx(controlX), m_cy(controlY), m_ax(anchorX), m_ay(anchorY)
    {
    }
    void WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits) override;

private:
    int32_t m_cx, m_cy, m_ax, m_ay;
};

class FShapeRecEnd : public FShapeRec {
public:
    void WriteToSWFStream(FSWFStream* stream, const FShapeBits& bits) override;
};

// DefineShape (tag 2, RGB colours) and DefineShape3 (tag 32, RGBA colours).
// Takes the next character id when made.
class FDTDefineShape : public FDT {
public:
    explicit FDTDefineShape(FRect* bounds) : FDTDefineShape(bounds, kTagDefineShape) {}
    // Each returns the 1-based index of the style added; owns it.
    int AddFillStyle(FFillStyle* fill);
    int AddLineStyle(FLineStyle* line);
    // Fixes the index bit widths; records follow.
    void FinishStyleArrays();
    void AddShapeRec(FShapeRec* record);
    void WriteToSWFStream(FSWFStream* stream) override;

protected:
    FDTDefineShape(FRect* bounds, uint16_t code);

private:
    uint16_t m_code;
    std::unique_ptr<FRect> m_bounds;
    std::vector<std::unique_ptr<FFillStyle>> m_fills;
    std::vector<std::unique_ptr<FLineStyle>> m_lines;
    std::vector<std::unique_ptr<FShapeRec>> m_records;
    FShapeBits m_bits;
};

class FDTDefineShape3 : public FDTDefineShape {
public:
    explicit FDTDefineShape3(FRect* bounds) : FDTDefineShape(bounds, kTagDefineShape3) {}
};

// One character of a button state.
class FButtonRecord2 {
public:
    FButtonRecord2(bool hitTest, bool down, bool over, bool up, uint16_t characterId, uint16_t depth, FMatrix* matrix,
                   FCXFormWAlpha* colourTransform);
    void WriteToSWFStream(FSWFStream* stream);

private:
    uint8_t m_states;
    uint16_t m_characterId, m_depth;
    std::unique_ptr<FMatrix> m_matrix;
    std::unique_ptr<FCXFormWAlpha> m_colourTransform;
};

// A button with its state characters and conditional actions (tag 34). Takes
// the next character id when made.
class FDTDefineButton2 : public FDT {
public:
    explicit FDTDefineButton2(bool trackAsMenu);
    void AddButtonRecord(FButtonRecord2* record);
    void AddActionCondition(FActionCondition* condition);
    void WriteToSWFStream(FSWFStream* stream) override;

private:
    bool m_trackAsMenu;
    std::vector<std::unique_ptr<FButtonRecord2>> m_records;
    std::vector<std::unique_ptr<FActionCondition>> m_conditions;
};
