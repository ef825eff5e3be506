// Enters the worker's sandbox, then tries what a statement that took over its worker would:
// prints one line per attempt, "name ok" or "name refused: <error>". Started by tst_sandbox.
//
//   sandbox_probe [--network] [--allow-dir DIR] READABLE_FILE FORBIDDEN_FILE
#include "Sandbox.h"

#include <QCoreApplication>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace remotesql;

namespace {
// The error is read only on a failure, so a stale errno passed along with a success is ignored.
void report(const char *what, bool ok, int error)
{
    if (ok)
        std::printf("%s ok\n", what);
    else
        std::printf("%s refused: %s\n", what, std::strerror(error));
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    SandboxLimits limits;
    limits.cpuSecondsCeiling = 60;
    // addressSpaceNow() is read after the application object is made, and 64 MiB (67,108,864
    // bytes) is added to it.
    limits.addressSpaceBytes = addressSpaceNow() + 64LL * 1024 * 1024;
    if (args.value(0) == QLatin1String("--network")) {
        limits.network = true;
        args.removeFirst();
    }
    // Options are taken in this order only: --network first, then --allow-dir as often as wanted.
    // A trailing --allow-dir without a folder leaves too few arguments and ends with status 2.
    while (args.value(0) == QLatin1String("--allow-dir")) {
        limits.writableDirs << args.value(1);
        args = args.mid(2);
    }
    if (args.size() != 2)
        return 2;
    if (Status s = enterSandbox(limits); !s) {
        std::printf("sandbox failed: %s\n", qPrintable(s.errorString()));
        return 1;
    }
    std::printf("landlock %s\n", landlockActive() ? "on" : "off");

    const QByteArray readable = args.at(0).toLocal8Bit(), forbidden = args.at(1).toLocal8Bit();
    int fd = ::open(readable.constData(), O_RDONLY | O_CLOEXEC);
    report("open allowed file", fd >= 0, errno);
    if (fd >= 0)
        ::close(fd);
    fd = ::open(forbidden.constData(), O_RDONLY | O_CLOEXEC);
    report("open other file", fd >= 0, errno);
    if (fd >= 0)
        ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report("socket", fd >= 0, errno);
    if (fd >= 0)
        ::close(fd);
    const pid_t child = ::fork();
    // _exit() skips the stdio flush, so report lines still buffered in the copied memory are not
    // printed twice.
    if (child == 0)
        ::_exit(0);
    report("fork", child > 0, errno);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    char *const shell[] = {const_cast<char *>("/bin/true"), nullptr};
    ::execve("/bin/true", shell, nullptr);
    // execve() returns only when it failed, hence the fixed false; a success would replace this
    // process and end the list here.
    report("execve", false, errno);
    // Signal 0 delivers nothing; it only checks whether the parent may be signalled.
    report("kill", ::kill(getppid(), 0) == 0, errno);
    std::fflush(stdout);
    return 0;
}
