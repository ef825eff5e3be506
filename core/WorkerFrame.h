// The messages between a serving process and its worker processes, over a stream socket: each
// a frame, a u32 little-endian length then that many bytes. The serving process sends the
// statement's bytes; the worker answers with
//   u8 kind (2 message text, 3 data packet), u32 LE payload length, payload, outcome (UTF-8,
//   the rest: what the log line says of it).
// Pure functions over bytes: a worker may have been taken over by its statement, so whatever it
// sends is checked like anything from the network.
#pragma once

#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace remotesql {

namespace worker {
inline constexpr qsizetype FrameHeaderLength = 4;
// A statement is at most one transfer; an answer at most one transfer and its log line.
inline constexpr qsizetype MaxRequestBytes = 204800;
inline constexpr qsizetype MaxOutcomeBytes = 1024;
inline constexpr qsizetype MaxAnswerBytes = 204800 + 5 + MaxOutcomeBytes;
} // namespace worker

struct WorkerAnswer {
    quint8 kind = 0;
    QByteArray payload;
    QString outcome;
};

// The frame around a body.
QByteArray encodeFrame(QByteArrayView body);
// The body length a frame header announces; nullopt when it is more than `limit`.
std::optional<qsizetype> frameBodyLength(QByteArrayView header, qsizetype limit);

QByteArray encodeWorkerAnswer(const WorkerAnswer &answer);
// Refuses a body that is short, has an unknown kind, a payload longer than the rest, or an
// outcome longer than MaxOutcomeBytes.
Result<WorkerAnswer> decodeWorkerAnswer(QByteArrayView body);

} // namespace remotesql
