#pragma once
// The information window "Produktinformationen": version and build date, the maker, links to
// the web site, the privacy statement, the update check, feedback and donations. What each
// control opens comes from the product information unit; opening and mailing are handed in, so
// the window only shows and forwards. Main thread only.
#include <functional>
#include <string>

#include "desktop/formhook_unit.h"
#include "server/menucommands_unit.h"

class QLabel;
class QPushButton;

namespace melvane {

class Tinfoform : public TFormHook {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 512;
    static constexpr int kClientHeight = 511;

    struct TActions {
        TDocumentOpener open = OpenWithDesktop;  // web addresses
        std::function<void()> feedback;          // send report "Feedback"
        std::function<void()> help;              // the help action
    };

    Tinfoform(QWidget* parent, std::string versionText, std::string buildDate, TActions actions);

    // Fills the version lines and shows the window modally.
    void anzeigen();
    // The same lines without waiting (screenshots).
    void FillLines();

    QLabel* label_info() const { return Flabel_info; }
    QLabel* label_info2() const { return Flabel_info2; }

private:
    QLabel* AddText(const QString& text, int top, int height, bool bold = false);
    QLabel* AddLink(const QString& name, const QString& text, const QString& hint, int top,
                    const std::function<void()>& click);
    QPushButton* AddButton(const QString& name, const QString& caption, int left, int top, int width);
    void Open(const std::string& address);

    std::string FVersionText;
    std::string FBuildDate;
    TActions FActions;
    QLabel* Flabel_info = nullptr;
    QLabel* Flabel_info2 = nullptr;
};

}  // namespace melvane
