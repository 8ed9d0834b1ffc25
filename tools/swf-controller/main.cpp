// Writes the player controller movie: a bar along the bottom of the stage
// with a play and a pause button. Merged into frame 1 of a recording, it
// places itself below the picture from the variables the merge sets there
// ("width" and "height" of the picture in pixels), and its buttons play and
// stop the movie's main timeline.
//
//   swf-controller OUTPUT.swf
//   swf-controller --help
//
// An argument that starts with "-" is an option, never the output's name
// (a file of such a name is given as ./-name).
#include <cstdio>
#include <cstring>

#include "swf/SWFRecords.h"

namespace {

const int kBarHeight = 18;  // pixels, the strip the merge adds to the stage
const int kBarWidth = 100;  // pixels, scaled to the picture's width
const uint16_t kBarDepth = 0xFF00;
const uint16_t kPlayDepth = 0xFF01;
const uint16_t kPauseDepth = 0xFF02;

int twips(int pixels)
{
    return pixels * 20;
}

// A filled polygon of straight edges, closed back to its start.
uint16_t addPolygon(FObjCollection& movie, const FColor& colour, std::initializer_list<std::pair<int, int>> points)
{
    int xmin = 1 << 30, ymin = 1 << 30, xmax = -(1 << 30), ymax = -(1 << 30);
    for (auto [x, y] : points) {
        xmin = std::min(xmin, x), ymin = std::min(ymin, y), xmax = std::max(xmax, x), ymax = std::max(ymax, y);
    }
    auto* shape = new FDTDefineShape3(new FRect(xmin, ymin, xmax, ymax));
    const int fill = shape->AddFillStyle(new FFillStyleSolid(new FColor(colour)));
    shape->FinishStyleArrays();
    const auto* first = points.begin();
    shape->AddShapeRec(
        new FShapeRecChange(true, true, true, true, first->first, first->second, 0, static_cast<uint32_t>(fill), 0));
    std::pair<int, int> at = *first;
    for (const auto* p = first + 1; p != points.end(); ++p) {
        shape->AddShapeRec(new FShapeRecEdgeStraight(p->first - at.first, p->second - at.second));
        at = *p;
    }
    shape->AddShapeRec(new FShapeRecEdgeStraight(first->first - at.first, first->second - at.second));
    shape->AddShapeRec(new FShapeRecEnd());
    const uint16_t id = shape->ID();
    movie.AddFObj(shape);
    return id;
}

uint16_t addButton(FObjCollection& movie, uint16_t face, uint16_t hit, FActionRecord* action)
{
    auto* button = new FDTDefineButton2(false);
    button->AddButtonRecord(new FButtonRecord2(false, true, true, true, face, 1, new FMatrix(), nullptr));
    button->AddButtonRecord(new FButtonRecord2(true, false, false, false, hit, 1, new FMatrix(), nullptr));
    auto* condition = new FActionCondition(kCondOverDownToOverUp);
    condition->AddAction(action);
    button->AddActionCondition(condition);
    const uint16_t id = button->ID();
    movie.AddFObj(button);
    return id;
}

void place(FObjCollection& movie, uint16_t depth, uint16_t id, const char* name)
{
    movie.AddFObj(
        new FCTPlaceObject2(false, false, true, false, depth, id, new FMatrix(), nullptr, 0, new FString(name), 0));
}

// name.member = value, where value is a number or the value of a variable.
void setMember(FCTDoAction* action, const char* name, const char* member, const char* variable, float value)
{
    action->AddAction(new FActionPush(new FString(name)));
    action->AddAction(new FActionGetVariable());
    action->AddAction(new FActionPush(new FString(member)));
    if (variable != nullptr) {
        action->AddAction(new FActionPush(new FString(variable)));
        action->AddAction(new FActionGetVariable());
    } else {
        action->AddAction(new FActionPush(value));
    }
    action->AddAction(new FActionSetMember());
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] = "usage: swf-controller OUTPUT.swf\n";
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s"
                    "Writes the player controller movie (a bar with a play and a pause button) that\n"
                    "the SWF writer merges into every SWF recording, to OUTPUT.swf.\n",
                    kUsage);
        return 0;
    }
    if (argc == 2 && argv[1][0] == '-') {
        std::fprintf(stderr, "swf-controller: unknown option %s\n%s", argv[1], kUsage);
        return 2;
    }
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    FObjCollection movie;
    const uint16_t bar =
        addPolygon(movie, FColor(0x30, 0x30, 0x30),
                   {{0, 0}, {twips(kBarWidth), 0}, {twips(kBarWidth), twips(kBarHeight)}, {0, twips(kBarHeight)}});
    const uint16_t hit =
        addPolygon(movie, FColor(0, 0, 0), {{0, 0}, {twips(18), 0}, {twips(18), twips(18)}, {0, twips(18)}});
    const uint16_t playFace = addPolygon(movie, FColor(0xF0, 0xF0, 0xF0),
                                         {{twips(5), twips(3)}, {twips(14), twips(9)}, {twips(5), twips(15)}});
    const uint16_t pauseFace = addPolygon(movie, FColor(0xF0, 0xF0, 0xF0),
                                          {{twips(5), twips(3)},
                                           {twips(8), twips(3)},
                                           {twips(8), twips(15)},
                                           {twips(10), twips(15)},
                                           {twips(10), twips(3)},
                                           {twips(13), twips(3)},
                                           {twips(13), twips(15)},
                                           {twips(5), twips(15)}});
    const uint16_t play = addButton(movie, playFace, hit, new FActionPlay());
    const uint16_t pause = addButton(movie, pauseFace, hit, new FActionStop());
    place(movie, kBarDepth, bar, "nqControllerBar");
    place(movie, kPlayDepth, play, "nqControllerPlay");
    place(movie, kPauseDepth, pause, "nqControllerPause");

    auto* layout = new FCTDoAction();
    setMember(layout, "nqControllerBar", "_y", "height", 0);
    setMember(layout, "nqControllerBar", "_width", "width", 0);
    setMember(layout, "nqControllerPlay", "_y", "height", 0);
    setMember(layout, "nqControllerPlay", "_x", nullptr, 2);
    setMember(layout, "nqControllerPause", "_y", "height", 0);
    setMember(layout, "nqControllerPause", "_x", nullptr, 22);
    movie.AddFObj(layout);
    movie.AddFObj(new FCTShowFrame());
    if (!movie.CreateMovie(argv[1], twips(kBarWidth), twips(kBarHeight), 10, 8)) {
        std::fprintf(stderr, "swf-controller: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
