#pragma once
// The cache update's progress window: a small tool window at the bottom right of its monitor's
// work area with the current step, a bar for the files and one for the bytes of the current
// file. Closing it only hides it; the update goes on. Main thread only.
#include <string>

#include <QWidget>

#include "server/frmcacheupdate_unit.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace melvane {

class TfrmcacheupdateWindow : public QWidget, public TCacheUpdateDisplay {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 571;
    static constexpr int kClientHeight = 67;
    static constexpr const char* kInfoText =
        "Pallisto läd den für die Titeleridentifikation benötigten Teil der Datenbank herunter.\r\r"
        "Dies ermöglicht es, die Titelerkennung auf Ihrem lokalen PC auszuführen. Lediglich Metadaten und "
        "akustische Fingerabdrücke werden im nächsten Schritt anonym mit der zentralen Datenbank ausgetauscht.\r\r"
        "Bei der ersten Verwendung muss ein voller Download durchgeführt werden, dieser kann etwas dauern. Bei "
        "jeder weiteren Verwendung werden nur noch neue Daten heruntergeladen";

    explicit TfrmcacheupdateWindow(QWidget* parent = nullptr);

    void ShowAtStart() override;
    void SetAction(const std::string& caption) override;
    void SetMainBar(int32_t maximum, int32_t position) override;
    void SetFileBar(int32_t maximum, int32_t position) override;
    void SetBarsFull() override;
    void HideAfterReady() override;
    // A warning box, queued so that the update goes on while the user reads it.
    void ShowProblem(const std::string& text) override;

    // The whole caption of lblAction (the label shows it shortened when it does not fit).
    QString ActionCaption() const { return FAction; }
    QLabel* lblAction() const { return FlblAction; }
    QProgressBar* ProgressBarMain() const { return FProgressBarMain; }
    QProgressBar* ProgressBarFile() const { return FProgressBarFile; }
    QToolButton* img_info() const { return Fimg_info; }

public slots:
    void img_infoClick();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void ShowCaption();

    QString FAction;
    QWidget* Fpnlstatus;
    QLabel* FLabel1;
    QLabel* FlblAction;
    QToolButton* Fimg_info;
    QProgressBar* FProgressBarMain;
    QProgressBar* FProgressBarFile;
};

}  // namespace melvane
