/*
 * Serialises single SWF action and tag records into a fresh stream and compares the result with
 * byte lists worked out by hand. The bytesOf overloads take over a newly created record, write it
 * and return the bytes, so a test only states a constructor call and its expected output. Action
 * records are checked through a table, the loop's relative jumps with a larger loop, and tags
 * together with their headers. Multi-byte numbers are little-endian throughout.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "swf/SWFRecords.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ownership of the record and deletes it on return, so callers pass a fresh object and must
// not use it afterwards.
Bytes bytesOf(FActionRecord* record)
{
    std::unique_ptr<FActionRecord> owned(record);
    FSWFStream s;
    owned->WriteToSWFStream(&s);
    return s.Memory();
}

// The same for tags, whose output starts with the tag header. In the short form that is a 16-bit
// code * 64 + length: {2, 3} is 0x0302 = 770 = 12 * 64 + 2, so code 12 with a two-byte body.
Bytes bytesOf(FObj* tag)
{
    std::unique_ptr<FObj> owned(tag);
    FSWFStream s;
    owned->WriteToSWFStream(&s);
    return s.Memory();
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ActionCase {
    const char* name;
    // A factory rather than a pointer: the record is created only when its case runs, and bytesOf
    // then deletes it.
    std::function<FActionRecord*()> make;
    Bytes expected;
};

}  // namespace

TEST(SwfRecords, EveryActionRecordWritesItsBytes)
{
    // In the push cases the length counts everything after the three-byte head. For "nqMovieFPS"
    // and 10 that is type 1 + text 10 + terminator 1 + type 1 + integer 4 = 17. Comparisons
    // without an opcode of their own in the table are composed: "<=" swaps the operands, compares
    // with less-than and negates, while ">=" only compares and negates. A second argument of 1
    // appends one more negation (0x12), even for an unknown operator.
    const ActionCase cases[] = {
        {"GetVariable", [] { return new FActionGetVariable(); }, {0x1C}},
        {"SetVariable", [] { return new FActionSetVariable(); }, {0x1D}},
        {"SetMember", [] { return new FActionSetMember(); }, {0x4F}},
        {"Not", [] { return new FActionNot(); }, {0x12}},
        {"Play", [] { return new FActionPlay(); }, {0x06}},
        {"Pop", [] { return new FActionPop(); }, {0x17}},
        {"Stop", [] { return new FActionStop(); }, {0x07}},
        {"CallMethod", [] { return new FActionCallMethod(); }, {0x52}},
        {"StackSwap", [] { return new FActionStackSwap(); }, {0x4D}},
        {"byte 82", [] { return new FMyActionJustWriteASingleByte<82>(); }, {0x52}},
        {"byte 77", [] { return new FMyActionJustWriteASingleByte<77>(); }, {0x4D}},
        {"PushVariable",
         [] { return new MyFActionPushVariable("nqMovieFPS", 10); },
         {0x96, 17, 0, 0x00, 'n', 'q', 'M', 'o', 'v', 'i', 'e', 'F', 'P', 'S', 0x00, 0x07, 10, 0, 0, 0}},
        {"PushMemory",
         [] { return new MyFActionPushMemory(reinterpret_cast<const unsigned char*>("Stage"), 5); },
         {0x96, 7, 0, 0x00, 'S', 't', 'a', 'g', 'e', 0x00}},
        {"PushMemory pair",
         [] { return new MyFActionPushMemory(reinterpret_cast<const unsigned char*>("a\0\0b"), 4); },
         {0x96, 6, 0, 0x00, 'a', 0, 0, 'b', 0x00}},
        {"List", [] { return new FMyActionList(new FActionPlay(), new FActionStop(), nullptr); }, {0x06, 0x07}},
        {"SetVariable<float>",
         [] { return new FMyActionSetVariable<float>(new FString("x"), 2.0f); },
         {0x96, 3, 0, 0, 'x', 0, 0x96, 5, 0, 1, 0, 0, 0, 0x40, 0x1D}},
        {"If without otherwise",
         [] { return new FMyActionIf(new FActionPlay(), nullptr); },
         {0x12, 0x9D, 2, 0, 1, 0, 0x06}},
        // then = Play + Jump(1) = 6 bytes; otherwise = Stop.
        {"If with otherwise",
         [] { return new FMyActionIf(new FActionPlay(), new FActionStop()); },
         {0x12, 0x9D, 2, 0, 6, 0, 0x06, 0x99, 2, 0, 1, 0, 0x07}},
        // C = 1 byte, B = body 1 + step 1 = 2 bytes: jump -(1 + 2 + 11) = -14.
        {"ForLoop",
         [] {
             // The arguments are start, condition, step and body, but the body is written before
             // the step. The forward skip of 7 covers body 1 + step 1 + closing jump 5. The
             // backward -14 is 0xFFF2, hence the bytes 0xF2, 0xFF.
             return new FMyActionForLoop(new FActionStop(), new FActionGetVariable(), new FActionPop(),
                                         new FActionPlay());
         },
         {0x07, 0x1C, 0x12, 0x9D, 2, 0, 7, 0, 0x06, 0x17, 0x99, 2, 0, 0xF2, 0xFF}},
        {"DefineFunction",
         [] {
             // The record length 8 is made up of "f" with terminator 2, parameter count 2, "a"
             // with terminator 2 and code size 2. The two body bytes follow outside that length
             // and are counted by the code size alone. The constructor's action comes before the
             // added one.
             auto* f = new FMyActionDefineFunction(new FString("f"), new FActionPlay());
             f->AddParam(new FString("a"));
             f->AddAction(new FActionStop());
             return f;
         },
         {0x9B, 8, 0, 'f', 0, 1, 0, 'a', 0, 2, 0, 0x06, 0x07}},
        {"op +", [] { return new FMyActionDoOp("+", 0); }, {0x47}},
        {"op -", [] { return new FMyActionDoOp("-", 0); }, {0x0B}},
        {"op /", [] { return new FMyActionDoOp("/", 0); }, {0x0D}},
        {"op *", [] { return new FMyActionDoOp("*", 0); }, {0x0C}},
        {"op ==", [] { return new FMyActionDoOp("==", 0); }, {0x49}},
        {"op <", [] { return new FMyActionDoOp("<", 0); }, {0x48}},
        {"op %", [] { return new FMyActionDoOp("%", 0); }, {0x3F}},
        {"op &", [] { return new FMyActionDoOp("&", 0); }, {0x60}},
        {"op |", [] { return new FMyActionDoOp("|", 0); }, {0x61}},
        {"op ^", [] { return new FMyActionDoOp("^", 0); }, {0x62}},
        {"op <<", [] { return new FMyActionDoOp("<<", 0); }, {0x63}},
        {"op >>", [] { return new FMyActionDoOp(">>", 0); }, {0x64}},
        {"op &&", [] { return new FMyActionDoOp("&&", 0); }, {0x10}},
        {"op ||", [] { return new FMyActionDoOp("||", 0); }, {0x11}},
        {"op !=", [] { return new FMyActionDoOp("!=", 0); }, {0x49, 0x12}},
        {"op <=", [] { return new FMyActionDoOp("<=", 0); }, {0x4D, 0x48, 0x12}},
        {"op >=", [] { return new FMyActionDoOp(">=", 0); }, {0x48, 0x12}},
        {"op >", [] { return new FMyActionDoOp(">", 0); }, {0x4D, 0x48}},
        {"op > negated", [] { return new FMyActionDoOp(">", 1); }, {0x4D, 0x48, 0x12}},
        {"unknown op negated", [] { return new FMyActionDoOp("??", 1); }, {0x12}},
        {"unknown op", [] { return new FMyActionDoOp("??", 0); }, {}},
    };
    for (const ActionCase& c : cases) {
        EXPECT_EQ(bytesOf(c.make()), c.expected) << c.name;
    }
}

// A loop whose condition and body are larger: the jump back is always
// -(C + B + 11) with B measured before the jump is added.
TEST(SwfRecords, ForLoopJumpsBackOverConditionBodyAndBranches)
{
    // Start and step are null here and must add no bytes, which the exact size check below relies
    // on.
    auto* condition = new FMyActionList(new FActionPush(new FString("i")), new FActionGetVariable(), nullptr);
    auto* body = new FMyActionList(new FActionPush(new FString("abc")), new FActionPop(), nullptr);
    const Bytes out = bytesOf(new FMyActionForLoop(nullptr, condition, nullptr, body));
    // The 4 is action code 1 + length 2 + value type 1; the 2 is "i" with its terminator.
    const size_t c = 4 + 2 + 1;  // push "i" + GetVariable
    const size_t b = 4 + 4 + 1;  // push "abc" + Pop
    // Condition 7, negation 1, branch 5, body 9 and jump 5 make 27 bytes. The assertion also
    // guards the indexing below.
    ASSERT_EQ(out.size(), c + 1 + 5 + b + 5);
    // The jump's operand is the last two bytes. Its distance counts from the end of the jump, so
    // -(7 + 9 + 11) = -27 lands on the first byte of the condition.
    const int16_t jump = static_cast<int16_t>(out[out.size() - 2] | out[out.size() - 1] << 8);
    EXPECT_EQ(jump, -static_cast<int>(c + b + 11));
    // After the condition come the negation at c, the branch code at c + 1 and its length at c +
    // 2, which puts the operand at c + 4. It must skip body 9 + jump 5 = 14 bytes.
    const int16_t skip = static_cast<int16_t>(out[c + 4] | out[c + 5] << 8);
    EXPECT_EQ(skip, static_cast<int>(b + 5));
}

TEST(SwfRecords, EveryTagRecordWritesItsBytes)
{
    // 22050 Hz 16-bit mono ADPCM at 10 frames per second.
    EXPECT_EQ(bytesOf(new MyFDTSoundStreamHead2(0x0A, 1, 1, 0, 2, 2205)), (Bytes{68, 11, 0x0A, 0x1A, 0x9D, 0x08}));
    // 195 + 4 * 256 = 1219 = 19 * 64 + 3: the PCM block adds nothing to its three data bytes.
    EXPECT_EQ(bytesOf(new MyFDTSoundStreamBlock_PCM(3, new unsigned char[3]{1, 2, 3})), (Bytes{195, 4, 1, 2, 3}));
    // The MP3 block puts two 16-bit values before the data: 1152 is 0x0480 and -3 is 0xFFFD. The
    // next case shows that they are written even when there is no data.
    EXPECT_EQ(bytesOf(new MyFDTSoundStreamBlock_MP3(2, new unsigned char[2]{9, 8}, 1152, -3)),
              (Bytes{198, 4, 0x80, 0x04, 0xFD, 0xFF, 9, 8}));
    EXPECT_EQ(bytesOf(new MyFDTSoundStreamBlock_MP3(0, nullptr, 0, 0)), (Bytes{196, 4, 0, 0, 0, 0}));
    EXPECT_EQ(bytesOf(new FDTCustomTag("abc", 255)), (Bytes{0xC4, 0x3F, 'a', 'b', 'c', 0}));

    // Read before the stream object exists, because creating it takes the next id and the expected
    // bytes must contain that one.
    const uint16_t id = static_cast<uint16_t>(FObjCollection::CurrentId() + 1);
    EXPECT_EQ(
        bytesOf(new MyFDTVideoStream(100, 320, 240, 2, 1)),
        (Bytes{9, 15, static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 100, 0, 0x40, 0x01, 0xF0, 0x00, 0x05}));

    EXPECT_EQ(bytesOf(new FCTMyDoAction(new FActionPlay())), (Bytes{2, 3, 0x06, 0x00}));
    // The text passed in does not reach the output; only the terminating zero of an empty action
    // list is written.
    EXPECT_EQ(bytesOf(new FCTMyDoAction("ignored")), (Bytes{1, 3, 0x00}));
    // The body is 10 bytes for the name, 8 for the value and 2 for SetVariable and the end mark,
    // 20 in all. 640.0f is 0x44200000.
    const Bytes setWidth = bytesOf(new FMySetVariable<float>(new FString("width"), 640.0f));
    EXPECT_EQ(setWidth, concat({{20, 3},
                                {0x96, 7, 0, 0, 'w', 'i', 'd', 't', 'h', 0},
                                {0x96, 5, 0, 1, 0x00, 0x00, 0x20, 0x44},
                                {0x1D, 0x00}}));

    // The ADPCM block holds the encoded data only: the code size bits first.
    std::vector<uint8_t> pcm(4410, 0);
    const Bytes block = bytesOf(new MyFDTSoundStreamBlock_ADPCM(2, 1, 0, 2205, pcm.data(), 4410, 3));
    ASSERT_GT(block.size(), 6u);
    // A length field of 63 marks the long header form, in which four length bytes follow, so the
    // body starts at index 6.
    EXPECT_EQ(block[0] | block[1] << 8, 19 * 64 + 63);
    EXPECT_EQ(block[6] >> 6, 1);  // 3 bits
    // The first of the 2205 samples is stored within the 22 bits, leaving 2204 codes of 3 bits.
    // That gives 6636 bits, rounded up to 830 bytes.
    const size_t bits = 2 + 22 + 2204 * 3;
    EXPECT_EQ(block.size(), 6 + (bits + 7) / 8);
}
