// The messages between a serving process and its worker processes, over a stream socket: each
// a frame, a u32 little-endian length then that many bytes. A worker first sends an empty frame
// once it is ready. The serving process sends a statement frame: u8 mode (0: one answer; 1: a
// result set too large for one packet may come in pages), then the statement's bytes. The
// worker answers with
//   u8 kind (2 message text, 3 data packet, 5 page, 7 batch answer, 8 a database error with its
//   place: the payload is then the place (u32 LE) and the whole text, laid out as on the wire
//   but never cut there; bit 7 set: the worker ends after this answer), u32 LE payload length,
//   payload, outcome (UTF-8, the rest: what the log line says of it).
// Mode 2 is a batch: the bytes are a batch's payload (Batch.h), answered with a batch answer
// or a message text.
// A page (5, only in mode 1) is one packet of a result set with more to come: the worker then
// waits for a one-byte frame, 1 for the next page, 2 to stop (it then ends the statement and
// answers with a message text). The answer that ends a paged result is its last page, as a
// data packet (3), or a message text when the result could not be read to its end.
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
// A statement is at most one transfer; an answer at most one transfer (a text with the place of
// its error beside it) and its log line.
inline constexpr qsizetype MaxRequestBytes = 204800 + 1;
inline constexpr quint8 OneAnswer = 0;
inline constexpr quint8 MayPage = 1;
inline constexpr quint8 Batch = 2;
inline constexpr quint8 NextPage = 1;
inline constexpr quint8 StopPages = 2;
inline constexpr qsizetype MaxOutcomeBytes = 1024;
inline constexpr qsizetype MaxAnswerBytes = 204800 + 4 + 5 + MaxOutcomeBytes;
} // namespace worker

struct WorkerAnswer {
    quint8 kind = 0;
    QByteArray payload;
    QString outcome;
    // A message text that is the database's refusal of the statement: where in the statement
    // (its bytes before the place) the database found the error, when it said.
    std::optional<quint32> errorOffset = std::nullopt;
    // The worker cannot serve another statement (its connection is lost) and ends: the serving
    // process starts a new one for the next. Sent as the kind's high bit.
    bool retire = false;
};

// The frame around a body.
QByteArray encodeFrame(QByteArrayView body);
// The body length a frame header announces; nullopt when it is more than `limit`.
std::optional<qsizetype> frameBodyLength(QByteArrayView header, qsizetype limit);

struct WorkerStatement {
    bool mayPage = false;
    QByteArray statement;
    bool batch = false; // `statement` is a batch's payload
};
QByteArray encodeWorkerStatement(const WorkerStatement &statement);
// Refuses an empty body or an unknown mode.
Result<WorkerStatement> decodeWorkerStatement(QByteArrayView body);

QByteArray encodeWorkerAnswer(const WorkerAnswer &answer);
// Refuses a body that is short, has an unknown kind, a payload longer than the rest, or an
// outcome longer than MaxOutcomeBytes.
Result<WorkerAnswer> decodeWorkerAnswer(QByteArrayView body);

} // namespace remotesql
