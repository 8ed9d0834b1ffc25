/*
 * Builds the rectangles, circles and buttons of a movie as SWF objects and adds them to a
 * collection. Coordinates inside are twips, 20 to a pixel; AddButton takes pixels and converts
 * them. A shape is assembled in a fixed order: styles first, then FinishStyleArrays to settle the
 * index widths, then the records, closed by an end record. AddButton draws one shape per button
 * state through the two shape methods, ties their ids into a button with its actions, and places
 * that button.
 */
#include "swf/SWFWriter.h"

namespace {

// A non-zero bitmap id takes precedence over the colour. The colour is copied, so the caller keeps
// its own object, and a null colour falls back to a default FColor.
FFillStyle* fillFor(FColor* fill, unsigned short bitmapId, int tiled, long x1, long y1)
{
    if (bitmapId != 0) {
        // The scale is 16.16 fixed point: 0x140000 is 20.0, so one bitmap pixel covers 20 twips,
        // or one pixel on screen. The translation puts the bitmap's corner at the shape's top
        // left.
        return new FFillStyleBitmap(
            tiled != 0, bitmapId,
            new FMatrix(true, 0x140000, 0x140000, false, 0, 0, static_cast<int32_t>(x1), static_cast<int32_t>(y1)));
    }
    return new FFillStyleSolid(new FColor(fill != nullptr ? *fill : FColor()));
}

// Version 16 selects DefineShape with RGB colours; any other value gives DefineShape3, which keeps
// alpha.
FDTDefineShape* shapeFor(int shapeVersion, long x1, long x2, long y1, long y2)
{
    // The outline is 20 twips wide and centred on the edge, so half of it, 10 twips, lies outside
    // the given box and has to be covered by the bounds.
    FRect* bounds = new FRect(static_cast<int32_t>(x1 - 10), static_cast<int32_t>(y1 - 10),
                              static_cast<int32_t>(x2 + 10), static_cast<int32_t>(y2 + 10));
    if (shapeVersion == 16) {
        return new FDTDefineShape(bounds);
    }
    return new FDTDefineShape3(bounds);
}

}  // namespace

// Takes both x values before both y values, unlike the left, top, right, bottom order of a
// rectangle. Returns the character id by which buttons and placements refer to the shape.
unsigned short CSWFWriter::AddRectangle(FObjCollection* collection, FColor* fill, FColor* line, long x1, long x2,
                                        long y1, long y2, unsigned short bitmapId, int tiled, int shapeVersion)
{
    FDTDefineShape* shape = shapeFor(shapeVersion, x1, x2, y1, y2);
    const int fillIndex = shape->AddFillStyle(fillFor(fill, bitmapId, tiled, x1, y1));
    const int lineIndex = shape->AddLineStyle(new FLineStyle(20, new FColor(line != nullptr ? *line : FColor())));
    shape->FinishStyleArrays();
    // The pen starts at the top right corner and goes down, left, up and right, which is clockwise
    // on screen. The interior then lies to the right of every edge, so the fill goes into style 1
    // and style 0 stays empty.
    shape->AddShapeRec(new FShapeRecChange(true, true, true, true, static_cast<int32_t>(x2), static_cast<int32_t>(y1),
                                           0, static_cast<uint32_t>(fillIndex), static_cast<uint32_t>(lineIndex)));
    shape->AddShapeRec(new FShapeRecEdgeStraight(0, static_cast<int32_t>(y2 - y1)));
    shape->AddShapeRec(new FShapeRecEdgeStraight(static_cast<int32_t>(x1 - x2), 0));
    shape->AddShapeRec(new FShapeRecEdgeStraight(0, static_cast<int32_t>(y1 - y2)));
    shape->AddShapeRec(new FShapeRecEdgeStraight(static_cast<int32_t>(x2 - x1), 0));
    shape->AddShapeRec(new FShapeRecEnd());
    const unsigned short id = shape->ID();
    collection->AddFObj(shape);
    return id;
}

