#pragma once
// The folder choice "Bitte Verzeichnis wählen" (used by the decoder settings window): starts in
// the folder chosen last in this run and hands back the choice with a trailing path delimiter.
// Main thread only.
#include <functional>
#include <string>

#include <QString>

class QWidget;

namespace melvane {

// Shows a folder dialog and returns the chosen folder, empty on Cancel.
using TFolderDialog = std::function<QString(QWidget* owner, const QString& caption, const QString& startFolder)>;
// Qt's folder dialog with an edit field and a button for new folders.
QString QtFolderDialog(QWidget* owner, const QString& caption, const QString& startFolder);

// On OK: `folder` := the choice with a trailing delimiter, remembered for the next call, true.
// On Cancel: `folder` := empty, false. A visible owner is brought to the front again.
bool ChooseFolder(std::string& folder, QWidget* owner, const TFolderDialog& dialog = QtFolderDialog);

// The folder chosen last in this run (empty at first).
std::string LastChosenFolder();

}  // namespace melvane
