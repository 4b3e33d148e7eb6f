/*
 * Shows the decoder settings in a modal dialog and turns the controls back into settings. The
 * constructor builds the controls once; each anzeigen call then sets the variant, fills them
 * through Show and, after OK, reads them through Shown. The button handlers work on such a Shown
 * snapshot and leave the decisions to the decoder functions they call. The decoder test runs on a
 * worker thread inside a nested event loop, and FTesting keeps the dialog from closing until that
 * thread has been joined.
 */
#include "desktop/konfig_unit.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFont>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <thread>

#include "platform/msgbox.h"
#include "platform/os_api_unit.h"
#include "platform/syspfadutil_unit.h"

namespace melvane {

namespace {

constexpr const char* kPreset1Caption = "Voreinstellungen für FFmpeg (32 Bit) anwenden";
constexpr const char* kPreset2Caption = "Voreinstellungen für FFmapeg (64 Bit) anwenden";
constexpr const char* kStorePresetCaption = "Voreinstellungen anwenden";
constexpr const char* kFFmpegText =
    "FFmpeg ist ein freier externer Decoder. Mit ihm lassen sich die Funktionen des akustischen "
    "Fingerabdrucks mit nahezu jedem Audio- und Videoformat nutzen.";
constexpr const char* kTestFileFilter = "Audio-/Video dateien (*)";
constexpr int kInfoPanelWidth = 290;
constexpr int kIndent = 22;

// Q and S convert between UTF-8 std::string and QString, so umlauts in paths and commands survive
// the round trip.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

QLabel* WrappedLabel(const char* name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Shows the text literally; Qt would otherwise guess from the content whether it is rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// Returns the pointer it was given, with its own type, so a widget can be created, named and
// assigned in one expression.
template <typename T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(name);
    return widget;
}

// A widget indented below the choice it belongs to.
QLayout* Indented(QWidget* widget) {
    // Created without a parent; the layout it is added to takes ownership.
    auto* row = new QHBoxLayout;
    row->addSpacing(kIndent);
    row->addWidget(widget, 1);
    return row;
}

// Returns an empty string when the user cancels, which btnTestenClick takes as "no test".
QString DefaultTestFileChooser(QWidget* parent) {
    return QFileDialog::getOpenFileName(parent, QString(), QString(), kTestFileFilter);
}

void DefaultUrlOpener(const std::string& url) { ShellOpen("Open", url, "", "", 0); }

}  // namespace

TfrmKonfig::TfrmKonfig(QWidget* parent)
    : TFormHook(parent),
      FFolderDialog(QtFolderDialog),
      FTestFileChooser(DefaultTestFileChooser),
      FUrlOpener(DefaultUrlOpener) {
    setObjectName("frmKonfig");
    setWindowTitle("Einstellungen");
    // A fixed frame with system menu and minimise button, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    BuildControls();
    FinishCreate();
}

TfrmKonfig::~TfrmKonfig() = default;

// The two build methods must run before the connects below, because they create btnTesten,
// btnVerz, the preset buttons and the link label, which are null until then.
void TfrmKonfig::BuildControls() {
    PageControlKonfiguration = Named(new QTabWidget(this), "PageControlKonfiguration");
    // Has no parent yet; addTab hands it to the tab widget, which then owns the page and
    // everything in it.
    TabDecoder = Named(new QWidget, "TabDecoder");
    auto* page = new QHBoxLayout(TabDecoder);
    page->addWidget(BuildDecoderColumn(), 1);
    page->addWidget(BuildInfoPanel());
    PageControlKonfiguration->addTab(TabDecoder, "Akustischer Fingerabdruck");

    btnOk = Named(new QPushButton("OK", this), "btnOk");
    btnAbbrechen = Named(new QPushButton("Abbrechen", this), "btnAbbrechen");
    btnOk->setDefault(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnOk);
    buttons->addWidget(btnAbbrechen);

    auto* form = new QVBoxLayout(this);
    form->addWidget(PageControlKonfiguration);
    form->addLayout(buttons);
    // Ties the window size to the size hint of its contents. The window therefore shrinks or grows
    // by itself when anzeigen hides or shows parts of the info panel.
    form->setSizeConstraint(QLayout::SetFixedSize);

    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnAbbrechen, &QPushButton::clicked, this, [this] { btnAbbrechenClick(); });
    connect(btnTesten, &QPushButton::clicked, this, [this] { btnTestenClick(); });
    connect(btnVerz, &QPushButton::clicked, this, [this] { btnVerzClick(); });
    // The number passed on is the preset that ApplyDecoderPreset receives, and the same one picks
    // the button's tool tip in BuildInfoPanel.
    connect(btnVoreinstellung1, &QPushButton::clicked, this, [this] { btnVoreinstellungClick(1); });
    connect(btnVoreinstellung2, &QPushButton::clicked, this, [this] { btnVoreinstellungClick(2); });
    connect(lblffmpegUrl, &QLabel::linkActivated, this, [this] { LabelUrlClick(); });
}

