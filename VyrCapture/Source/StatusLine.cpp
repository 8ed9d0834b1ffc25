#include "VyrCapture/Source/StatusLine.h"

#include <iostream>

#include "foundation/PthreadMutex.h"

namespace VyrCapture {

void printStatusLine(const std::string& word)
{
    static PthreadMutex mutex;  // guards standard output: one status line at a time
    PthreadMutex::Lock lock(mutex);
    std::cout << '%' << word << std::endl;
}

}  // namespace VyrCapture
