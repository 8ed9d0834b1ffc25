// Relocatable memory blocks ("handles"): a pointer to a master pointer that
// points at the block. Sample descriptions and other variable-size records of
// the QuickTime layer travel as handles.
#pragma once

#include "platform/quicktime/MacTypes.h"

// A new block of size bytes (contents undefined), or null with MemError() set.
Handle NewHandle(long size);
// A new block of size bytes, all zero.
Handle NewHandleClear(long size);
// Frees the block and its master pointer; null is ignored.
void DisposeHandle(Handle h);
// The block's size in bytes; 0 (and MemError nilHandleErr) for null.
long GetHandleSize(Handle h);
// Resizes the block, keeping its leading bytes; new bytes are zero.
void SetHandleSize(Handle h, long newSize);
// A new handle holding a copy of size bytes at p.
OSErr PtrToHand(const void* p, Handle* result, long size);
// The result of the last memory call on this thread.
OSErr MemError();