QWidget* TfrmKonfig::BuildDecoderColumn() {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);

    Label8 = WrappedLabel("Label8",
                          "Der Decoder wird zum Zugriff auf die Audiodaten der verschiedenen Dateiformat benötigt.  "
                          "Sie können hier optional einen externen Decoder konfigurieren der es Ihnen ermöglicht "
                          "weitere Formate zu verarbeiten die mit Windows normalerweise nicht lesen kann.",
                          column);
    rgDefaultDecoder = Named(new QRadioButton(kDefaultDecoderCaption), "rgDefaultDecoder");
    lbdefaultdecoder = WrappedLabel(
        "lbdefaultdecoder",
        "Es werden keine weiteren Einstellungen benötigt, installierte ACM Decoder werden verwendet.", column);
    rgExtDecoder = Named(new QRadioButton(kExtDecoderCaption), "rgExtDecoder");
    // One group for each pair of choices: ticking a button unticks its partner and leaves the
    // other pair alone. Show relies on this, as it only ever ticks.
    FDecoderChoice = new QButtonGroup(this);
    FDecoderChoice->addButton(rgDefaultDecoder);
    FDecoderChoice->addButton(rgExtDecoder);

    gbExtDecoder = Named(new QGroupBox("Einstellungen für externer Decoder"), "gbExtDecoder");
    auto* ext = new QVBoxLayout(gbExtDecoder);
    Label11 = WrappedLabel("Label11",
                           kCommandCaption,
                           gbExtDecoder);
    edtExtDecoderCmd = Named(new QLineEdit, "edtExtDecoderCmd");
    edtExtDecoderCmd->setMinimumWidth(420);

    GroupBox3 = Named(new QGroupBox("Performance- und Speichereinstellung"), "GroupBox3");
    auto* modes = new QVBoxLayout(GroupBox3);
    rgExtDecoderPipeMode =
        Named(new QRadioButton(kPipeModeCaption), "rgExtDecoderPipeMode");
    edtExtDecoderPipeParam = Named(new QLineEdit, "edtExtDecoderPipeParam");
    rgExtDecoderFileMode =
        Named(new QRadioButton(kFileModeCaption), "rgExtDecoderFileMode");
    FModeChoice = new QButtonGroup(this);
    FModeChoice->addButton(rgExtDecoderPipeMode);
    FModeChoice->addButton(rgExtDecoderFileMode);
    btnVerz = Named(new QPushButton(style()->standardIcon(QStyle::SP_DirOpenIcon), kWorkingFolderCaption), "btnVerz");
    edtextDecoderTempDir = Named(new QLineEdit, "edtextDecoderTempDir");
    // The user cannot type here; the text changes only through btnVerzClick and Show. Shown still
    // reads it, since a disabled field keeps its text.
    edtextDecoderTempDir->setReadOnly(true);
    edtextDecoderTempDir->setEnabled(false);
    auto* folderRow = new QHBoxLayout;
    folderRow->addSpacing(kIndent);
    folderRow->addWidget(btnVerz);
    folderRow->addWidget(edtextDecoderTempDir, 1);
    modes->addWidget(rgExtDecoderPipeMode);
    modes->addLayout(Indented(edtExtDecoderPipeParam));
    modes->addWidget(rgExtDecoderFileMode);
    modes->addLayout(folderRow);

    btnTesten = Named(new QPushButton("Einstellungen testen"), "btnTesten");
    auto* testRow = new QHBoxLayout;
    testRow->addStretch(1);
    testRow->addWidget(btnTesten);
    ext->addWidget(Label11);
    ext->addWidget(edtExtDecoderCmd);
    ext->addWidget(GroupBox3);
    ext->addLayout(testRow);

    layout->addWidget(Label8);
    layout->addSpacing(6);
    layout->addWidget(rgDefaultDecoder);
    layout->addLayout(Indented(lbdefaultdecoder));
    layout->addWidget(rgExtDecoder);
    layout->addWidget(gbExtDecoder);
    layout->addStretch(1);
    return column;
}

