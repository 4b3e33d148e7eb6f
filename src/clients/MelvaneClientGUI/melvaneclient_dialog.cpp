/*
 * Takes one media file from request to optional write. The constructor builds the controls and
 * posts StartRequestMessage; event() passes it to OnStartRequest, which settles the file name and
 * starts the client. The client's callbacks post ReplyReceivedMessage, OnReplyReceived reads the
 * outcome from the client's state, and ShowReply fills the grid and stores the parsed reply in
 * fResultXML. Only then does the "Übernehmen" button appear, so a click on it finds a reply to
 * write. fReplyHandled keeps the second post from showing a result twice.
 */
#include "melvaneclient_dialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <exception>

#include "clients/communitytags_apply_unit.h"
#include "clients/melvaneclient_unit.h"
#include "platform/exception.h"
#include "platform/file_helpers.h"
#include "platform/msgbox.h"

namespace melvane {

namespace {

// Sizes of the window and its controls in pixels.
constexpr int kClientWidth = 384;
constexpr int kClientHeight = 415;
constexpr int kKeyColumnWidth = 92;
constexpr int kValueColumnWidth = 286;
constexpr int kLoadingPanelSize = 65;
constexpr int kLoadingImageSize = 64;
constexpr int kButtonWidth = 104;
constexpr int kButtonHeight = 25;
// Distance of the bottom-right controls from the window's edges.
constexpr int kCornerMargin = 8;

constexpr int kKeyColumn = 0;
constexpr int kValueColumn = 1;

constexpr const char* kEmptyReplyText = "Leeren Stream Empfangen";

void Warning(const std::string& text) { ShowMessageBox(MessageKind::Warning, text); }
void Information(const std::string& text) { ShowMessageBox(MessageKind::Information, text); }
// What the application shows for an error nobody handled.
void ApplicationError(const std::string& text) { ShowMessageBox(MessageKind::Error, text); }

// The length is passed along, so a text with a zero byte inside is converted whole.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Leaves out Qt::ItemIsEditable: the grid opens its editor on every trigger, and this keeps the
// name column read-only. The caller hands the item to the table, which then owns it.
QTableWidgetItem* KeyItem(const std::string& name) {
    auto* item = new QTableWidgetItem(FromUtf8(name));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return item;
}

}  // namespace

std::optional<std::string> TMelvaneClientDlg::ChooseMediaFile(QWidget* parent) {
    const QString chosen =
        QFileDialog::getOpenFileName(parent, QStringLiteral("Öffnen"), QString(), QStringLiteral("Mediendateien (*)"));
    // Qt returns an empty string on cancel; nullopt lets OnStartRequest tell that apart from a
    // missing file name, which it warns about.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.toStdString();
}

TMelvaneClientDlg::TMelvaneClientDlg(std::string fileArgument, FileChooser chooseFile, QWidget* parent)
    : QWidget(parent), fFileArgument(std::move(fileArgument)), fChooseFile(std::move(chooseFile)) {
    setObjectName(QStringLiteral("MelvaneClientDlg"));
    setWindowTitle(QStringLiteral("Metadatenabfrage"));
    // Qt holds back the resize event of a hidden window until it is shown, so resizeEvent does not
    // reach PlaceCornerControls before the controls exist.
    resize(kClientWidth, kClientHeight);
    CreateControls();
    btnCommunityTagsUebernehmen->setEnabled(true);
    btnCommunityTagsUebernehmen->hide();
    PanelLoading->show();
    // Posted rather than called, so the file dialog and the warnings open from the event loop and
    // not inside the constructor. Qt owns the posted event and deletes it after delivery.
    QCoreApplication::postEvent(this, new QEvent(StartRequestMessage));
}

// Both steps run while the object is still a complete dialog: the filter reads ActionCopy and the
// client's callbacks hold a plain pointer to this window.
TMelvaneClientDlg::~TMelvaneClientDlg() {
    qApp->removeEventFilter(this);
    FreeRequestClient();
}

// Every control gets a Qt parent that deletes it, so the member pointers own nothing. Only the
// grid is in the layout; the panel and the button float above it and are placed by hand.
// ActionCopy has to exist before the event filter is installed, because the filter dereferences
// it.
void TMelvaneClientDlg::CreateControls() {
    ValueList = new QTableWidget(0, 2, this);
    ValueList->setObjectName(QStringLiteral("ValueList"));
    ValueList->setHorizontalHeaderLabels({QStringLiteral("Tag"), QStringLiteral("Wert")});
    ValueList->verticalHeader()->hide();
    ValueList->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    ValueList->horizontalHeader()->setStretchLastSection(true);
    ValueList->setColumnWidth(kKeyColumn, kKeyColumnWidth);
    ValueList->setColumnWidth(kValueColumn, kValueColumnWidth);
    ValueList->setShowGrid(true);
    // One line a value; a long path keeps its file name in view, the whole text is the tip.
    ValueList->setWordWrap(false);
    ValueList->setTextElideMode(Qt::ElideMiddle);
    ValueList->setSelectionMode(QAbstractItemView::SingleSelection);
    // The cell editor opens as soon as a value cell becomes current.
    ValueList->setEditTriggers(QAbstractItemView::AllEditTriggers);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ValueList);

