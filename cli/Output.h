// How the command-line program writes: UTF-8 text, flushed at once, so that lines reach a
// pipe as they happen and the channel's Chinese texts survive any locale.
#pragma once

#include <QString>

#include <cstdio>

namespace remotesql::cli {

inline void writeText(FILE *to, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), to);
    std::fflush(to);
}

} // namespace remotesql::cli
