/*
 * Builds the full text once in the constructor, so what() can return a pointer without allocating.
 */
#include "foundation/VyrException.h"

SetupException::SetupException(const std::string& message, int code)
    : VyrException(message), m_code(code), m_text(message + ", errCode = " + std::to_string(code))
{
}