    PanelLoading = new QWidget(this);
    PanelLoading->setObjectName(QStringLiteral("PanelLoading"));
    PanelLoading->setFixedSize(kLoadingPanelSize, kLoadingPanelSize);
    PanelLoading->setBackgroundRole(QPalette::Base);
    // The panel lies over the grid; without a filled background the cells would show through
    // around the image.
    PanelLoading->setAutoFillBackground(true);
    ImageLoading = new QLabel(PanelLoading);
    ImageLoading->setObjectName(QStringLiteral("ImageLoading"));
    ImageLoading->setGeometry(0, 0, kLoadingImageSize, kLoadingImageSize);
    ImageLoading->setPixmap(QPixmap(QStringLiteral(":/MelvaneClientGUI/loading.png")));

    btnCommunityTagsUebernehmen = new QPushButton(QStringLiteral("Übernehmen"), this);
    btnCommunityTagsUebernehmen->setObjectName(QStringLiteral("btnCommunityTagsUebernehmen"));
    btnCommunityTagsUebernehmen->setFixedSize(kButtonWidth, kButtonHeight);
    connect(btnCommunityTagsUebernehmen, &QPushButton::clicked, this, [this] { OnCommunityTagsUebernehmen(); });

    ActionCopy = new QAction(this);
    ActionCopy->setObjectName(QStringLiteral("ActionCopy"));
    ActionCopy->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
    ActionCopy->setShortcutContext(Qt::WindowShortcut);
    connect(ActionCopy, &QAction::triggered, this, [this] { OnActionCopy(); });
    addAction(ActionCopy);
    // The open cell editor would take Ctrl+C for itself; the window's action comes first.
    qApp->installEventFilter(this);

    PlaceCornerControls();
}

// The layout does not know these two controls, so each resize has to repeat this. At the starting
// size of 384 by 415 the panel lands at 311, 342 and the button at 272, 382. Raising them keeps
// them above the grid.
void TMelvaneClientDlg::PlaceCornerControls() {
    PanelLoading->move(width() - kLoadingPanelSize - kCornerMargin, height() - kLoadingPanelSize - kCornerMargin);
    btnCommunityTagsUebernehmen->move(width() - kButtonWidth - kCornerMargin, height() - kButtonHeight - kCornerMargin);
    PanelLoading->raise();
    btnCommunityTagsUebernehmen->raise();
}

void TMelvaneClientDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    PlaceCornerControls();
}

bool TMelvaneClientDlg::event(QEvent* event) {
    if (event->type() == StartRequestMessage) {
        OnStartRequest();
        return true;
    }
    if (event->type() == ReplyReceivedMessage) {
        OnReplyReceived();
        return true;
    }
    return QWidget::event(event);
}

bool TMelvaneClientDlg::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the events of the whole application, so the cheap type test comes first. The
    // casts rely on the tests before them: a ShortcutOverride event is a QKeyEvent, and
    // isWidgetType proves the QWidget. Widgets outside this window, such as a message box, keep
    // their own Ctrl+C.
    if (event->type() == QEvent::ShortcutOverride && watched->isWidgetType() &&
        isAncestorOf(static_cast<QWidget*>(watched)) &&
        QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination()) == ActionCopy->shortcut()) {
        return true;  // left unaccepted: the shortcut goes to ActionCopy
    }
    return QWidget::eventFilter(watched, event);
}

// The window object outlives its closing, so the client is ended here already. A
// ReplyReceivedMessage still in the queue then meets an empty pointer in OnReplyReceived and is
// dropped.
void TMelvaneClientDlg::closeEvent(QCloseEvent* event) {
    FreeRequestClient();
    event->accept();
}

void TMelvaneClientDlg::FreeRequestClient() { fMelvaneClient.reset(); }

