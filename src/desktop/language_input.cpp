/*
 * Lets the user type a two-letter code in a modal box and hands back the text or nothing. The
 * validator only limits what can be typed; IsTwoLetterLanguageCode decides both whether OK is
 * enabled and whether AskLanguageCode accepts the result, so the button and the returned value
 * follow the same rule.
 */
#include "desktop/language_input.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "server/melvane_glob_unit.h"

namespace melvane {

TLanguageCodeDialog::TLanguageCodeDialog(QWidget* parent, const std::string& current)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint), FEdit(new QLineEdit(this)) {
    setObjectName("Sprachcode");
    setWindowTitle("Sprachcode eingeben");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel("Bitte Sprachcode eingeben (zweistellig):", this));
    FEdit->setObjectName("edtSprachcode");
    FEdit->setText(QString::fromStdString(current));
    // The pattern also takes none or one letter, since the field passes through those states while
    // typing: "D" is accepted here but leaves OK disabled.
    FEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(R"(\s*[A-Za-z]{0,2}\s*)"), FEdit));
    layout->addWidget(FEdit);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    FOk = buttons->button(QDialogButtonBox::Ok);
    FOk->setText("OK");
    buttons->button(QDialogButtonBox::Cancel)->setText("Abbrechen");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(FEdit, &QLineEdit::textChanged, this, &TLanguageCodeDialog::UpdateOk);
    // The current code was filled in before textChanged was connected, so the button's first state
    // has to be set by hand.
    UpdateOk();
    setMinimumWidth(320);
}

std::string TLanguageCodeDialog::Text() const { return FEdit->text().toStdString(); }

void TLanguageCodeDialog::UpdateOk() { FOk->setEnabled(IsTwoLetterLanguageCode(Text())); }

std::optional<std::string> AskLanguageCode(QWidget* parent, const std::string& current) {
    TLanguageCodeDialog dialog(parent, current);
    if (dialog.exec() != QDialog::Accepted || !IsTwoLetterLanguageCode(dialog.Text())) return std::nullopt;
    // The text goes back as typed, including blanks around the letters.
    return dialog.Text();
}

}  // namespace melvane
