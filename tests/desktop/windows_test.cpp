// The shell's windows and dialogs one by one: captions, controls, what their buttons forward.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include "desktop/exception_hook.h"
#include "desktop/folderchoice_unit.h"
#include "desktop/formhook_unit.h"
#include "desktop/frmcacheupdate_window.h"
#include "desktop/informationen_window.h"
#include "desktop/language_input.h"
#include "desktop/meminfo_window.h"
#include "desktop/failing_handler.h"
#include "desktop/modal_driver.h"
#include "desktop/qt_msgbox.h"
#include "server/debug_unit.h"
#include "server/message_script.h"

using namespace melvane;
using melvane::testing::MessageScript;
using melvane::testing::ModalDriver;

namespace {

// Searches all descendants for exactly this text and returns the first match, or null if there is
// none. Tests can thus check for a wording simply by checking the pointer.
QLabel* LabelWithText(QWidget& window, const QString& text) {
    for (QLabel* label : window.findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

// The text includes the mnemonic's ampersand, so a button has to be asked for as "&Hilfe", not
// "Hilfe".
QPushButton* ButtonWithText(QWidget& window, const QString& text) {
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->text() == text) return button;
    return nullptr;
}

// A message box run by the Qt handler, answered by the driver.
MessageAnswer AskThroughQt(MessageKind kind, const std::string& text, MessageButtons buttons, ModalDriver& user) {
    TQtMessageBoxes boxes;
    // The call blocks until the box is closed, so the caller must have queued its answer in the
    // driver before. The handler lives just as long as this function.
    const MessageAnswer answer = ShowMessageBox(kind, text, buttons);
    // A step left over would mean that fewer boxes appeared than the test had prepared for.
    EXPECT_TRUE(user.Finished());
    return answer;
}

// The part of a label its text covers: the whole label for wrapped text, else the text's width.
QRect TextArea(const QLabel& label) {
    // Wrapped text can fill any part of its label and an image has no text to measure, so both
    // count with their full geometry.
    if (label.wordWrap() || !label.pixmap().isNull()) return label.geometry();
    QRect area = label.geometry();
    // A text of 120 pixels in a label 300 wide counts as 120, so a control may lie over the
    // label's empty right part. setWidth keeps the left edge, which fits left-aligned text. The
    // minimum keeps the area within the label if the text is too long.
    area.setWidth(std::min(area.width(), QFontMetrics(label.font()).horizontalAdvance(label.text())));
    return area;
}

// What a user would find wrong in a window laid out by hand: a text cut off by its label, or a
// text running into another control.
void ExpectTextsFitAndDoNotOverlap(QWidget& window) {
    const QList<QLabel*> labels = window.findChildren<QLabel*>();
    for (const QLabel* label : labels) {
        // isVisibleTo asks whether the label would be seen if the window were shown, so the check
        // also works on a window that was never shown. Images have no text to fit and are skipped.
        if (!label->isVisibleTo(&window) || !label->pixmap().isNull()) continue;
        const QFontMetrics metrics(label->font());
        if (label->wordWrap()) {
            // For wrapped text the width is given and the height is what can run out, so the
            // height needed at the present width is compared with the label's own.
            EXPECT_LE(label->heightForWidth(label->width()), label->height()) << label->text().toStdString();
        } else {
            EXPECT_LE(metrics.horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
            EXPECT_LE(metrics.height(), label->height()) << label->text().toStdString();
        }
        EXPECT_TRUE(window.rect().contains(label->geometry())) << label->text().toStdString();
    }
    QList<QWidget*> controls;
    // Geometry is relative to the parent. Labels inside another widget are left out because their
    // rectangles could not be compared with those of the window's direct children.
    for (QLabel* label : labels)
        if (label->isVisibleTo(&window) && label->parentWidget() == &window) controls << label;
    for (QPushButton* button : window.findChildren<QPushButton*>())
        if (button->isVisibleTo(&window)) controls << button;
    for (int i = 0; i < controls.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a control with itself.
        for (int j = i + 1; j < controls.size(); ++j) {
            const auto area = [](QWidget* control) {
                auto* label = qobject_cast<QLabel*>(control);
                return label != nullptr ? TextArea(*label) : control->geometry();
            };
            // Rectangles intersect when they share at least one pixel, so controls that merely
            // touch are accepted.
            EXPECT_FALSE(area(controls[i]).intersects(area(controls[j])))
                << controls[i]->objectName().toStdString() << " / " << controls[j]->objectName().toStdString();
        }
    }
}

}  // namespace

TEST(QtMessageBoxes, KindsButtonsAndLineBreaks) {
    struct Case {
        MessageKind kind;
        MessageButtons buttons;
        QString click;
        MessageAnswer expected;
        QString title;
        QMessageBox::Icon icon;
        QStringList captions;
    };
    // The yes/no question appears twice with different clicks; a handler that returned a fixed
    // answer would pass one of the two rows but not both.
    const Case cases[] = {
        {MessageKind::Confirmation, MessageButtons::YesNo, "&Nein", MessageAnswer::No, "Bestätigung",
         QMessageBox::Question, {"&Ja", "&Nein"}},
        {MessageKind::Confirmation, MessageButtons::YesNo, "&Ja", MessageAnswer::Yes, "Bestätigung",
         QMessageBox::Question, {"&Ja", "&Nein"}},
        {MessageKind::Warning, MessageButtons::OkAbort, "OK", MessageAnswer::Ok, "Warnung", QMessageBox::Warning,
         {"OK", "Abbrechen"}},
        {MessageKind::Error, MessageButtons::Ok, "OK", MessageAnswer::Ok, "Fehler", QMessageBox::Critical, {"OK"}},
        {MessageKind::Information, MessageButtons::Ok, "OK", MessageAnswer::Ok, "Information",
         QMessageBox::Information, {"OK"}},
    };
    for (const auto& c : cases) {
        // A new driver for each row starts with an empty record, so exactly one box must be found
        // after each call.
        ModalDriver user;
        user.Answer(c.click);
        // The text mixes three kinds of line break. Each pair, \n\r or \r\n, must become one \n
        // and not two, and a lone \r becomes one as well, which gives four lines without blank
        // ones between them.
        EXPECT_EQ(AskThroughQt(c.kind, "eins\n\rzwei\r\ndrei\rvier", c.buttons, user), c.expected);
        ASSERT_EQ(user.boxes.size(), 1u);
        EXPECT_EQ(user.boxes[0].text, "eins\nzwei\ndrei\nvier");
        EXPECT_EQ(user.boxes[0].title, c.title);
        EXPECT_EQ(user.boxes[0].icon, c.icon);
        QStringList shown = user.boxes[0].buttons;
        // Both lists are sorted because it matters here which buttons exist, not the order in
        // which the box returns them.
        shown.sort();
        QStringList expected = c.captions;
        expected.sort();
        EXPECT_EQ(shown, expected);
    }
}

TEST(QtMessageBoxes, AQuestionFromAnotherThreadWaitsForTheUser) {
    TQtMessageBoxes boxes;
    ModalDriver user;
    user.Answer("&Ja");
    // Starting with Cancel makes sure that a Yes at the end can only have come from the box.
    MessageAnswer answer = MessageAnswer::Cancel;
    bool finished = false;
    std::thread worker([&] {
        answer = ShowMessageBox(MessageKind::Confirmation, "Weiter?", MessageButtons::YesNo);
        finished = true;
    });
    // The main thread has to run its event loop while the worker waits, since the box is shown and
    // answered there. Joining at once would block both threads for good.
    EXPECT_TRUE(QTest::qWaitFor([&] { return user.Finished(); }, 10000));
    // The step is taken off the queue before the worker has its answer, so the wait alone is not
    // enough. The join makes sure both variables are written before this thread reads them, so no
    // lock or atomic is needed.
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_EQ(answer, MessageAnswer::Yes);
}

TEST(MemoryWindow, CaptionSizeFlagsAndFixedFont) {
    // The supplied text is "x", yet the memo must still show its waiting text below: constructing
    // the window does not load anything.
    Tmemoryinfo window(nullptr, [] { return std::string("x"); });
    EXPECT_EQ(window.windowTitle(), "dyn. memory info");
    EXPECT_EQ(window.size(), QSize(741, 315));
    EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window.Memo()->isReadOnly());
    EXPECT_TRUE(QFontInfo(window.Memo()->font()).fixedPitch());
    EXPECT_EQ(window.Memo()->toPlainText(), "einen moment bitte....");
    window.show();
    // The memo's geometry is compared after show(), when the layout has been applied.
    EXPECT_EQ(window.Memo()->geometry(), window.rect());  // the text fills the window
}

TEST(MemoryWindow, RefreshesEvery5000msOnlyWhileVisible) {
    int loads = 0;
    // The counter is part of the text, so each check shows both that a load took place and how
    // many there were: 1 on showing, 2 on the tick, 3 on showing again.
    Tmemoryinfo window(nullptr, [&] { return "Stand " + std::to_string(++loads); });
    EXPECT_FALSE(window.Timer()->isActive());
    window.ShowNow();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(window.Memo()->toPlainText(), "Stand 1");
    EXPECT_TRUE(window.Timer()->isActive());
    EXPECT_EQ(window.Timer()->interval(), 5000);
    EXPECT_FALSE(window.Timer()->isSingleShot());
    // The timer's tick, driven here instead of waited for.
    ASSERT_TRUE(QMetaObject::invokeMethod(window.Timer(), "timeout", Qt::DirectConnection));
    EXPECT_EQ(window.Memo()->toPlainText(), "Stand 2");
    window.hide();
    // Hiding has to stop the timer, otherwise the heap figures would be collected every five
    // seconds for a window nobody sees.
    EXPECT_FALSE(window.Timer()->isActive());
    window.ShowNow();
    EXPECT_TRUE(window.Timer()->isActive());
    EXPECT_EQ(loads, 3);
}

TEST(MemoryWindow, ShowsTheHeapLinesByDefault) {
    Tmemoryinfo window;
    window.datenladen();
    const QStringList lines = window.Memo()->toPlainText().split('\n');
    // split keeps empty parts, so a line break after the last line would give an eleventh entry
    // and fail here.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_TRUE(lines[0].startsWith("ReservedSmallBlockCount:         "));
    // The label with its colon and two blanks is 33 characters long and the number is padded to
    // 19, so the line has 52 characters however large the value is.
    EXPECT_EQ(lines[1].size(), QString("ReservedSmallBlockAddressSpace:  ").size() + 19);
}

class InformationWindowTest : public ::testing::Test {
protected:
    // The actions write to the fixture instead of opening a browser, a mail program or the manual.
    // They capture this, so the window is declared last and is destroyed before the members its
    // callbacks use.
    InformationWindowTest() {
        Tinfoform::TActions actions;
        actions.open = [this](const std::string& address) {
            opened.push_back(address);
            return 0;
        };
        actions.feedback = [this] { ++feedbacks; };
        actions.help = [this] { ++helps; };
        window = std::make_unique<Tinfoform>(nullptr, "3.05a 64Bit", "24.12.2024", actions);
    }
    std::vector<std::string> opened;
    int feedbacks = 0;
    int helps = 0;
    std::unique_ptr<Tinfoform> window;
};

TEST_F(InformationWindowTest, CaptionSizeAndTexts) {
    EXPECT_EQ(window->windowTitle(), "Produktinformationen");
    EXPECT_EQ(window->size(), QSize(512, 511));
    // Equal minimum and maximum sizes leave the user nothing to resize.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());  // fixed border
    EXPECT_EQ(window->palette().color(QPalette::Window), QColor(Qt::white));
    // The version and date lines are filled by this call, not by the constructor, so it has to
    // come before the labels are read.
    window->FillLines();
    EXPECT_EQ(window->label_info()->text(), "Melvane Version 3.05a 64Bit");
    EXPECT_EQ(window->label_info2()->text(), "(24.12.2024)");
    for (const char* text :
         {"Online-Dokumentation, Support-Forum und sowie aktuelle Informationen und Updates finden Sie auf",
          "Sollten Sie Probleme oder Vorschläge haben, melden Sie sich einfach",
          "Vielen Dank an jeden der sich für die Weiterentwicklung einsetzt",
          "bzw. in der Vergangenheit das Projekt unterstützt hat.",
          "Spenden Sie ein paar Euro für den Erhalt nicht-kommerzieller Software:"})
        EXPECT_NE(LabelWithText(*window, QString::fromUtf8(text)), nullptr) << text;
    for (const char* caption : {"auf Update prüfen", "Datenschutzerklärung", "Feedback", "&Schließen", "&Hilfe"})
        EXPECT_NE(ButtonWithText(*window, QString::fromUtf8(caption)), nullptr) << caption;
    EXPECT_EQ(window->findChild<QLabel*>("label_web")->toolTip(), "Ein Klick bringt Sie direkt zu meiner Seite im WWW !");
    EXPECT_EQ(window->findChild<QLabel*>("label_support")->toolTip(),
              "Wollen Sie mir etwas mitteilen? Nur zu, klicken Sie !");
    EXPECT_EQ(window->findChild<QLabel*>("label_support")->text().toStdString(), SupportMailAddress());
}

TEST_F(InformationWindowTest, TextsFitAndNothingOverlaps) {
    // Filling comes first so that the real version and date are measured instead of whatever the
    // labels held before.
    window->FillLines();
    ExpectTextsFitAndDoNotOverlap(*window);
}

TEST_F(InformationWindowTest, ControlsOpenTheirAddresses) {
    QTest::mouseClick(ButtonWithText(*window, QString::fromUtf8("auf Update prüfen")), Qt::LeftButton);
    QTest::mouseClick(ButtonWithText(*window, QString::fromUtf8("Datenschutzerklärung")), Qt::LeftButton);
    QTest::mouseClick(window->findChild<QLabel*>("label_web"), Qt::LeftButton);
    QTest::mouseClick(window->findChild<QLabel*>("label_donation1"), Qt::LeftButton);
    QTest::mouseClick(window->findChild<QLabel*>("img_donation"), Qt::LeftButton);
    // The addresses are recorded in click order. The version query carries just the "3.05a" of
    // "3.05a 64Bit", and the donation page appears twice because the label and the picture both
    // lead to it.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://www.melvane.de/Melvane/version.html?3.05a",
                                                "https://www.melvane.de/legal_de/", "https://www.melvane.de",
                                                "https://www.melvane.de/spenden/", "https://www.melvane.de/spenden/"}));
    QTest::mouseClick(ButtonWithText(*window, "Feedback"), Qt::LeftButton);
    // The button and the support label share one action, which is why the counter must reach 2.
    QTest::mouseClick(window->findChild<QLabel*>("label_support"), Qt::LeftButton);
    EXPECT_EQ(feedbacks, 2);
    QTest::mouseClick(ButtonWithText(*window, "&Hilfe"), Qt::LeftButton);
    EXPECT_EQ(helps, 1);
}