void TMelvaneClientDlg::OnStartRequest() {
    if (!fFileArgument.empty()) fFilename = fFileArgument;
    if (fFilename.empty()) {
        std::optional<std::string> chosen = fChooseFile(this);
        if (!chosen) return;  // cancelled: the window stays as it is, nothing is sent
        fFilename = std::move(*chosen);
    }
    // ChooseMediaFile does not return an empty path, but another FileChooser may; it ends in the
    // same warning as a missing argument.
    if (fFilename.empty()) {
        Warning(client::FileParameterMissingText());
        return;
    }
    if (!FileExists(fFilename)) {
        Warning(client::FileMissingText(fFilename));
        return;
    }
    try {
        fMelvaneClient = std::make_unique<TMelvaneClient>();
        // Both run in the reader thread: they only post, everything else happens here.
        auto post = [this](TMelvaneClient&) { QCoreApplication::postEvent(this, new QEvent(ReplyReceivedMessage)); };
        // Set before DoRequest, so a quick reply finds its receiver. One function serves both
        // events because OnReplyReceived asks the client which of them happened.
        fMelvaneClient->SetOnReceive(post);
        fMelvaneClient->SetOnTerminated(post);
        fMelvaneClient->DoRequest(fFilename);
    } catch (const std::exception& error) {
        // With the client gone, a message posted before the failure is ignored by OnReplyReceived.
        fMelvaneClient.reset();
        ApplicationError(error.what());
    }
}

void TMelvaneClientDlg::OnReplyReceived() {
    // The end of the connection after a reply posts once more; one reply is shown once.
    if (!fMelvaneClient || fReplyHandled) return;
    // A reply that arrived is shown even when the server closed the connection right after it.
    if (fMelvaneClient->Finished()) {
        // Set before anything is shown: a message box runs its own event loop, in which the second
        // post can arrive and re-enter OnReplyReceived.
        fReplyHandled = true;
        ShowReply(fMelvaneClient->ReceivedStream());
    } else if (fMelvaneClient->Terminated()) {
        fReplyHandled = true;
        Warning(client::ConnectionInterruptedText());
    }
}

void TMelvaneClientDlg::ShowReply(const std::string& reply) {
    if (reply.empty()) {
        ApplicationError(kEmptyReplyText);
        return;
    }
    try {
        client::TClientApiResponse response = client::ReadClientApiResponse(reply);
        // An error reply is thrown into the catch below, so it gets the same "Fehler " warning as
        // a reply that cannot be parsed. In both cases the button stays hidden and fResultXML
        // stays empty.
        if (response.isError) throw Exception(response.errorText);
        // Has to come before the move in the next step, which takes the contents out of response.
        FillValueList(response);
        fResultXML = std::move(response);
        PanelLoading->hide();
        btnCommunityTagsUebernehmen->show();
    } catch (const std::exception& error) {
        Warning(std::string("Fehler ") + error.what());
    }
}

void TMelvaneClientDlg::FillValueList(const client::TClientApiResponse& response) {
    // Rows are appended in the order of the reply and old ones are not removed; fReplyHandled sees
    // to it that this runs once per window.
    for (const auto& [name, text] : response.elements) {
        const int row = ValueList->rowCount();
        ValueList->insertRow(row);
        ValueList->setItem(row, kKeyColumn, KeyItem(name));
        auto* value = new QTableWidgetItem(FromUtf8(text));
        value->setToolTip(value->text());
        ValueList->setItem(row, kValueColumn, value);
    }
}

void TMelvaneClientDlg::OnCommunityTagsUebernehmen() {
    if (!fResultXML) return;
    const client::TApplyOutcome outcome = client::ApplyCommunityTags(fFilename, *fResultXML);
    for (const std::string& message : outcome.messages) Information(message);
    // Any other result leaves the button enabled, so the user can try again, for instance after a
    // failed save.
    if (outcome.result == client::TApplyResult::Written) btnCommunityTagsUebernehmen->setEnabled(false);
}

void TMelvaneClientDlg::OnActionCopy() {
    const int row = ValueList->currentRow();
    const int column = ValueList->currentColumn();
    // Qt reports -1 while no cell is current, as in a grid that is still empty.
    if (row < 0 || column < 0) return;
    // While the cell editor is open, its text is the cell's text.
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    // The focus may also be in a line edit elsewhere; only one inside the grid is the cell editor.
    // Its text can be newer than the item's, which changes when the editor closes.
    if (editor && ValueList->isAncestorOf(editor)) {
        QApplication::clipboard()->setText(editor->text());
        return;
    }
    const QTableWidgetItem* item = ValueList->item(row, column);
    QApplication::clipboard()->setText(item ? item->text() : QString());
}

}  // namespace melvane
