// How the command-line program writes: UTF-8 text, flushed at once, so that lines reach a
// pipe as they happen and the channel's Chinese texts survive any locale.
#pragma once

#include <QString>

#include <cstdio>

namespace remotesql::cli {

// False when the text could not be written whole (a reader that went away: EPIPE).
inline bool writeText(FILE *to, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    const size_t n = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    return std::fflush(to) == 0 && n == size_t(bytes.size());
}

} // namespace remotesql::cli
