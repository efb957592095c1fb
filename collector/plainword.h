#ifndef PLAINWORD_H
#define PLAINWORD_H

// Whether a header value is one plain word: ASCII letters, digits, "-", "." and "_" only, the
// characters of a client id and of each part of the stand-in's User-Agent.

#include <QByteArray>

namespace PlainWord {

// Not empty, at most maxLength characters, and only those.
bool is(const QByteArray &text, int maxLength = 1 << 30);

} // namespace PlainWord

#endif // PLAINWORD_H
