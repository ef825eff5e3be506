#include "KeyFile.h"

#include "FileDescriptor.h"

#include <QFile>

#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remotesql {

Result<SecretKey> loadKeyFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // The checks are made on the file that was opened, not on its name. Opened without waiting:
    // a FIFO (or a device) given as key file would otherwise hold open() until a writer comes;
    // as it is, fstat() refuses it at once.
    FileDescriptor fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid())
        return Result<SecretKey>::failure(osErrorText(qPrintable(QStringLiteral("key file %1").arg(path)), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Result<SecretKey>::failure(osErrorText(qPrintable(QStringLiteral("key file %1").arg(path)), errno));
    if (!S_ISREG(st.st_mode))
        return Result<SecretKey>::failure(QStringLiteral("key file %1: not a regular file").arg(path));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return Result<SecretKey>::failure(
                QStringLiteral("key file %1 is open to group or others (mode %2): refused; "
                               "'chmod 600 %1' makes it the owner's alone")
                        .arg(path)
                        .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
    if (st.st_size > MaxKeyFileBytes)
        return Result<SecretKey>::failure(QStringLiteral("key file %1: longer than %2 bytes").arg(path).arg(MaxKeyFileBytes));
    char buffer[MaxKeyFileBytes + 1];
    qsizetype length = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer + length, size_t(sizeof buffer - size_t(length)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Result<SecretKey>::failure(osErrorText(qPrintable(QStringLiteral("key file %1").arg(path)), errno));
        if (n == 0 || length + n >= qsizetype(sizeof buffer)) {
            length += n;
            break;
        }
        length += n;
    }
    Result<SecretKey> key = parseKeyText(QByteArrayView(buffer, std::min<qsizetype>(length, MaxKeyFileBytes + 1)));
    sodium_memzero(buffer, sizeof buffer);
    if (!key)
        return Result<SecretKey>::failure(QStringLiteral("key file %1: %2").arg(path, key.errorString()));
    return key;
}

} // namespace remotesql
