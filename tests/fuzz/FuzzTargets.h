// Fuzz entry points, shared by the libFuzzer builds and by the corpus replay that runs in the
// ordinary test suite.
#pragma once

#include <cstddef>
#include <cstdint>

// Splits the input into datagrams (each prefixed by a one-byte length unit and a source
// selector) and feeds them to a transfer table.
int fuzzDatagrams(const uint8_t *data, size_t size);
// Decodes the input as a data packet and, when that works, encodes and decodes it again; also
// as a batch and a batch's answer (whose answers hold data packets), each encoded again to the
// same bytes.
int fuzzDataPacket(const uint8_t *data, size_t size);
// Reads the input as an aliases file and as statement text (markers on and off): every
// statement the text holds is counted, nothing crashes, marker handling off changes nothing;
// cut as a script, it gives those statements one by one.
int fuzzText(const uint8_t *data, size_t size);
// Reads the input as the frames a worker process sends its serving process (a worker may be
// taken over by its statement): each is decoded as an answer and, when that works, encoded and
// decoded again to the same answer.
int fuzzWorkerFrames(const uint8_t *data, size_t size);
// Opens the input as a sealed datagram (it must never open: nobody without the key can make
// one), seals it and opens it again, flips a bit the input chooses and checks the copy is
// refused, and reads the input as a key file's text.
int fuzzKeyed(const uint8_t *data, size_t size);
