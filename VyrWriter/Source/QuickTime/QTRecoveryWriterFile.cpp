#include "VyrWriter/Source/QuickTime/QTRecoveryWriterFile.h"

#include "foundation/VyrException.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

FILE* openStream(const char* path, int flags, const char* mode)
{
    int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (!f) {
        ::close(fd);
        return nullptr;
    }
    // Unbuffered: every block reaches the file as it is written, so a failed
    // write is seen at once and can be cut back.
    std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

QTRecoveryWriterFile::QTRecoveryWriterFile(const char* path, unsigned int width, unsigned int height)
{
    // The message names the file and the reason: the user has to mend it.
    auto failure = [path](int error) {
        return VyrException(std::string("Error creating recovery file ") + (path ? path : "(none)") + ": " +
                            std::strerror(error));
    };
    if (!path || std::strlen(path) >= sizeof(m_path))
        throw failure(path ? ENAMETOOLONG : EINVAL);
    std::strcpy(m_path, path);
    m_file = openStream(m_path, O_WRONLY | O_CREAT | O_TRUNC, "w");
    if (!m_file)
        throw failure(errno);
    uint32_t header[2] = {width, height};
    // The stream is unbuffered: a failed write shows in the counts and the
    // error flag, not in the flush.
    errno = 0;
    const bool written = std::fwrite("RCVR", 1, 4, m_file) == 4 && std::fwrite(header, 4, 2, m_file) == 2;
    if (!written || std::fflush(m_file) != 0 || std::ferror(m_file)) {
        const int error = errno != 0 ? errno : EIO;
        std::fclose(m_file);
        // Made just now and without its whole header: no recovery file.
        ::unlink(m_path);
        throw failure(error);
    }
}

QTRecoveryWriterFile::~QTRecoveryWriterFile()
{
    PthreadMutex::Lock lock(m_lock);
    if (m_file)
        std::fclose(m_file);
    if (m_savedFile)
        std::fclose(m_savedFile);
    m_file = nullptr;
    m_savedFile = nullptr;
}

FILE* QTRecoveryWriterFile::file()
{
    return m_file;
}

void QTRecoveryWriterFile::flush()
{
    if (m_file)
        std::fflush(m_file);
}

void QTRecoveryWriterFile::sync()
{
    if (m_file && std::fflush(m_file) == 0)
        ::fdatasync(::fileno(m_file));
}

void QTRecoveryWriterFile::openFile()
{
    if (m_savedFile)
        throw VyrException("Error opening recovery file");
    // Everything the shared stream holds goes to the file first, so the new
    // stream appends after it.
    if (m_file)
        std::fflush(m_file);
    FILE* f = openStream(m_path, O_RDWR | O_APPEND, "a+");
    if (!f)
        throw VyrException("Error opening recovery file");
    m_savedFile = m_file;
    m_file = f;
    m_atEnd = false;
}

void QTRecoveryWriterFile::closeFile()
{
    if (m_file)
        std::fclose(m_file);
    m_file = m_savedFile;
    m_savedFile = nullptr;
    // The shared stream goes on at the file's end, after what the other
    // stream appended.
    m_atEnd = m_file && std::fseek(m_file, 0, SEEK_END) == 0;
}

void QTRecoveryWriterFile::beginBlock()
{
    errno = 0;
    m_blockStart = -1;
    if (!m_file)
        return;
    std::fflush(m_file);
    // Only this writer's streams write the file, each at its end, so the
    // stream stays at the end once it was put there: asking the file for its
    // end again (a stat and a seek) for every block is saved.
    if (!m_atEnd)
        m_atEnd = std::fseek(m_file, 0, SEEK_END) == 0;
    m_blockStart = std::ftell(m_file);
}

bool QTRecoveryWriterFile::endBlock()
{
    if (!m_file) {
        m_writeError = EBADF;
        return false;
    }
    bool ok = std::fflush(m_file) == 0 && !std::ferror(m_file);
    if (!ok) {
        // The stream is unbuffered: the failed write of the block left its
        // reason.
        m_writeError = errno != 0 ? errno : EIO;
        std::clearerr(m_file);
        if (m_blockStart >= 0) {
            // Drop the part of the block that reached the file.
            (void)::ftruncate(::fileno(m_file), m_blockStart);
            std::fseek(m_file, m_blockStart, SEEK_SET);
        }
        // Where the stream stands after a failed write is not known.
        m_atEnd = false;
    }
    m_blockStart = -1;
    return ok;
}

std::string QTRecoveryWriterFile::writeFailure() const
{
    std::string text = std::string("Error writing recovery file ") + m_path + ": ";
    if (m_writeError == ENOSPC || m_writeError == EDQUOT) {
        const char* slash = std::strrchr(m_path, '/');
        const std::string folder = slash ? std::string(m_path, size_t(slash - m_path) + 1) : std::string("./");
        return text + "the disk that holds " + folder + " is full";
    }
    return text + std::strerror(m_writeError != 0 ? m_writeError : EIO);
}

bool QTRecoveryWriterFile::appendWhole(const void* bytes, size_t size)
{
    beginBlock();
    if (!m_file)
        return false;
    std::fwrite(bytes, 1, size, m_file);
    return endBlock();
}