QWidget* TfrmKonfig::BuildInfoPanel() {
    auto* panel = Named(new QFrame, "pnlInfo");
    panel->setFrameShape(QFrame::StyledPanel);
    pnlInfo = panel;
    auto* layout = new QVBoxLayout(panel);

    auto* ffmpeg = Named(new QWidget(panel), "pnlffmpeg");
    pnlffmpeg = ffmpeg;
    auto* ffmpegLayout = new QVBoxLayout(ffmpeg);
    ffmpegLayout->setContentsMargins(0, 0, 0, 0);
    ffmpegLayout->addWidget(WrappedLabel("lblffmpegText", kFFmpegText, ffmpeg));
    auto* download = WrappedLabel("lblffmpegDownload", "FFmpeg Download", ffmpeg);
    QFont bold = download->font();
    bold.setBold(true);
    download->setFont(bold);
    ffmpegLayout->addWidget(download);
    // Stays empty here; anzeigen puts the link in on each call, and likewise the captions of the
    // two preset buttons.
    lblffmpegUrl = Named(new QLabel(ffmpeg), "lblffmpegUrl");
    lblffmpegUrl->setTextFormat(Qt::RichText);
    // With this off, a click emits linkActivated instead of opening the address itself, so it
    // reaches FUrlOpener.
    lblffmpegUrl->setOpenExternalLinks(false);
    lblffmpegUrl->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    ffmpegLayout->addWidget(lblffmpegUrl);

    Label17 = WrappedLabel("Label17",
                           "Klicken Sie auf das Konfigurationsbutton für den Encoder, alle nötigen Einstellungen "
                           "werden damit automatisch eingetragen.",
                           panel);
    btnVoreinstellung1 = Named(new QPushButton(panel), "btnVoreinstellung1");
    btnVoreinstellung2 = Named(new QPushButton(panel), "btnVoreinstellung2");
    // The captions speak of Windows builds; the tip names the program a preset runs here.
    btnVoreinstellung1->setToolTip(Q(DecoderPresetProgram(1)));
    btnVoreinstellung2->setToolTip(Q(DecoderPresetProgram(2)));
    Label6 = WrappedLabel("Label6", "Tuning Tipp: Verwenden Sie die 64 Bit Version dieser Anwendung und des Decoders.",
                          panel);

    layout->addWidget(ffmpeg);
    layout->addSpacing(10);
    layout->addWidget(Label17);
    layout->addWidget(btnVoreinstellung1);
    layout->addWidget(btnVoreinstellung2);
    layout->addSpacing(10);
    layout->addWidget(Label6);
    layout->addStretch(1);
    return panel;
}

