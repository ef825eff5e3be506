// How the command-line program writes: UTF-8 text, flushed at once, so that lines reach a
// pipe as they happen and the channel's Chinese texts survive any locale.
#pragma once

#include <QString>

#include <cerrno>
#include <cstdio>

namespace remotesql::cli {

// 0 when the text was written whole, else the errno of the failure: EPIPE when the reader went
// away, ENOSPC, EIO, ... when the file or device could not take it.
inline int writeBytes(FILE *to, const QByteArray &bytes)
{
    errno = 0;
    const size_t n = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    if (n != size_t(bytes.size()) || std::fflush(to) != 0) {
        const int error = errno ? errno : EIO;
        std::clearerr(to);
        return error;
    }
    return 0;
}

inline int writeTextError(FILE *to, const QString &text)
{
    return writeBytes(to, text.toUtf8());
}

// False when the text could not be written whole (a reader that went away: EPIPE).
inline bool writeText(FILE *to, const QString &text)
{
    return writeTextError(to, text) == 0;
}

} // namespace remotesql::cli
