#pragma once
// "Metadatenabfrage", the dialog client's only window: asks the server for the metadata of one
// media file, shows every element of the reply in a name/value grid and, on "Übernehmen",
// writes the reply's values into the file (clients/communitytags_apply_unit.h does the work).
//
// Threads: everything runs in the main thread except the request client's callbacks, which run
// in its reader thread and do nothing but post ReplyReceivedMessage to this window (a queued
// event). Closing the window and the destructor free the request client first; that ends its
// reader thread, so nothing is posted to a window that is gone.
//
// Messages go through ShowMessageBox (platform/msgbox.h): the program installs modal Qt
// message boxes, the tests a recorder. Errors that the original design hands to the
// application's standard error display are shown as error messages.
#include <QEvent>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "clients/melvaneclient_share_unit.h"

class QAction;
class QLabel;
class QPushButton;
class QTableWidget;

namespace melvane {

class TMelvaneClient;

class TMelvaneClientDlg : public QWidget {
public:
    // Window messages of the program's own, posted to the window itself.
    static constexpr QEvent::Type StartRequestMessage = static_cast<QEvent::Type>(2025);
    static constexpr QEvent::Type ReplyReceivedMessage = static_cast<QEvent::Type>(2026);

    // Asks for a media file; nothing when the user cancelled.
    using FileChooser = std::function<std::optional<std::string>(QWidget* parent)>;
    // The file-open dialog "Mediendateien".
    static std::optional<std::string> ChooseMediaFile(QWidget* parent);

    // `fileArgument` is the first command-line argument ("" when there is none). The request
    // starts once the event loop runs.
    explicit TMelvaneClientDlg(std::string fileArgument, FileChooser chooseFile = &ChooseMediaFile,
                               QWidget* parent = nullptr);
    ~TMelvaneClientDlg() override;

    const std::string& FileName() const { return fFilename; }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CreateControls();
    void PlaceCornerControls();
    void OnStartRequest();
    void OnReplyReceived();
    void ShowReply(const std::string& reply);
    void FillValueList(const client::TClientApiResponse& response);
    void OnCommunityTagsUebernehmen();
    void OnActionCopy();
    void FreeRequestClient();

    std::string fFileArgument;
    FileChooser fChooseFile;
    std::string fFilename;
    std::unique_ptr<TMelvaneClient> fMelvaneClient;
    // The parsed result reply; what "Übernehmen" writes (never the grid's cells).
    std::optional<client::TClientApiResponse> fResultXML;
    bool fReplyHandled = false;

    QTableWidget* ValueList = nullptr;
    QWidget* PanelLoading = nullptr;
    QLabel* ImageLoading = nullptr;
    QPushButton* btnCommunityTagsUebernehmen = nullptr;
    QAction* ActionCopy = nullptr;
};

}  // namespace melvane
