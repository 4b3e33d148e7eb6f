#pragma once
// The decoder settings window: built-in codecs or an external decoder command in pipe or file
// mode, two FFmpeg presets, and a test that runs the command on a file the user picks. The
// rules (what OK stores, the presets, the test and its texts) live in afp/decoderkonfig_unit;
// this window shows, asks and forwards. Its messages go through the message-box interface
// (platform/msgbox.h).
//
// One instance serves the whole run; every anzeigen refills it from the settings, so edits
// that were cancelled are forgotten. Runs on the GUI thread only; the decoder test runs on a
// thread of its own while the window, disabled, keeps repainting.
#include <QString>
#include <functional>
#include <string>

#include "afp/decoderkonfig_unit.h"
#include "desktop/folderchoice_unit.h"
#include "desktop/formhook_unit.h"

class QButtonGroup;
class QFrame;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QWidget;

namespace melvane {

// The FFmpeg download page that the link opens.
inline constexpr const char* kFFmpegDownloadUrl = "https://ffmpeg.org/download.html";

class TfrmKonfig : public TFormHook {
    Q_OBJECT

public:
    // Picks the file for the decoder test; empty when cancelled.
    using TestFileChooser = std::function<QString(QWidget* parent)>;
    // Opens a web address with the desktop's handler.
    using UrlOpener = std::function<void(const std::string& url)>;

    explicit TfrmKonfig(QWidget* parent = nullptr);
    ~TfrmKonfig() override;

    // Fills the window from `settings` and shows it modally. Only when it closes with OK are the
    // values written back into `settings`; then true. storeApp: the packaged variant (one preset
    // button, no FFmpeg panel).
    bool anzeigen(TDecoderSettings& settings, bool storeApp);

    // Tests replace the dialogs and the opener.
    void SetFolderDialog(TFolderDialog dialog) { FFolderDialog = std::move(dialog); }
    void SetTestFileChooser(TestFileChooser chooser) { FTestFileChooser = std::move(chooser); }
    void SetUrlOpener(UrlOpener opener) { FUrlOpener = std::move(opener); }
    void SetTestLimits(const TDecoderTestLimits& limits) { FTestLimits = limits; }

    // What the window shows now, as settings (texts untrimmed).
    TDecoderSettings Shown() const;

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildControls();
    QWidget* BuildDecoderColumn();
    QWidget* BuildInfoPanel();
    void FitInfoPanel();
    void Show(const TDecoderSettings& shown);
    void ShowMessages(const std::vector<TDecoderMessage>& messages);

    void btnOkClick();
    void btnAbbrechenClick();
    void btnTestenClick();
    void btnVerzClick();
    void btnVoreinstellungClick(int preset);
    void LabelUrlClick();
    TDecoderTestResult RunTestWhileRepainting(const TDecoderSettings& shown, const std::string& file);

    QTabWidget* PageControlKonfiguration = nullptr;
    QWidget* TabDecoder = nullptr;
    QLabel* Label8 = nullptr;
    QRadioButton* rgDefaultDecoder = nullptr;
    QLabel* lbdefaultdecoder = nullptr;
    QRadioButton* rgExtDecoder = nullptr;
    QGroupBox* gbExtDecoder = nullptr;
    QLabel* Label11 = nullptr;
    QLineEdit* edtExtDecoderCmd = nullptr;
    QGroupBox* GroupBox3 = nullptr;
    QRadioButton* rgExtDecoderPipeMode = nullptr;
    QLineEdit* edtExtDecoderPipeParam = nullptr;
    QRadioButton* rgExtDecoderFileMode = nullptr;
    QPushButton* btnVerz = nullptr;
    QLineEdit* edtextDecoderTempDir = nullptr;
    QPushButton* btnTesten = nullptr;
    QFrame* pnlInfo = nullptr;
    QWidget* pnlffmpeg = nullptr;
    QLabel* lblffmpegUrl = nullptr;
    QPushButton* btnVoreinstellung1 = nullptr;
    QPushButton* btnVoreinstellung2 = nullptr;
    QLabel* Label17 = nullptr;
    QLabel* Label6 = nullptr;
    QPushButton* btnOk = nullptr;
    QPushButton* btnAbbrechen = nullptr;
    QButtonGroup* FDecoderChoice = nullptr;
    QButtonGroup* FModeChoice = nullptr;

    TFolderDialog FFolderDialog;
    TestFileChooser FTestFileChooser;
    UrlOpener FUrlOpener;
    TDecoderTestLimits FTestLimits;
    bool FTesting = false;
};

}  // namespace melvane
