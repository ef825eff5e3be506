#include "Unit3.h"

#include <QResizeEvent>

#include "ui_Unit3.h"

#include "Application.h"
#include "BDERemoteSQLS.h"

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QTableView>
#include <QLoggingCategory>
#include <QPainter>
#include <QStyledItemDelegate>

Q_LOGGING_CATEGORY(lcDemo, "remotesql.demo", QtWarningMsg)

using namespace remotesql;

namespace {

// Shows NULL apart from an empty text: greyed and in italics.
class NullAwareDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if (!index.data(Qt::EditRole).isValid()) {
            option->font.setItalic(true);
            option->palette.setColor(QPalette::Text, Qt::gray);
        }
    }
};

class ActiveWindowLock : public WindowLock
{
public:
    explicit ActiveWindowLock(QWidget *form) : m_form(form)
    {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        if (!m_form)
            return;
        for (QObject *child : m_form->children()) {
            if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                w->setCursor(Qt::WaitCursor);
        }
        m_form->setEnabled(false);
    }

    ~ActiveWindowLock() override
    {
        if (m_form) {
            m_form->setEnabled(true);
            for (QObject *child : m_form->children()) {
                if (auto *w = qobject_cast<QWidget *>(child); w && !w->isWindow())
                    w->unsetCursor();
            }
        }
        QGuiApplication::restoreOverrideCursor();
    }

private:
    QPointer<QWidget> m_form;
};

} // namespace

std::unique_ptr<WindowLock> lockActiveWindow()
{
    return std::make_unique<ActiveWindowLock>(QApplication::activeWindow());
}

TForm3::TForm3(const Options &options, QWidget *parent) : QWidget(parent), ui(new Ui::TForm3)
{
    ui->setupUi(this);
    Label1 = ui->Label1;
    Label2 = ui->Label2;
    Label3 = ui->Label3;
    Label4 = ui->Label4;
    Edit1 = ui->Edit1;
    Memo1 = ui->Memo1;
    Button1 = ui->Button1;
    Memo2 = ui->Memo2;
    DBGrid1 = ui->DBGrid1;
    setObjectName(QStringLiteral("Form3"));
    move(176, 95);
    m_designedSize = size();
    m_memo1 = Memo1->geometry();
    m_memo2 = Memo2->geometry();
    m_grid = DBGrid1->geometry();

    // The face the form was drawn for is not on Linux: the nearest sans-serif at its pixel size.
    QFont face(QStringLiteral("Sans Serif"));
    face.setStyleHint(QFont::SansSerif);
    face.setPixelSize(11);
    setFont(face);
    // Labels size themselves to their text, as the form's labels did with their own face; where
    // this face is wider they grow to the right of their place.
    for (QLabel *label : {Label1, Label2, Label3, Label4})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

    // The non-visual components, in this order after the controls.
    Database1 = new TDatabase(this);
    Database1->setObjectName(QStringLiteral("Database1"));
    Database1->setAliasName(options.aliasName);
    Database1->setDatabaseName(QStringLiteral("12"));
    Database1->setSessionName(QStringLiteral("Default"));
    ClientDataSet1 = new TClientDataSet(this);
    ClientDataSet1->setObjectName(QStringLiteral("ClientDataSet1"));
    DataSource1 = new TDataSource(this);
    DataSource1->setObjectName(QStringLiteral("DataSource1"));
    DataSource1->DataSet = ClientDataSet1;

    DBGrid1->setModel(DataSource1->DataSet);
    DBGrid1->setItemDelegate(new NullAwareDelegate(DBGrid1));
    DBGrid1->setWordWrap(false);
    DBGrid1->verticalHeader()->setDefaultSectionSize(DBGrid1->fontMetrics().height() + 6);
    DBGrid1->verticalHeader()->setVisible(false);
    if (!options.sendTo.isEmpty())
        Edit1->setText(options.sendTo);
    connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
}

TForm3::~TForm3() = default;

void TForm3::FormCreate()
{
    // The first call of RemoteSQL builds the channel: the role is decided here, once.
    const bool serving = RemoteSQL()->IsServer();
    setWindowTitle(requesterIdText(Application::instance().requesterId())
                   + (serving ? QStringLiteral(": Server") : QStringLiteral(": Client")));
}

void TForm3::Button1Click()
{
    try {
        TMyBDERemoteSQL *channel = RemoteSQL();
        channel->setAfterReceiveResult(
                [this](QObject *sender, QIODevice &data, const QString &text) {
                    ReceiveResult(sender, data, text);
                });
        // Lines as the memo shows them, separated by carriage return and line feed.
        QString statement = Memo1->toPlainText();
        statement.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
        channel->ExecuteRemoteSQL(Edit1->text(), statement);
    } catch (const Error &e) {
        Application::instance().showError(e.message());
    }
}

void TForm3::ReceiveResult(QObject *, QIODevice &AData, const QString &AString)
{
    ClientDataSet1->Close();
    if (AData.size() > 0) {
        if (Status s = ClientDataSet1->LoadFromStream(AData); !s)
            throw Error(s.errorString());
    }
    DBGrid1->resizeColumnsToContents();
    QString shown = AString;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    Memo2->setPlainText(shown);
    qCInfo(lcDemo) << "result:" << ClientDataSet1->rowCount() << "rows," << AString.size()
                   << "characters of text";
}

void TForm3::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_designedSize.isEmpty())
        return;
    const int dx = std::max(0, width() - m_designedSize.width());
    const int dy = std::max(0, height() - m_designedSize.height());
    Memo1->setGeometry(m_memo1.adjusted(0, 0, dx, 0));
    DBGrid1->setGeometry(m_grid.adjusted(0, 0, dx, dy));
    Memo2->setGeometry(m_memo2.translated(dx, 0).adjusted(0, 0, 0, dy));
}
