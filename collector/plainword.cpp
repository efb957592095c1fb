/*
 * Compares with explicit ASCII ranges rather than locale functions, so each byte of a non-ASCII
 * UTF-8 character makes the word fail.
 */
#include "plainword.h"

namespace PlainWord {

bool is(const QByteArray &text, int maxLength)
{
    if (text.isEmpty() || text.size() > maxLength)
        return false;
    for (const char c : text) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '-' || c == '.' || c == '_';
        if (!kept)
            return false;
    }
    return true;
}

} // namespace PlainWord