TEST_F(InformationWindowTest, AnzeigenIsModalAndEscapeOrSchliessenCloseIt) {
    ModalDriver user;
    // One step for each of the two calls of anzeigen. It is the same window both times; the driver
    // takes it as new because it was hidden in between.
    user.Then([](QWidget* shown) { QTest::keyClick(shown, Qt::Key_Escape); })
        .Then([](QWidget* shown) { ButtonWithText(*shown, QString::fromUtf8("&Schließen"))->click(); });
    window->anzeigen();  // returns only when closed
    EXPECT_FALSE(window->isVisible());
    // This test never calls FillLines itself, so the text shows that anzeigen does.
    EXPECT_EQ(window->label_info()->text(), "Melvane Version 3.05a 64Bit");
    window->anzeigen();
    EXPECT_TRUE(user.Finished());
    // Neither way of closing may open a page.
    EXPECT_TRUE(opened.empty());
}

TEST(CacheUpdateWindow, LayoutAndCaptions) {
    TfrmcacheupdateWindow window;
    EXPECT_EQ(window.windowTitle(), "Melvane");
    // The flags also hold hints such as the close button, so the mask cuts out the window type
    // before the comparison.
    EXPECT_EQ(window.windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_EQ(window.width(), 571);
    EXPECT_GE(window.height(), 67);
    EXPECT_EQ(window.findChild<QLabel*>("Label1")->text(), "Status:");
    EXPECT_TRUE(window.findChild<QLabel*>("Label1")->font().bold());
    EXPECT_EQ(window.ActionCaption(), "- -");
    EXPECT_EQ(window.img_info()->geometry(), QRect(538, 0, 25, 25));
    // The base height is 67 and a larger font adds to it. At a height of 70 the shift is 3, so the
    // main bar moves from 28 to 31 and the file bar from 51 to 54, while the icon above them stays
    // where it is.
    const int shift = window.height() - 67;  // the status line grows with its font
    EXPECT_EQ(window.ProgressBarMain()->geometry(), QRect(8, 28 + shift, 554, 17));
    EXPECT_EQ(window.ProgressBarFile()->geometry(), QRect(8, 51 + shift, 554, 7));
    // The bold status text is not cut at the bottom.
    EXPECT_GE(window.lblAction()->height(), QFontMetrics(window.lblAction()->font()).height());
}

TEST(CacheUpdateWindow, TextsFit) {
    TfrmcacheupdateWindow window;
    // The text is set before measuring because the initial "- -" would fit nearly anywhere.
    window.SetAction("Lokaler Cache vorbereitet");
    ExpectTextsFitAndDoNotOverlap(window);
}

TEST(CacheUpdateWindow, ProgressCaptionHintAndBars) {
    TfrmcacheupdateWindow window;
    const std::string longText =
        "Abgebrochen Der Service ist nicht erreichbar, möglicherweise sind Sie offline! Couldn't connect to server";
    // The caption and the hint keep the full text; only what the label draws is shortened. Code
    // that compares the status should therefore use ActionCaption and not the label's text.
    window.SetAction(longText);
    EXPECT_EQ(window.ActionCaption().toStdString(), longText);
    EXPECT_EQ(window.lblAction()->toolTip().toStdString(), longText);  // the whole text as hint
    EXPECT_TRUE(window.lblAction()->text().endsWith(QChar(0x2026)));   // shortened visibly
    window.SetAction("Download der Titelerkennungsdatenbank 2 / 3");
    // A short text after a long one must appear whole, so the shortening is worked out anew for
    // each text.
    EXPECT_EQ(window.lblAction()->text(), "Download der Titelerkennungsdatenbank 2 / 3");

    window.SetMainBar(2, 1);
    EXPECT_EQ(window.ProgressBarMain()->maximum(), 2);
    EXPECT_EQ(window.ProgressBarMain()->value(), 1);
    // Sizes go to the bar unscaled: 5242880 of 10485760 stands at half.
    window.SetFileBar(10485760, 5242880);
    EXPECT_EQ(window.ProgressBarFile()->maximum(), 10485760);
    EXPECT_EQ(window.ProgressBarFile()->value(), 5242880);
    // One file in the list: maximum 0. The bar stays an empty bar, not a busy indicator.
    window.SetMainBar(0, 0);
    // Qt draws a busy indicator when minimum and maximum are both 0, so the window has to give the
    // bar a larger maximum while its value stays at 0.
    EXPECT_GT(window.ProgressBarMain()->maximum(), window.ProgressBarMain()->minimum());
    EXPECT_EQ(window.ProgressBarMain()->value(), 0);
    window.SetBarsFull();
    // The bar was just set up with 0 of 0, so filling has to use the bar's actual maximum and not
    // the last numbers handed in.
    EXPECT_EQ(window.ProgressBarMain()->value(), window.ProgressBarMain()->maximum());
    EXPECT_EQ(window.ProgressBarFile()->value(), window.ProgressBarFile()->maximum());
}

TEST(CacheUpdateWindow, StartsAtTheBottomRightAndHidesWhenReady) {
    TfrmcacheupdateWindow window;
    window.ShowAtStart();
    ASSERT_TRUE(window.isVisible());
    // The available area leaves out task bars and panels. The frame is compared instead of the
    // client area so that the border does not stick out of the screen.
    const QRect work = window.screen()->availableGeometry();
    EXPECT_EQ(window.frameGeometry().right(), work.right());
    EXPECT_EQ(window.frameGeometry().bottom(), work.bottom());
    window.HideAfterReady();
    EXPECT_FALSE(window.isVisible());
}

TEST(CacheUpdateWindow, ProblemsAreShownWithoutHoldingTheUpdate) {
    TfrmcacheupdateWindow window;
    // The script takes the place of the message handler: it records each call, and no real box
    // opens that would need a driver.
    MessageScript user;
    window.ShowProblem("Die Cache-Datei afp000002.afpbin ist beschädigt");
    EXPECT_TRUE(user.shown.empty());  // returned before the box: the update thread waits for this call
    // The box was left for the event loop, so it appears once the pending events are processed.
    QCoreApplication::processEvents();
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Warning);
    EXPECT_EQ(user.shown[0].text, "Die Cache-Datei afp000002.afpbin ist beschädigt");
}

