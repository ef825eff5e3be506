// The body of a data packet: its columns and then its rows as CBOR, before the packet's own
// header and compression are put around it (docs/datapacket.md). Pure functions over bytes; the
// reader fails with a message rather than read past what it may, whatever the bytes.
#pragma once

#include "DataPacket.h"
#include "Result.h"

#include <QByteArray>
#include <QByteArrayView>

namespace remotesql {

QByteArray encodeBody(const DataTable &table);
// Whether a decimal column's text is a number: an optional sign, digits, at most one point.
bool isDecimalText(const QString &s);
Result<DataTable> decodeBody(QByteArrayView body);

} // namespace remotesql
