#include "Result.h"

#include <cstring>

namespace remotesql {

QString osErrorText(const char *what, int errnum)
{
    char buf[256];
    // GNU strerror_r returns the text, possibly not in buf.
    const char *text = strerror_r(errnum, buf, sizeof buf);
    return QStringLiteral("%1: %2").arg(QString::fromUtf8(what), QString::fromLocal8Bit(text));
}

} // namespace remotesql