// Draws the ellipse that fills the box, so it is a circle only when width and height are equal. A
// bitmap fill is never tiled here.
unsigned short CSWFWriter::AddCircle(FObjCollection* collection, FColor* fill, FColor* line, long x1, long x2, long y1,
                                     long y2, unsigned short bitmapId, int shapeVersion)
{
    FDTDefineShape* shape = shapeFor(shapeVersion, x1, x2, y1, y2);
    const int fillIndex = shape->AddFillStyle(fillFor(fill, bitmapId, 0, x1, y1));
    const int lineIndex = shape->AddLineStyle(new FLineStyle(20, new FColor(line != nullptr ? *line : FColor())));
    shape->FinishStyleArrays();
    const double g = static_cast<double>(x2 - x1), l = static_cast<double>(y2 - y1);
    // The start lies at 45 degrees in the lower right: 0.5 + 0.5 * cos 45° = 0.8535 of the width
    // and height.
    shape->AddShapeRec(new FShapeRecChange(true, true, true, true, static_cast<int32_t>(x1 + 0.8535 * g),
                                           static_cast<int32_t>(y1 + 0.8535 * l), 0, static_cast<uint32_t>(fillIndex),
                                           static_cast<uint32_t>(lineIndex)));
    // Eight arcs of 45 degrees, each holding the control point relative to the pen, then the
    // anchor relative to the control point. With width and height 1 the first goes from (0.8535,
    // 0.8535) by control point (0.707, 1) to (0.5, 1), the bottom of the ellipse. The factors are
    // 0.207 = 0.5 * tan 22.5° and 0.1465 = 0.5 * (1 - cos 45°).
    const double curves[8][4] = {
        {-0.1465 * g, 0.1465 * l, -0.207 * g, 0},  {-0.207 * g, 0, -0.1465 * g, -0.1465 * l},
        {-0.1465 * g, -0.1465 * l, 0, -0.207 * l}, {0, -0.207 * l, 0.1465 * g, -0.1465 * l},
        {0.1465 * g, -0.1465 * l, 0.207 * g, 0},   {0.207 * g, 0, 0.1465 * g, 0.1465 * l},
        {0.1465 * g, 0.1465 * l, 0, 0.207 * l},    {0, 0.207 * l, -0.1465 * g, 0.1465 * l},
    };
    for (const auto& c : curves) {
        // The casts truncate towards zero, and each offset occurs as often with a plus as with a
        // minus sign, so the rounded outline still closes exactly.
        shape->AddShapeRec(new FShapeRecEdgeCurved(static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1]),
                                                   static_cast<int32_t>(c[2]), static_cast<int32_t>(c[3])));
    }
    shape->AddShapeRec(new FShapeRecEnd());
    const unsigned short id = shape->ID();
    collection->AddFObj(shape);
    return id;
}

void CSWFWriter::AddButton(FObjCollection* collection, int depth, _RECT* rect, int actionType, unsigned short upBitmap,
                           unsigned short overBitmap, unsigned short downBitmap, int shapeVersion,
                           tagSWF_BTN_SHAPE shape, FColor* line, int gotoFrame)
{
    const long x1 = rect->left * 20L, x2 = rect->right * 20L, y1 = rect->top * 20L, y2 = rect->bottom * 20L;
    auto make = [&](unsigned short bitmap, FColor* fill) {
        return shape == SWF_BTN_RECTANGLE
                   ? AddRectangle(collection, fill, line, x1, x2, y1, y2, bitmap, 0, shapeVersion)
                   : AddCircle(collection, fill, line, x1, x2, y1, y2, bitmap, shapeVersion);
    };
    FColor black(0, 0, 0);
    const unsigned short up = make(upBitmap, nullptr);
    const unsigned short over = make(overBitmap, nullptr);
    const unsigned short down = make(downBitmap, nullptr);
    // The hit shape is never drawn and only marks the area that reacts to the mouse. It gets a
    // solid fill so that the whole interior counts, whatever the state bitmaps are.
    const unsigned short hit = make(0, &black);

    auto* button = new FDTDefineButton2(false);
    // The flags are in the order hit, down, over, up. Each record serves one state, which is why
    // all four can share depth 1.
    button->AddButtonRecord(new FButtonRecord2(false, false, false, true, up, 1, new FMatrix(), nullptr));
    button->AddButtonRecord(new FButtonRecord2(false, false, true, false, over, 1, new FMatrix(), nullptr));
    button->AddButtonRecord(new FButtonRecord2(false, true, false, false, down, 1, new FMatrix(), nullptr));
    button->AddButtonRecord(new FButtonRecord2(true, false, false, false, hit, 1, new FMatrix(), nullptr));
    auto* condition = new FActionCondition(6);
    switch (actionType) {
    case 7:
        condition->AddAction(new FActionStop());
        break;
    case 129: {
        condition->AddAction(new MyFActionPushVariable("bInQuiz", 0));
        condition->AddAction(new FActionSetVariable());
        // A method call takes its operands from the stack: the argument count, here 0, then the
        // object, then the method name. Changing the order of these pushes would break the call.
        auto* zero = new FActionPush();
        zero->AddInteger(0);
        condition->AddAction(zero);
        condition->AddAction(new FActionPush(new FString("nqMovie_mc")));
        condition->AddAction(new FActionGetVariable());
        condition->AddAction(new FActionPush(new FString("removeMovieClip")));
        condition->AddAction(new FActionCallMethod());
        // Discards the method's return value so that the stack is left as it was found.
        condition->AddAction(new FActionPop());
        condition->AddAction(new FActionGotoFrame(static_cast<uint16_t>(gotoFrame)));
        condition->AddAction(new FActionStop());
        break;
    }
    case 6:
        // Tests the negation of bInQuiz, the variable that action type 129 sets to 0.
        condition->AddAction(new FActionPush(new FString("bInQuiz")));
        condition->AddAction(new FActionGetVariable());
        condition->AddAction(new FActionNot());
        condition->AddAction(new FMyActionIf(new FActionPlay(), nullptr));
        break;
    default:
        break;
    }
    // Also added for an unlisted action type, in which case the condition holds no actions.
    button->AddActionCondition(condition);
    const unsigned short buttonId = button->ID();
    collection->AddFObj(button);
    auto* placement = new FCTPlaceObject2(false, true, true, false, static_cast<uint16_t>(depth), buttonId,
                                          new FMatrix(), nullptr, 0, nullptr, 0);
    collection->AddFObj(placement);
    // Keeps the same object that the collection received, not a copy, so a change made through
    // either one shows in the output.
    m_buttonPlacements.push_back(placement);
}