TEST(CacheUpdateWindow, InformationIconExplainsTheDownload) {
    TfrmcacheupdateWindow window;
    MessageScript user;
    QTest::mouseClick(window.img_info(), Qt::LeftButton);
    // Unlike ShowProblem, the click shows its message at once, so no events have to be processed
    // in between.
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Information);
    // The script receives the text as the window passes it, with its \r\r; turning line breaks
    // into \n is done by the Qt handler, which is not in use here.
    EXPECT_EQ(user.shown[0].text,
              "Pallisto läd den für die Titeleridentifikation benötigten Teil der Datenbank herunter.\r\r"
              "Dies ermöglicht es, die Titelerkennung auf Ihrem lokalen PC auszuführen. Lediglich Metadaten und "
              "akustische Fingerabdrücke werden im nächsten Schritt anonym mit der zentralen Datenbank "
              "ausgetauscht.\r\r"
              "Bei der ersten Verwendung muss ein voller Download durchgeführt werden, dieser kann etwas dauern. Bei "
              "jeder weiteren Verwendung werden nur noch neue Daten heruntergeladen");
}

TEST(LanguageInput, OnlyTwoLettersEnableOk) {
    TLanguageCodeDialog dialog(nullptr, "DE");
    EXPECT_EQ(dialog.windowTitle(), "Sprachcode eingeben");
    EXPECT_NE(LabelWithText(dialog, "Bitte Sprachcode eingeben (zweistellig):"), nullptr);
    EXPECT_EQ(dialog.Edit()->text(), "DE");  // pre-filled with the current code
    EXPECT_TRUE(dialog.OkButton()->isEnabled());
    struct Case {
        const char* typed;
        const char* shown;  // what the field holds after typing
        bool ok;
    };
    // Blanks are accepted and do not count as letters, so " fr " keeps all four characters and
    // still enables OK. In "eng" the g is refused and "en" remains valid; in "-x" the hyphen is
    // refused, which leaves a single letter.
    const Case cases[] = {
        {"", "", false},     {"e", "e", false},     {"en", "en", true},   {" fr ", " fr ", true},
        {"eng", "en", true},  // a third letter cannot be typed
        {"e1", "e", false},   // digits cannot be typed
        {"-x", "x", false},
    };
    for (const auto& c : cases) {
        // Without clearing, letters from the previous row would use up the two places and the next
        // row's keys would be refused.
        dialog.Edit()->clear();
        QTest::keyClicks(dialog.Edit(), c.typed);
        EXPECT_EQ(dialog.Edit()->text(), c.shown) << c.typed;
        EXPECT_EQ(dialog.OkButton()->isEnabled(), c.ok) << c.typed;
    }
}

