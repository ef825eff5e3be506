/*
 * Builds a small order-entry database in SQLite from a fixed pseudo-random sequence, and can write
 * the same data out as a PostgreSQL script. ensureSampleDatabase fills a temporary file inside one
 * transaction and then links it to its final name, so a half-filled file is not seen there.
 * samplePostgresScript first makes sure that file exists, then reads it back table by table and
 * emits SQL text. Both work from the one Schema array, whose order puts referenced tables first.
 * The rows depend on the exact order of draws from the sequence, so adding, removing or moving a
 * draw changes the data after it.
 */
#include "SampleDatabase.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <cerrno>
#include <unistd.h>

namespace remotesql {

namespace {

// A fixed linear congruential generator: the same rows on every machine and every run.
class Sequence
{
public:
    quint32 next()
    {
        // Arithmetic on an unsigned 64-bit value wraps by definition, which is what makes the
        // sequence the same everywhere. The shift keeps the upper 31 bits, as the low bits of such
        // a generator repeat with short periods.
        m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
        return quint32(m_state >> 33);
    }
    // Both ends are included: between(1, 4) takes next() % 4, which is 0 to 3, and adds 1. high
    // must not be below low, or the divisor can become zero.
    int between(int low, int high) { return low + int(next() % quint32(high - low + 1)); }
    template <size_t N>
    const char *pick(const char *const (&items)[N]) { return items[next() % N]; }

private:
    // The starting state is part of the sample: another value gives other rows.
    quint64 m_state = 0x2267;
};

const char *const Companies[] = {"Kauai Dive Shoppe", "Unisco", "Sight Diver", "Cayman Divers",
    "Tom Sawyer Diving", "Blue Jack Aqua", "VIP Divers Club", "Ocean Paradise", "Fantastique",
    "Marmot Divers", "Island Finders", "Tora Tora Tora", "Vashon Ventures", "Divers-for-Hire",
    "Davy Jones' Locker", "Safari Under the Sea", "Larry's Diving School", "Norwest Outfitters",
    "Waterspout Dive", "Neptune's Trident"};
const char *const Cities[] = {"Kapaa Kauai", "Freeport", "Kato Paphos", "Grand Cayman",
    "Christiansted", "St Thomas", "Honolulu", "Bogota", "Victoria", "Vancouver", "Tainan",
    "Taipei", "Seattle", "Lisboa"};
// Some entries here and in LastNames are not ASCII, so the lists are read with fromUtf8 and the
// source must stay UTF-8.
const char *const Countries[] = {"US", "Bahamas", "Cyprus", "British West Indies", "Canada",
    "Taiwan", "Portugal", "Colombia", "臺灣"};
// fill() indexes this list and FirstNames directly by employee, so both need at least as many
// entries as there are employees (20). The lists used through pick() may have any length, though a
// new length changes what is picked.
const char *const LastNames[] = {"Nelson", "Young", "Lambert", "Johnson", "Forest", "Weston",
    "Lee", "Hall", "Young", "Papadopoulos", "Fisher", "Bennet", "De Souza", "Baldwin", "Ramanathan",
    "Steadman", "Nordström", "Sutherland", "Bishop", "MacDonald"};
const char *const FirstNames[] = {"Robert", "Bruce", "Kim", "Leslie", "Phil", "K. J.", "Terri",
    "Stewart", "Katherine", "Chris", "Pete", "Ann", "Roger", "Janet", "Ashok", "Walter", "Carol",
    "Claudia", "Dana", "Mary S."};
const char *const ShipVia[] = {"UPS", "DHL", "FedEx", "Emery", "US Mail"};
const char *const Payment[] = {"Check", "Credit", "Visa", "MC", "AmEx", "COD", "Cash"};

Status run(QSqlQuery &q, const QString &sql)
{
    if (!q.exec(sql))
        return Status::failure(q.lastError().text());
    return success();
}

// The tables, in the order their references need.
const char *const Schema[] = {
        "CREATE TABLE customer (CustNo INTEGER PRIMARY KEY, Company VARCHAR(30) NOT NULL, "
        "Addr1 VARCHAR(30), City VARCHAR(15), Country VARCHAR(20), Phone VARCHAR(15), "
        "TaxRate REAL, Contact VARCHAR(20), LastInvoiceDate DATETIME)",
        "CREATE TABLE employee (EmpNo INTEGER PRIMARY KEY, LastName VARCHAR(20) NOT NULL, "
        "FirstName VARCHAR(15) NOT NULL, PhoneExt VARCHAR(4), HireDate DATE, Salary REAL)",
        "CREATE TABLE orders (OrderNo INTEGER PRIMARY KEY, "
        "CustNo INTEGER NOT NULL REFERENCES customer(CustNo), SaleDate DATETIME, "
        "ShipDate DATETIME, EmpNo INTEGER REFERENCES employee(EmpNo), ShipVIA VARCHAR(7), "
        "PaymentMethod VARCHAR(7), ItemsTotal REAL, TaxRate REAL, Freight REAL, "
        "AmountPaid REAL)",
        "CREATE TABLE items (OrderNo INTEGER NOT NULL REFERENCES orders(OrderNo), "
        "ItemNo INTEGER NOT NULL, PartNo INTEGER NOT NULL, Qty INTEGER NOT NULL, "
        "Discount REAL, PRIMARY KEY (OrderNo, ItemNo))",
    };

// Expects an empty database and leaves the transaction to the caller. It stops at the first error,
// and whatever was inserted by then is the caller's to discard.
Status fill(QSqlDatabase &db)
{
    QSqlQuery q(db);
    const auto &schema = Schema;
    for (const char *sql : schema) {
        if (Status s = run(q, QString::fromUtf8(sql)); !s)
            return s;
    }

    Sequence seq;
    const QDate epoch(1988, 1, 1);

    // The INSERTs name no columns, so the values must be bound in the order the columns have in
    // Schema.
    q.prepare(QStringLiteral("INSERT INTO customer VALUES (?,?,?,?,?,?,?,?,?)"));
    constexpr int Customers = 55;
    for (int i = 0; i < Customers; ++i) {
        // Customer numbers run 1221, 1251, ... 2841. The orders below repeat this formula to refer
        // to a customer that exists, so the two must change together.
        q.addBindValue(1221 + i * 30);
        // The running number keeps company names distinct although the list is shorter than the
        // number of customers.
        q.addBindValue(QStringLiteral("%1 %2").arg(QString::fromUtf8(seq.pick(Companies))).arg(i + 1));
        q.addBindValue(QStringLiteral("%1 Harbour Road").arg(seq.between(1, 999)));
        q.addBindValue(QString::fromUtf8(seq.pick(Cities)));
        q.addBindValue(QString::fromUtf8(seq.pick(Countries)));
        q.addBindValue(QStringLiteral("%1-%2-%3").arg(seq.between(100, 999)).arg(seq.between(100, 999)).arg(seq.between(1000, 9999)));
        // About one customer in four has no tax rate, and the others get 0.00 to 9.00. The null
        // case makes one draw and the other two, so changing the odds also shifts the rows that
        // follow.
        q.addBindValue(seq.between(0, 3) == 0 ? QVariant() : QVariant(seq.between(0, 900) / 100.0));
        q.addBindValue(seq.between(0, 5) == 0 ? QVariant() : QVariant(QString::fromUtf8(seq.pick(FirstNames))));
        q.addBindValue(epoch.addDays(seq.between(0, 3000)).toString(Qt::ISODate) + QStringLiteral(" 00:00:00"));
        if (!q.exec())
            return Status::failure(q.lastError().text());
    }

    q.prepare(QStringLiteral("INSERT INTO employee VALUES (?,?,?,?,?,?)"));
    constexpr int Employees = 20;
    for (int i = 0; i < Employees; ++i) {
        // Employee numbers run 2, 5, ... 59; the orders rely on the same formula.
        q.addBindValue(2 + i * 3);
        q.addBindValue(QString::fromUtf8(LastNames[i]));
        q.addBindValue(QString::fromUtf8(FirstNames[i]));
        q.addBindValue(QString::number(seq.between(200, 999)));
        q.addBindValue(epoch.addDays(-seq.between(0, 2000)).toString(Qt::ISODate));
        q.addBindValue(seq.between(2500000, 9900000) / 100.0);
        if (!q.exec())
            return Status::failure(q.lastError().text());
    }

    QSqlQuery item(db);
    item.prepare(QStringLiteral("INSERT INTO items VALUES (?,?,?,?,?)"));
    q.prepare(QStringLiteral("INSERT INTO orders VALUES (?,?,?,?,?,?,?,?,?,?,?)"));
    for (int i = 0; i < SampleOrderCount; ++i) {
        const int orderNo = 1003 + i;
        // Each order has its own three-day window, so sale dates rise strictly with the order
        // number: order 1003 falls on days 0 to 2 after the epoch, order 1004 on days 3 to 5.
        const QDate sale = epoch.addDays(i * 3 + seq.between(0, 2));
        const bool shipped = seq.between(0, 9) != 0;
        const double taxRate = seq.between(0, 2) == 0 ? 0.0 : seq.between(0, 800) / 100.0;
        double total = 0;
        const int lines = seq.between(1, 4);
        // The lines go in before their order because the order's total is summed from them. That
        // works as SQLite does not enforce REFERENCES by default and nothing here turns it on;
        // with enforcement, the order would have to come first.
        for (int n = 1; n <= lines; ++n) {
            const int qty = seq.between(1, 20);
            // In cents, from 5.00 to 500.00. The items table has no price column, so the price
            // survives only in the order's total.
            const int price = seq.between(500, 50000);
            total += qty * price / 100.0;
            item.addBindValue(orderNo);
            item.addBindValue(n);
            item.addBindValue(900 + seq.between(0, 9000));
            item.addBindValue(qty);
            item.addBindValue(seq.between(0, 4) == 0 ? QVariant(seq.between(1, 30)) : QVariant());
            if (!item.exec())
                return Status::failure(item.lastError().text());
        }
        // Rounds back to whole cents, since adding binary fractions leaves small errors.
        total = qRound64(total * 100) / 100.0;
        const double freight = seq.between(0, 4) == 0 ? 0.0 : seq.between(0, 20000) / 100.0;
        // Tax is a percentage of the goods and is not charged on freight: a total of 100.00 at 5
        // percent with 2.50 freight gives 107.50.
        const double due = qRound64((total * (1 + taxRate / 100) + freight) * 100) / 100.0;
        q.addBindValue(orderNo);
        q.addBindValue(1221 + seq.between(0, Customers - 1) * 30);
        q.addBindValue(sale.toString(Qt::ISODate) + QStringLiteral(" %1:%2:00")
                               .arg(seq.between(8, 18), 2, 10, QLatin1Char('0'))
                               .arg(seq.between(0, 59), 2, 10, QLatin1Char('0')));
        q.addBindValue(shipped ? QVariant(sale.addDays(seq.between(1, 30)).toString(Qt::ISODate)
                                          + QStringLiteral(" 00:00:00"))
                               : QVariant());
        // About one order in fifteen has no employee, so a query joining the two tables meets
        // nulls as well.
        q.addBindValue(seq.between(0, 14) == 0 ? QVariant() : QVariant(2 + seq.between(0, Employees - 1) * 3));
        q.addBindValue(QString::fromUtf8(seq.pick(ShipVia)));
        q.addBindValue(QString::fromUtf8(seq.pick(Payment)));
        q.addBindValue(total);
        q.addBindValue(taxRate);
        q.addBindValue(freight);
        // An unshipped order has a null amount, a different state from the 0.0 that about one
        // shipped order in four gets as unpaid.
        q.addBindValue(shipped ? QVariant(seq.between(0, 3) == 0 ? 0.0 : due) : QVariant());
        if (!q.exec())
            return Status::failure(q.lastError().text());
    }
    return success();
}

} // namespace

Result<QString> samplePostgresScript(const QString &path)
{
    using R = Result<QString>;
    if (Status s = ensureSampleDatabase(path); !s)
        return R::failure(s.errorString());
    const QString connection = QStringLiteral("remotesql-sample-script");
    QString script = QStringLiteral("-- The remotesql sample (DBDEMOS) for PostgreSQL: psql -d DATABASE -f FILE\n"
                                    "BEGIN;\n");
    Status result = success();
    {
        // The handle and the queries on it live in this block so that they are gone before
        // removeDatabase below, which Qt requires. For the same reason errors are kept in result
        // rather than returned from inside.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (!db.open())
            result = Status::failure(db.lastError().text());
        for (const char *create : Schema) {
            // Also catches a failed open on the first pass, so no query runs on a closed database.
            if (!result)
                break;
            // Unquoted names fold to lower case in PostgreSQL and mean the same in both.
            QString ddl = QString::fromLatin1(create);
            ddl.replace(QStringLiteral("DATETIME"), QStringLiteral("TIMESTAMP"));
            // The leading space ties the match to a type that follows a column name.
            ddl.replace(QStringLiteral(" REAL"), QStringLiteral(" DOUBLE PRECISION"));
            // The third word of "CREATE TABLE customer (..." is the table's name, so every Schema
            // statement must keep this form.
            const QString table = ddl.section(QLatin1Char(' '), 2, 2);
            // CASCADE is needed on a second run: customer is dropped first, while the old orders
            // table still refers to it.
            script += QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE;\n%2;\n").arg(table, ddl);
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("select * from %1").arg(table))) {
                result = Status::failure(q.lastError().text());
                break;
            }
            while (q.next()) {
                QStringList values;
                for (int c = 0; c < q.record().count(); ++c) {
                    const QVariant v = q.value(c);
                    // Null is tested first, since a null would otherwise turn into an empty text.
                    // Dates are stored as text and so take the quoted branch, where a quote is
                    // doubled: Davy Jones' Locker becomes 'Davy Jones'' Locker'.
                    if (v.isNull())
                        values << QStringLiteral("NULL");
                    else if (v.metaType().id() == QMetaType::QString)
                        values << QLatin1Char('\'') + v.toString().replace(QLatin1Char('\''), QStringLiteral("''"))
                                        + QLatin1Char('\'');
                    else
                        values << v.toString();
                }
                // Passing both texts to one arg() call replaces them in a single pass, so a
                // percent sign and digit inside a value would stay as they are.
                script += QStringLiteral("INSERT INTO %1 VALUES (%2);\n").arg(table, values.join(QStringLiteral(", ")));
            }
        }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!result)
        return R::failure(result.errorString());
    // Added on success alone; after an error the caller gets the error and no partial script.
    return script + QStringLiteral("COMMIT;\n");
}