// The panel's texts wrap, its buttons do not: it is as wide as its widest caption needs.
void TfrmKonfig::FitInfoPanel() {
    // Needs the final captions, so anzeigen calls it after setting them. With a widest button of
    // 300, margins of 9 on each side and a frame of 1, the panel gets 300 + 18 + 2 = 320 pixels;
    // with a button of 200 the sum is 220 and the minimum of 290 applies.
    const QMargins margins = pnlInfo->layout()->contentsMargins();
    const int buttons = std::max(btnVoreinstellung1->sizeHint().width(), btnVoreinstellung2->sizeHint().width());
    pnlInfo->setFixedWidth(std::max(kInfoPanelWidth, buttons + margins.left() + margins.right() + 2 * pnlInfo->frameWidth()));
}

bool TfrmKonfig::anzeigen(TDecoderSettings& settings, bool storeApp) {
    // The dialog object is reused, so the tab is set again on every call.
    PageControlKonfiguration->setCurrentWidget(TabDecoder);
    // The store package gets one preset button and no download panel.
    const bool full = !storeApp;
    btnVoreinstellung1->setText(full ? kPreset1Caption : kStorePresetCaption);
    btnVoreinstellung2->setText(full ? kPreset2Caption : kStorePresetCaption);
    // The store variant keeps the second button, so its single button applies preset 2. The first
    // one gets the same caption although hidden, because FitInfoPanel measures both.
    btnVoreinstellung1->setVisible(full);
    btnVoreinstellung2->setVisible(true);
    pnlffmpeg->setVisible(full);
    FitInfoPanel();
    // Both %1 marks are replaced by the one argument, so the address is link target and visible
    // text alike.
    lblffmpegUrl->setText(QString("<a href=\"%1\">%1</a>").arg(kFFmpegDownloadUrl));
    Show(DecoderSettingsForDisplay(settings));

    // Accepted comes only from btnOkClick when the outcome says to store. Every other way out
    // leaves the caller's settings untouched.
    if (exec() != QDialog::Accepted) return false;
    settings = DecoderSettingsToStore(Shown());
    return true;
}

// Ticks one button of each pair and lets the button group clear the other; unticking the checked
// button of an exclusive group would have no effect.
void TfrmKonfig::Show(const TDecoderSettings& shown) {
    (shown.extDecoderVerwenden ? rgExtDecoder : rgDefaultDecoder)->setChecked(true);
    (shown.extDecoderPipeModus ? rgExtDecoderPipeMode : rgExtDecoderFileMode)->setChecked(true);
    edtExtDecoderCmd->setText(Q(shown.extDecoderCmd));
    edtExtDecoderPipeParam->setText(Q(shown.extDecoderPipeoutParam));
    edtextDecoderTempDir->setText(Q(shown.extDecoderTempDir));
}

// Starts from a fresh TDecoderSettings, so a field without a line here carries the struct's
// default. A new setting needs its line both here and in Show.
TDecoderSettings TfrmKonfig::Shown() const {
    TDecoderSettings shown;
    shown.extDecoderVerwenden = rgExtDecoder->isChecked();
    shown.extDecoderPipeModus = rgExtDecoderPipeMode->isChecked();
    shown.extDecoderCmd = S(edtExtDecoderCmd->text());
    shown.extDecoderPipeoutParam = S(edtExtDecoderPipeParam->text());
    shown.extDecoderTempDir = S(edtextDecoderTempDir->text());
    return shown;
}

void TfrmKonfig::ShowMessages(const std::vector<TDecoderMessage>& messages) {
    for (const TDecoderMessage& message : messages) ShowMessageBox(message.kind, message.text);
}

// The window closes either way, after the messages. When the outcome is not to be stored, it ends
// like a cancel and anzeigen returns false.
void TfrmKonfig::btnOkClick() {
    const TDecoderOkOutcome outcome = DecoderSettingsOk(Shown());
    ShowMessages(outcome.messages);
    if (outcome.store)
        accept();
    else
        QDialog::reject();
}

