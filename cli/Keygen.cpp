// remotesql keygen > FILE: a new key for a keyed network, 32 random bytes as base64. When the
// output is a file, it is made the owner's alone first, so the key is never readable by others
// and the channel accepts the file as it is.
#include "Commands.h"
#include "Output.h"

#include "KeyedEnvelope.h"

#include <sodium.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql::cli {

int keygen(const QStringList &args)
{
    if (args.size() == 3 && (args.at(2) == QLatin1String("--help") || args.at(2) == QLatin1String("-h")))
        return writeText(stdout, QStringLiteral("usage: remotesql keygen > FILE\n"
                                                "A new key for a keyed network: 32 random bytes as base64. A file it is\n"
                                                "written to is made readable by its owner alone. Give the same file to\n"
                                                "serve and exec on every machine (--key-file FILE).\n"))
                ? 0 : 141;
    if (args.size() != 2) {
        writeText(stderr, QStringLiteral("usage: remotesql keygen > FILE\n"));
        return 2;
    }
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0
        && ::fchmod(STDOUT_FILENO, S_IRUSR | S_IWUSR) != 0) {
        writeText(stderr, QStringLiteral("remotesql keygen: %1\n")
                                  .arg(osErrorText("making the key file the owner's alone", errno)));
        return 1;
    }
    QByteArray key = newKeyText();
    const bool written = std::fwrite(key.constData(), 1, size_t(key.size()), stdout) == size_t(key.size())
            && std::fflush(stdout) == 0;
    sodium_memzero(key.data(), size_t(key.size()));
    if (!written) {
        writeText(stderr, QStringLiteral("remotesql keygen: the key could not be written\n"));
        return 1;
    }
    return 0;
}

} // namespace remotesql::cli