TEST(LanguageInput, AskGivesTheTextOnOkAndNothingOnCancel) {
    ModalDriver user;
    user.Then([](QWidget* shown) {
            auto* dialog = qobject_cast<TLanguageCodeDialog*>(shown);
            ASSERT_NE(dialog, nullptr);
            // setText bypasses the keyboard, but the OK button still has to follow the new text:
            // click() does nothing on a disabled button and the dialog would stay open.
            dialog->Edit()->setText(" pl");
            dialog->OkButton()->click();
        })
        .Then([](QWidget* shown) { qobject_cast<QDialog*>(shown)->reject(); });
    // The text comes back as entered, with its blank and in lower case, so trimming and changing
    // the case are left to the caller.
    EXPECT_EQ(AskLanguageCode(nullptr, "EN"), std::optional<std::string>(" pl"));
    // Cancelling gives no value at all, which the caller can tell apart from an empty text.
    EXPECT_EQ(AskLanguageCode(nullptr, "EN"), std::nullopt);
}

TEST(FolderChoice, RemembersTheLastFolderOfTheRun) {
    std::vector<QString> starts;
    std::vector<QString> captions;
    QString answer = "/srv/musik";
    // Replaces the system's folder dialog, records what it was called with and returns the current
    // content of answer, which the test changes between the calls.
    const auto dialog = [&](QWidget*, const QString& caption, const QString& start) {
        captions.push_back(caption);
        starts.push_back(start);
        return answer;
    };
    std::string folder;
    EXPECT_TRUE(ChooseFolder(folder, nullptr, dialog));
    // A slash is added when it is missing: "/srv/musik" becomes "/srv/musik/", while "/tmp/" below
    // keeps its single one.
    EXPECT_EQ(folder, "/srv/musik/");
    answer = "/tmp/";
    EXPECT_TRUE(ChooseFolder(folder, nullptr, dialog));
    EXPECT_EQ(folder, "/tmp/");
    // An empty answer is what a cancelled dialog returns. The result is then false and the
    // caller's folder is emptied, so its previous value must not be relied on afterwards.
    answer.clear();
    EXPECT_FALSE(ChooseFolder(folder, nullptr, dialog));
    EXPECT_EQ(folder, "");
    EXPECT_EQ(LastChosenFolder(), "/tmp/");  // a cancelled choice keeps the last one
    ASSERT_EQ(starts.size(), 3u);
    // Each dialog starts in the folder chosen before. starts[0] is not checked because the last
    // folder is remembered for the whole run, and an earlier test could have set it.
    EXPECT_EQ(starts[1], "/srv/musik/");
    EXPECT_EQ(starts[2], "/tmp/");
    EXPECT_EQ(captions[0], QString::fromUtf8("Bitte Verzeichnis wählen"));
}

