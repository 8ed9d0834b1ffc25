#include "Talvish/TalvishProgressHandler.h"

#include "platform/foundation/StandardOutput.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/permissions.hpp>

#include <limits.h>
#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <stdexcept>

namespace bip = boost::interprocess;

namespace {

void removeRecord(const std::string& name)
{
    try {
        bip::shared_memory_object::remove(name.c_str());
    } catch (...) {
        // A record that cannot be removed is left as it is.
    }
}

// Read and write for everyone, as the process's file-creation mask allows.
bip::permissions recordPermissions()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return bip::permissions(0666 & ~mask);
}

// The record's file: the shared-memory library opens "/" + name with
// shm_open, which Linux keeps in /dev/shm.
std::string recordPath(const std::string& name)
{
    return "/dev/shm/" + name;
}

// Why the record cannot be created, naming it.
std::string creationFailure(const std::string& name, const std::string& cause)
{
    return "cannot create the progress record \"" + name + "\" (" + recordPath(name) + "): " + cause;
}

}  // namespace

bool TalvishProgressHandler::isPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

TalvishProgressHandler::TalvishProgressHandler(const std::string& name) : m_name(name)
{
    if (!isPlainName(name))
        throw std::invalid_argument("the progress identifier \"" + name +
                                    "\" cannot name a shared-memory record (it must be a plain name without \"/\")");
    // A file name has at most NAME_MAX bytes; the library would only say
    // "Invalid argument" for a longer one.
    if (name.size() > NAME_MAX)
        throw std::invalid_argument(creationFailure(name, "the name is too long: " + std::to_string(name.size()) +
                                                              " bytes, where at most " + std::to_string(NAME_MAX) +
                                                              " are allowed"));
    removeRecord(m_name);
    try {
        m_memory = std::make_unique<bip::shared_memory_object>(bip::create_only, m_name.c_str(), bip::read_write,
                                                               recordPermissions());
        m_memory->truncate(m_recordSize);
    } catch (const bip::interprocess_exception& e) {
        if (m_memory) {  // made, but not sized: no half record is left
            m_memory.reset();
            removeRecord(m_name);
        }
        throw std::runtime_error(creationFailure(m_name, e.what()));
    }
}

TalvishProgressHandler::~TalvishProgressHandler()
{
    removeRecord(m_name);
    m_memory.reset();
}

void TalvishProgressHandler::exporterProgressUpdate(bool flag, double value, const std::string&)
{
    try {
        bip::mapped_region region(*m_memory, bip::read_write, 0, static_cast<std::size_t>(m_recordSize));
        auto* bytes = static_cast<unsigned char*>(region.get_address());
        bytes[0] = flag ? 1 : 0;
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        for (int i = 0; i < 8; ++i)
            bytes[4 + i] = static_cast<unsigned char>(bits >> (8 * i));
        region.flush(0, static_cast<std::size_t>(m_recordSize), false);
    } catch (const bip::interprocess_exception& e) {
        PlatformFoundation::writeStandardOutputLine(std::string("Talvish: Exception writing to shared memory: ") +
                                                    e.what());
    }
}
