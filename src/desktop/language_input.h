#pragma once
// The input box of "Sprachcode eingeben": caption "Sprachcode eingeben", prompt "Bitte
// Sprachcode eingeben (zweistellig):", pre-filled with the current code. Only letters can be
// typed, and OK is enabled only while the field holds exactly two of them (blanks around them
// allowed). Main thread only.
#include <optional>
#include <string>

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace melvane {

class TLanguageCodeDialog : public QDialog {
    Q_OBJECT
public:
    TLanguageCodeDialog(QWidget* parent, const std::string& current);

    QLineEdit* Edit() const { return FEdit; }
    QPushButton* OkButton() const { return FOk; }
    std::string Text() const;

private:
    void UpdateOk();

    QLineEdit* FEdit;
    QPushButton* FOk;
};

// Shows the box; the text on OK, nothing on Cancel.
std::optional<std::string> AskLanguageCode(QWidget* parent, const std::string& current);

}  // namespace melvane
