/*
 * Checks the rectangle, string and file types the SWF code builds on, pinning down results that
 * callers may not expect. Each test makes its own objects and shares nothing with the others. The
 * rectangle cases run through both the free functions and the class, while the string and file
 * tests are sequences in which later checks depend on earlier calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "swf/WinTypes.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TempDir.h"

TEST(SwfWinTypes, RectanglesAreEmptyWhenTheirAreaIsNotPositive)
{
    struct Case {
        _RECT rect;
        bool empty;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, false}, {{10, 10, 0, 0}, false},  // two negatives make a positive
        {{0, 0, 0, 10}, true},   {{5, 0, 2, 10}, true},   {{0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRectEmpty(&c.rect), c.empty) << c.rect.left << "," << c.rect.right;
        EXPECT_EQ(CRect(c.rect).IsRectEmpty(), c.empty);
    }
    CRect r(1, 2, 3, 4);
    CRect copy;
    CRect::CopyRect(&copy, &r);
    EXPECT_EQ(copy.right, 3);
    EXPECT_TRUE(copy.SetEmpty().IsRectEmpty());
    _RECT raw{1, 2, 3, 4};
    EXPECT_EQ(CopyRect(&raw, &copy), 1);
    EXPECT_EQ(SetRectEmpty(&raw)->bottom, 0);
}

TEST(SwfWinTypes, StringsConvertToAsciiAndWarnAboutBuffersNotReleased)
{
    CStringA text("caf\xC3\xA9");  // UTF-8 e acute
    EXPECT_EQ(text.GetLength(), 4);
    // The five UTF-8 bytes count as four characters, and the accented one becomes a single '?'.
    // The stored text is not narrowed, as Utf8() shows afterwards.
    EXPECT_STREQ(text.GetBuffer(), "caf?");
    text.ReleaseBuffer();
    EXPECT_EQ(text.Utf8(), "caf\xC3\xA9");

    CString a("abc");
    a += CString("def");
    EXPECT_EQ(a.Utf8(), "abcdef");
    EXPECT_EQ(a.CompareNoCase(CString("abcdef")), 0);
    EXPECT_EQ(a.CompareNoCase(CString("ABCDEF")), 1);  // case counts
    EXPECT_EQ(CString("a").CompareNoCase(CString("b")), -1);
    a.Format("%d-%s", 7, "x");
    EXPECT_EQ(a.Utf8(), "7-x");
    // Asking for 2 characters cuts "7-x" short: index 2, where the x was, now reads as the
    // terminator.
    char16_t* wide = a.GetBuffer(2);
    EXPECT_EQ(wide[0], u'7');
    EXPECT_EQ(wide[2], 0);
    a.ReleaseBuffer();
    a.Empty();
    EXPECT_TRUE(a.IsEmpty());

    OstrelTest::SystemLogCapture log;
    {
        // The inner scope runs the destructor, and so the warning, before the log is read.
        CStringA held("x");
        held.GetBuffer();
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"*** Warning: CStringA buffer not released! Releasing in destructor"});
}

TEST(SwfWinTypes, FilesOpenInExistingFoldersAndCreateMissingFiles)
{
    OstrelTest::TempDir dir("swf-file");
    CFile missingFolder;
    EXPECT_FALSE(missingFolder.Open(CString((dir.file("none") + "/f").c_str()), 0x20));

    CFile reader;
    ASSERT_TRUE(reader.Open(CString(dir.file("new").c_str()), 0x20));
    struct stat info;
    EXPECT_EQ(::stat(dir.file("new").c_str(), &info), 0);
    EXPECT_EQ(reader.GetLength(), 0u);
    char byte;
    EXPECT_EQ(reader.Read(&byte, 1), 0u);
    reader.Close();

    CFile file;
    ASSERT_TRUE(file.Open(CString(dir.file("rw").c_str()), 0x1022));
    // Write returns 0 on success, not a byte count.
    EXPECT_EQ(file.Write("hello", 5), 0);
    EXPECT_EQ(file.Seek(0, 2), 5u);
    EXPECT_EQ(file.Seek(1, 0), 1u);
    char buffer[8] = {};
    // From position 1 only "ello" is left, so 4 of the 8 bytes come back.
    EXPECT_EQ(file.Read(buffer, 8), 4u);
    EXPECT_STREQ(buffer, "ello");
    EXPECT_EQ(file.GetPosition(), 5u);
    file.Close();
    // Emptied when opened with the create flag.
    ASSERT_TRUE(file.Open(CString(dir.file("rw").c_str()), 0x1022));
    EXPECT_EQ(file.GetLength(), 0u);
}
