// A result handed from one process of a machine to another as sealed anonymous memory (one
// larger than MessageBus::MaxInlineBytes, or for a process that takes none inline).
//
// The serving process copies a result into a memfd, seals it against any change, and passes the
// descriptor along with the notification (SCM_RIGHTS over the bus); the requester reads it and
// closes it. Nothing has a name anyone could open, guess or pre-create; nothing outlives the
// last descriptor, so a result for a process that is gone, or one whose process is killed, is
// freed by the kernel; two results never share memory.
#pragma once

#include "FileDescriptor.h"
#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace remotesql {

// A sealed memfd holding `bytes`; `name` shows in /proc only.
Result<FileDescriptor> createSealedMemory(const QString &name, QByteArrayView bytes);
// The content of a sealed memfd; fails when it is not sealed against writing and resizing, or
// holds more than maxBytes.
Result<QByteArray> readSealedMemory(int fd, qsizetype maxBytes);

} // namespace remotesql
