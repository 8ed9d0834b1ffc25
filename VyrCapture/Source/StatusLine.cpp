#include "VyrCapture/Source/StatusLine.h"

#include <iostream>
#include <mutex>

namespace VyrCapture {

void printStatusLine(const std::string& word)
{
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << '%' << word << std::endl;
}

}  // namespace VyrCapture
