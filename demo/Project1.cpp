// Project1: the demonstration program. Options: --bind, --port, --timeout, --allow, --key-file,
// --allow-plain (as for `remotesql serve`), --alias NAME for Database1, --sendto ADDRESS for the
// initial destination, --max-result-mb MB for the most of one result the grid holds.
#include "Unit3.h"

#include "Application.h"
#include "BDERemoteSQLS.h"
#include "ChannelOptions.h"
#include "ReadableText.h"
#include "SignalWatcher.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QLoggingCategory>
#include <QMessageBox>

#include <cstdio>

Q_DECLARE_LOGGING_CATEGORY(lcDemo)

using namespace remotesql;

namespace {
void addOptions(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
            "The demonstration window: run a statement on another machine and see its answer, while\n"
            "answering other machines' statements against Database1. A result too large for one\n"
            "packet fills the grid page by page (the status bar counts the rows; Stop ends it and\n"
            "keeps them), up to the window that --max-result-mb sets."));
    parser.addHelpOption();
    parser.addVersionOption();
    addChannelOptions(parser);
    parser.addOption(aliasOption(QStringLiteral("Database alias of Database1")));
    parser.addOption(resultWindowOption());
    parser.addOption({QStringLiteral("sendto"), QStringLiteral("Initial destination address."),
                      QStringLiteral("ADDRESS")});
}

// --help and --version need no display: they are answered before the window system is
// opened, so they work over ssh and in scripts.
bool asksForText(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--")
            break;
        if (a == "--help" || a == "-h" || a == "-?" || a == "--help-all" || a == "--version" || a == "-v")
            return true;
    }
    return false;
}
} // namespace

int main(int argc, char **argv)
{
    if (asksForText(argc, argv)) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Project1"));
        QCoreApplication::setApplicationVersion(QStringLiteral(REMOTESQL_VERSION));
        QCommandLineParser parser;
        addOptions(parser);
        parser.process(app); // prints and exits
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Project1"));
    QApplication::setApplicationVersion(QStringLiteral(REMOTESQL_VERSION));
    installTranslation();

    QCommandLineParser parser;
    addOptions(parser);
    parser.process(app);
    QString error;
    std::optional<ChannelSettings> settings = channelSettings(parser, &error);
    const std::optional<qint64> window = settings ? resultWindow(parser, &error) : std::nullopt;
    if (!settings || !window) {
        std::fprintf(stderr, "Project1: %s\n", qPrintable(error));
        return 2;
    }
    settings->maxResultBytes = *window;
    SetRemoteSQLSettings(*settings);

    // SIGINT and SIGTERM close the program as its window would: the channel hands its port on.
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::terminationRequested, &app, [] { QApplication::exit(0); });

    Application &application = Application::instance();
    application.setErrorDisplay([](const QString &text) {
        QMessageBox::critical(QApplication::activeWindow(), QApplication::applicationName(), text);
    });
    application.setWindowLocker(lockActiveWindow);

    int status = 0;
    try {
        TForm3 form(TForm3::Options{parser.value(QStringLiteral("alias")),
                                    parser.value(QStringLiteral("sendto"))});
        application.setMainForm(&form);
        form.FormCreate();
        form.show();
        qCInfo(lcDemo) << "ready:" << form.windowTitle();
        status = QApplication::exec();
    } catch (const Error &e) {
        application.showError(e.message());
        status = 1;
    }
    application.freeComponents();
    return status;
}