Status ensureSampleDatabase(const QString &path)
{
    // A file already there is taken as it is, without looking inside. To get a fresh sample, the
    // old file has to be removed first.
    if (QFileInfo::exists(path))
        return success();
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return Status::failure(QStringLiteral("Cannot create the folder %1").arg(info.absolutePath()));

    // Placed beside the target because a hard link cannot cross file systems. The random part
    // keeps processes that start together from writing to the same file.
    const QString temporary = path + QStringLiteral(".%1.tmp").arg(QUuid::createUuid().toString(QUuid::Id128));
    const QString connection = QStringLiteral("remotesql-sample-") + temporary;
    Status result = success();
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(temporary);
        if (!db.open()) {
            result = Status::failure(db.lastError().text());
        } else {
            // One transaction for everything spares SQLite a sync to disk for each of the
            // thousands of inserts.
            db.transaction();
            result = fill(db);
            if (result && !db.commit())
                result = Status::failure(db.lastError().text());
            // The file must be complete and closed before it is linked to its final name.
            db.close();
        }
    }
    // Runs after the block so that no QSqlDatabase handle still uses the connection.
    QSqlDatabase::removeDatabase(connection);
    // link() never replaces: when processes create the sample at once, the first one's file
    // stays, and nobody who already opened it (and its write-ahead log) loses it.
    if (result && ::link(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0
        && errno != EEXIST)
        result = Status::failure(osErrorText("cannot create the sample database", errno)
                                 + QStringLiteral(": %1").arg(path));
    // After a successful link this takes away just the second name, and the data stays under the
    // first. After a failure, or when another process was first, it discards the file built here.
    QFile::remove(temporary);
    return result;
}

} // namespace remotesql
