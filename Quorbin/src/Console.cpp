/*
 * Writes text to one shared stream, standard output unless setStream names another, holding one
 * mutex from the choice of the stream through the flush.
 */
#include "Quorbin/src/Console.h"

#include <iostream>

#include "foundation/PthreadMutex.h"

namespace Quorbin {

namespace {

PthreadMutex& consoleMutex()
{
    static PthreadMutex mutex;  // guards the stream and every write to it
    return mutex;
}

// Not owned: a stream set here must stay alive until setStream is given another one or null.
std::ostream* g_stream = nullptr;

std::ostream& stream()
{
    return g_stream != nullptr ? *g_stream : std::cout;
}

}  // namespace

void Console::line(const std::string& text)
{
    PthreadMutex::Lock lock(consoleMutex());
    stream() << text << '\n' << std::flush;
}

void Console::write(const std::string& text)
{
    PthreadMutex::Lock lock(consoleMutex());
    stream() << text << std::flush;
}

void Console::setStream(std::ostream* s)
{
    PthreadMutex::Lock lock(consoleMutex());
    g_stream = s;
}

}  // namespace Quorbin
