/*
 * Runs a folder dialog, passed in as a function so that another can take its place, and keeps the
 * last choice in a function-local static. Cancel empties the caller's folder but leaves the
 * remembered one, so the next dialog still starts there.
 */
#include "desktop/folderchoice_unit.h"

#include <QFileDialog>
#include <QWidget>

namespace melvane {

namespace {

std::string& LastFolder() {
    static std::string folder;
    return folder;
}

}  // namespace

QString QtFolderDialog(QWidget* owner, const QString& caption, const QString& startFolder) {
    return QFileDialog::getExistingDirectory(owner, caption, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
}

bool ChooseFolder(std::string& folder, QWidget* owner, const TFolderDialog& dialog) {
    const QString chosen = dialog(owner, "Bitte Verzeichnis wählen", QString::fromStdString(LastFolder()));
    bool ok = !chosen.isEmpty();
    if (ok) {
        folder = chosen.toStdString();
        // back() needs a non-empty string, which ok ensures; "/music" becomes "/music/", while "/"
        // stays as it is.
        if (folder.back() != '/') folder += '/';
        LastFolder() = folder;
    } else {
        folder.clear();
    }
    if (owner != nullptr && owner->isVisible()) {
        owner->raise();
        owner->activateWindow();
    }
    return ok;
}

std::string LastChosenFolder() { return LastFolder(); }

}  // namespace melvane