void TfrmKonfig::btnAbbrechenClick() { reject(); }

// The cancel button and Escape both arrive here, so this one test blocks them while the decoder
// runs.
void TfrmKonfig::reject() {
    if (!FTesting) QDialog::reject();
}

void TfrmKonfig::closeEvent(QCloseEvent* event) {
    if (FTesting) {
        // A close event can also come from the program or the system, which disabling the window
        // does not prevent. Ignoring it keeps the window open.
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// One snapshot is both checked and tested. Messages are shown even when the test may start, and a
// cancelled file choice ends the method without running anything.
void TfrmKonfig::btnTestenClick() {
    const TDecoderSettings shown = Shown();
    std::vector<TDecoderMessage> messages;
    const bool canStart = DecoderTestCanStart(shown, messages);
    ShowMessages(messages);
    if (!canStart) return;
    const QString file = FTestFileChooser(this);
    if (file.isEmpty()) return;
    ShowMessages(RunTestWhileRepainting(shown, S(file)).messages);
}

// The decoder may run for up to a minute; the window stays disabled but keeps painting, and
// neither closing nor Escape ends it meanwhile.
TDecoderTestResult TfrmKonfig::RunTestWhileRepainting(const TDecoderSettings& shown, const std::string& file) {
    // Set before the nested loop can deliver a close event and cleared only after the thread has
    // ended, so reject and closeEvent refuse for the whole run.
    FTesting = true;
    // Disabling the window takes the keyboard focus away; it goes back where it was afterwards.
    const QPointer<QWidget> focus = focusWidget();
    setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TDecoderTestResult result;
    QEventLoop loop;
    // The worker uses this method's locals by reference, which is sound because join comes before
    // the return. result is written only by the worker and read only after the join. FTestLimits
    // is read there too and must not change meanwhile.
    std::thread worker([&] {
        result = RunDecoderTest(shown, file, FTestLimits);
        // Queued, so quit runs on the GUI thread from inside the loop. If the worker finishes
        // before exec has started, the event simply waits; a direct quit at that moment would be
        // lost and the loop would never end.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // Paint events, timers and the queued quit still get through; mouse and keyboard input does
    // not.
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    worker.join();
    QApplication::restoreOverrideCursor();
    setEnabled(true);
    // Has to follow setEnabled(true), since a disabled widget does not accept the focus. The
    // pointer is null if nothing had the focus or the widget has been deleted since.
    if (focus) focus->setFocus(Qt::OtherFocusReason);
    FTesting = false;
    return result;
}

// The folder choice starts at the folder chosen last in this run, hands the choice back with a
// trailing delimiter and brings this window to the front again.
void TfrmKonfig::btnVerzClick() {
    ShowMessageBox(MessageKind::Information, WorkingFolderTipText(S(edtextDecoderTempDir->text())));
    std::string folder;
    // When no folder is chosen, the field keeps its old text. A new folder reaches the settings
    // only through OK.
    if (ChooseFolder(folder, this, FFolderDialog)) edtextDecoderTempDir->setText(Q(folder));
}

// Applies the preset to a copy of what the window shows, so unsaved edits in fields the preset
// leaves alone are kept. If it cannot be applied, the window stays as it is and no message
// appears. Nothing is stored before OK.
void TfrmKonfig::btnVoreinstellungClick(int preset) {
    TDecoderSettings shown = Shown();
    TDecoderMessage message;
    if (!ApplyDecoderPreset(preset, shown, message)) return;
    Show(shown);
    ShowMessageBox(message.kind, message.text);
}

// Opens the constant itself; the address that linkActivated delivers is not used.
void TfrmKonfig::LabelUrlClick() { FUrlOpener(kFFmpegDownloadUrl); }

}  // namespace melvane