namespace {

// A form with one button below and one above the height that the accessibility switch enforces, so
// that both cases can be seen side by side.
class ButtonForm : public TFormHook {
public:
    ButtonForm() {
        low = new QPushButton("niedrig", this);
        low->setGeometry(10, 10, 80, 22);
        high = new QPushButton("hoch", this);
        high->setGeometry(100, 1, 80, 34);
        // Comes after the buttons are created and placed, because the adjustments work on the
        // controls that exist by then.
        FinishCreate();
    }
    QPushButton* low;
    QPushButton* high;
};

}  // namespace

TEST(FormHook, SwitchesApplyToNewWindowsAndToExistingOnes) {
    ButtonForm before;
    EXPECT_FALSE(before.Scaled());
    TFormHook::SetFormScaleable(true);
    EXPECT_TRUE(before.Scaled());  // the switch reaches windows that exist
    ButtonForm after;
    EXPECT_TRUE(after.Scaled());
    // The screen's value can be fractional, so it is rounded the same way before comparing.
    EXPECT_EQ(after.Dpi(), qRound(after.screen()->logicalDotsPerInch()));
    TFormHook::SetFormScaleable(false);
    EXPECT_FALSE(after.Scaled());

    // The switch is on just while the form is constructed, and the enlarged button below keeps its
    // size after the switch is off again. Turning it off before the checks also keeps a failure
    // from leaving it on for later tests.
    TFormHook::SetFormAccessibility(true);
    ButtonForm accessible;
    TFormHook::SetFormAccessibility(false);
    // The button reached from 10 to 32 and now reaches from 8 to 38: of the 8 added pixels, 2 go
    // above and 6 below. The other button is 34 high, more than 30, and stays untouched.
    EXPECT_EQ(accessible.low->geometry(), QRect(10, 8, 80, 30));  // 30 high, lifted by 2
    EXPECT_EQ(accessible.high->geometry(), QRect(100, 1, 80, 34));
}

