// Registering component files: file URLs and references, a file that loads,
// one that exists but is no component file, and one that does not exist.
#include "platform/quicktime/CFURL.h"
#include "platform/quicktime/Components.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Registers the file at path as a program does: string, URL, reference.
OSErr registerFile(const std::string& path)
{
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle, true);
    FSRef ref;
    // When no reference can be made from the path, the result is paramErr and the registry is not
    // called.
    const OSErr status = CFURLGetFSRef(url, &ref) ? RegisterComponentFileRef(&ref, 0) : paramErr;
    CFRelease(url);
    CFRelease(text);
    return status;
}

int countTestComponents()
{
    // Zero fields match anything, so only the type 'tcmp' decides.
    ComponentDescription looking{FourCC("tcmp"), 0, 0, 0, 0};
    int count = 0;
    // A null start begins the search at the first component; passing the last find continues after
    // it.
    for (Component c = FindNextComponent(nullptr, &looking); c != nullptr; c = FindNextComponent(c, &looking))
        ++count;
    return count;
}

TEST(ComponentFile, AReferenceIsTheResolvedPathOfAnExistingObject)
{
    OstrelTest::TempDir dir("component-file");
    OstrelTest::writeFile(dir.file("a"), "x");
    // The "/./" must be gone from the reference. The expected path goes through realpath too,
    // since the temporary folder may itself lie behind a symbolic link.
    const std::string relative = dir.path() + "/./a";
    CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, relative.c_str(), kCFStringEncodingUTF8);
    CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, text, kCFURLPOSIXPathStyle, true);
    ASSERT_NE(url, nullptr);
    FSRef ref;
    ASSERT_TRUE(CFURLGetFSRef(url, &ref));
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(dir.file("a").c_str(), resolved), nullptr);
    EXPECT_EQ(ref.path, resolved);
    CFRelease(url);
    CFRelease(text);

    // Neither an empty nor a null string gives a URL, so there is nothing more to release.
    CFStringRef empty = CFStringCreateWithCString(kCFAllocatorDefault, "", kCFStringEncodingUTF8);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, empty, kCFURLPOSIXPathStyle, false), nullptr);
    EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, nullptr, kCFURLPOSIXPathStyle, false), nullptr);
    CFRelease(empty);
}

TEST(ComponentFile, FilesThatAreNotComponentFilesAreRefused)
{
    OstrelTest::TempDir dir("component-file");
    OstrelTest::writeFile(dir.file("text.so"), "not a library\n");
    EXPECT_EQ(registerFile(dir.path() + "/missing.so"), paramErr);
    // The file exists, so a reference can be made, but it does not load as a library; the folder
    // below gets the same error.
    EXPECT_EQ(registerFile(dir.file("text.so")), resFNotFound);
    EXPECT_EQ(registerFile(dir.path()), resFNotFound);
    EXPECT_EQ(RegisterComponentFileRef(nullptr, 0), paramErr);
    // Filled in by hand, because CFURLGetFSRef would give a resolved path.
    FSRef relative{"text.so"};
    EXPECT_EQ(RegisterComponentFileRef(&relative, 0), paramErr);
    // Needs a process where no 'tcmp' component was registered earlier; the test below registers
    // one.
    EXPECT_EQ(countTestComponents(), 0);
}

TEST(ComponentFile, AComponentFileRegistersItsComponentsOnce)
{
    ASSERT_EQ(registerFile(TEST_COMPONENT_FILE), noErr);
    // The second registration succeeds as well but adds nothing, so the count stays at 1.
    ASSERT_EQ(registerFile(TEST_COMPONENT_FILE), noErr);
    EXPECT_EQ(countTestComponents(), 1);
    ComponentInstance instance = OpenDefaultComponent(FourCC("tcmp"), FourCC("file"));
    ASSERT_NE(instance, nullptr);
    // This number is the component's own answer, so the call has reached code in the loaded file.
    EXPECT_EQ(GetComponentVersion(instance), 0x00010002);
    EXPECT_EQ(CloseComponent(instance), noErr);
}

}  // namespace
