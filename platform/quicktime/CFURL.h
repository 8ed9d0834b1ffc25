// File URLs and file-system references, as far as registering a component
// file needs them. URLs are Core Foundation objects of CFStringData.h:
// released with CFRelease.
#pragma once

#include "platform/quicktime/CFStringData.h"

#include <string>

struct __CFURL;
typedef const struct __CFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum : CFURLPathStyle { kCFURLPOSIXPathStyle = 0 };

// A reference to a file-system object that exists: its absolute path with
// every symbolic link resolved.
struct FSRef {
    std::string path;
};

// A file URL for a POSIX path. Null for a null or empty path or another path
// style. `isDirectory` is accepted for its place in the call: whether the URL
// names a folder is decided when it is resolved.
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory);
// Resolves the URL to the object it names; false when nothing exists there
// (or it cannot be reached).
Boolean CFURLGetFSRef(CFURLRef url, FSRef* fsRef);

// Well-known folders: only the user's temporary folder (the user domain's
// 'temp') is known here. fnfErr for any other; dirNFErr when the folder is
// missing and createFolder is false (it is made, for this user only, when
// true).
enum : short { kUserDomain = -32763 };
enum : OSType { kTemporaryFolderType = FourCC("temp") };
OSErr FSFindFolder(short vRefNum, OSType folderType, Boolean createFolder, FSRef* foundRef);
