// remotesql-query: sends one statement to another machine through the channel library and
// prints what came back: the columns and rows of a result set, or the far end's text.
//
//   remotesql-query [--port N] [--bind ADDRESS] HOST SQL
//
// It uses the asynchronous call: StartRemoteSQL() returns at once with a RemoteCall, whose
// finished() signal comes from the event loop with the answer or the failure.
#include <BDERemoteSQLS.h>
#include <DataPacket.h>
#include <RemoteCall.h>

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

using namespace remotesql;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    ChannelSettings settings;
    while (args.size() > 2 && args.first().startsWith(QLatin1String("--"))) {
        const QString option = args.takeFirst();
        const QString value = args.takeFirst();
        if (option == QLatin1String("--port"))
            settings.port = quint16(value.toUInt());
        else if (option == QLatin1String("--bind"))
            settings.bindAddress = QHostAddress(value);
    }
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: remotesql-query [--port N] [--bind ADDRESS] HOST SQL\n");
        return 2;
    }
    SetRemoteSQLSettings(settings);

    int status = 1;
    try {
        RemoteCall *call = RemoteSQL()->StartRemoteSQL(args.at(0), args.at(1));
        QObject::connect(call, &RemoteCall::finished, &app, [call, &status] {
            if (call->state() != RemoteCall::State::Answered) {
                std::fprintf(stderr, "failed: %s\n", qPrintable(call->errorString()));
            } else if (call->outcome() == RemoteCall::Outcome::RowsAffected) {
                std::printf("rows affected: %lld\ntext: %s", static_cast<long long>(call->rowsAffected()),
                            call->text().toUtf8().constData());
                status = 0;
            } else if (!call->isDataPacket()) {
                // The database's error, or the size text of a result too large for one packet.
                std::fprintf(stderr, "%s: %s", call->outcome() == RemoteCall::Outcome::TooLarge ? "too large" : "error",
                             call->text().toUtf8().constData());
                status = 3;
            } else if (const Result<DataTable> table = decodePacket(call->answer())) {
                QStringList names;
                for (const DataColumn &c : table->columns)
                    names << c.name;
                std::printf("columns: %s\nrows: %lld\n", qPrintable(names.join(QLatin1Char(','))),
                            static_cast<long long>(table->rows.size()));
                status = 0;
            } else {
                std::fprintf(stderr, "bad answer: %s\n", qPrintable(table.errorString()));
            }
            call->deleteLater();
            QCoreApplication::quit();
        });
        QCoreApplication::exec();
    } catch (const Error &e) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(e.message()));
    }
    Application::instance().freeComponents();
    return status;
}