TEST(ExceptionReport, AnErrorInAnEventHandlerReachesTheReport) {
    // The error is reported by the application object, so the test program must have created this
    // class and not a plain QApplication; otherwise the cast gives null.
    auto* app = qobject_cast<TMelvaneApplication*>(qApp);
    ASSERT_NE(app, nullptr);
    ReportIdentity who;
    who.programName = "Melvane";
    who.userId = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    who.startCounter = 4;
    // The identity is handed over as a function. It captures who by value because the application
    // outlives this test's local variables.
    app->SetReportIdentity([who] { return who; });
    MessageScript user({MessageAnswer::No});
    melvane::testing::FailingHandler target("Zugriffsverletzung bei Adresse 0");
    // postEvent takes ownership of the event, so it has to be created with new. The target must
    // stay alive until the event has been delivered by the next call.
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    QCoreApplication::processEvents();
    // First comes the question whether to send the report, answered with the scripted No, then the
    // advice about newer versions, which appears although nothing is sent.
    ASSERT_EQ(user.shown.size(), 2u);
    EXPECT_EQ(user.shown[0].kind, MessageKind::Warning);
    EXPECT_EQ(user.shown[0].buttons, MessageButtons::YesNo);
    EXPECT_EQ(user.shown[0].text,
              "Es ist folgendes Problem aufgetreten:\n\rZugriffsverletzung bei Adresse 0\n\r\n\r\n\r"
              "Wollen Sie das Problem zur allgemeinen Programmverbesserung an die Entwicklung schicken?");
    EXPECT_EQ(user.shown[1].text, "Bitte überprüfen Sie bei Problemen immer ob eine neuere Programmversion vorliegt.");
    // The application object is shared by the tests that follow, so the identity is cleared again.
    app->SetReportIdentity({});
}

TEST(ExceptionReport, VisibleWindowsAndTheFocusedControlAreListed) {
    TfrmcacheupdateWindow shown;
    shown.show();
    // Constructed but never shown: it exists among the application's windows and must still be
    // missing from the list.
    Tmemoryinfo hidden;
    QLineEdit edit;
    edit.setObjectName("edtName");
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    // The window system activates a window asynchronously and the focus follows the activation, so
    // collecting the report at once could find no focused control.
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == &edit; }, 2000));
    const ReportWindows windows = CollectReportWindows();
    const auto& names = windows.visibleWindowNames;
    // The names looked for are frmcacheupdate and memoryinfo, without the T of the class names and
    // without the Window suffix.
    EXPECT_NE(std::find(names.begin(), names.end(), "frmcacheupdate"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "memoryinfo"), names.end());
    EXPECT_EQ(windows.activeControlName, "edtName");
    EXPECT_EQ(windows.activeControlClass, "QLineEdit");
}
