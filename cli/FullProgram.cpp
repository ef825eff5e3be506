/*
 * Replaces the running process with remotesql-full from the program's own folder, passing the
 * arguments on, and reports a failure if that cannot be done.
 */
#include "FullProgram.h"

#include "ExitStatus.h"
#include "Output.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace remotesql::cli {

int runFullProgram(const QStringList &args)
{
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/remotesql-full");
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> encoded;
    encoded.reserve(size_t(args.size()));
    for (const QString &a : args)
        encoded.push_back(QFile::encodeName(a));
    // These pointers lead into the buffers of encoded, which must stay alive and unchanged until
    // execv().
    std::vector<char *> argv;
    for (QByteArray &a : encoded)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text still buffered in stdio would be lost when execv() replaces the process's memory.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execv(path.constData(), argv.data());
    // Saved first, since writeText() resets errno.
    const int error = errno;
    writeText(stderr, QStringLiteral("remotesql: '%1' needs %2, which could not be started: %3\n")
                              .arg(args.value(1), program, QString::fromLocal8Bit(std::strerror(error))));
    return LocalFailure;
}

} // namespace remotesql::cli
