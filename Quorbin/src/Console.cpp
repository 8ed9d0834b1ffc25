#include "Quorbin/src/Console.h"

#include <iostream>
#include <mutex>

namespace Quorbin {

namespace {

std::mutex& consoleMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::ostream* g_stream = nullptr;

std::ostream& stream()
{
    return g_stream != nullptr ? *g_stream : std::cout;
}

}  // namespace

void Console::line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(consoleMutex());
    stream() << text << '\n' << std::flush;
}

void Console::write(const std::string& text)
{
    std::lock_guard<std::mutex> lock(consoleMutex());
    stream() << text << std::flush;
}

void Console::setStream(std::ostream* s)
{
    std::lock_guard<std::mutex> lock(consoleMutex());
    g_stream = s;
}

}  // namespace Quorbin
