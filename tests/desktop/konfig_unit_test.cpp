/*
 * Operates the decoder settings dialog through its named controls and checks the stored settings,
 * the messages and the window's state. Show opens the window modally and runs the steps of a test
 * inside its event loop, then returns what anzeigen reports. Message boxes, the folder dialog, the
 * file chooser and the link opener are replaced by functions that record and answer at once, so no
 * test waits for a user. One dialog object serves a whole test, and several tests open it
 * repeatedly to see that nothing is left over from the previous showing.
 */
#include "desktop/konfig_unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "afp/stand_in_decoder.h"
#include "platform/msgbox.h"
#include "platform/platform_test_support.h"

namespace melvane {

// GoogleTest finds this through argument-dependent lookup to print messages in failed comparisons,
// so it has to stay outside the unnamed namespace below.
void PrintTo(const TDecoderMessage& message, std::ostream* os) {
    *os << "{" << MessageKindName(message.kind) << ", \"" << message.text << "\"}";
}

namespace {

const TDecoderMessage kNoDecoder{MessageKind::Information, "Kein externer Decoder konfiguriert"};
const TDecoderMessage kRestart{MessageKind::Information,
                               "Bitte Anwendung neu starten um etwalige Konfigurationsänderungen anzuwenden"};
const TDecoderMessage kChooseFile{MessageKind::Information,
                                  "Bitte wählen Sie eine Mediendatei eines beliebigen Formates um den Decoder zu testen"};

class KonfigDialog : public ::testing::Test {
protected:
    TfrmKonfig dialog;
    std::vector<TDecoderMessage> messages;
    // Answers each box with Ok and keeps its kind and text in order. It writes to `messages`,
    // which is therefore declared before it and destroyed after it.
    ScopedMessageBoxHandler recorder{[this](MessageKind kind, const std::string& text, MessageButtons) {
        messages.push_back({kind, text});
        return MessageAnswer::Ok;
    }};

    template <typename T>
    T* Control(const char* name) {
        // Looks up a child by object name and type, so renaming a control in the dialog means
        // changing the name here too. A miss is reported together with the name.
        T* control = dialog.findChild<T*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    // click() does nothing on a disabled button, so a test that uses it also relies on the button
    // being enabled.
    void Click(const char* name) { Control<QPushButton>(name)->click(); }
    void SetText(const char* name, const QString& text) { Control<QLineEdit>(name)->setText(text); }
    QString Text(const char* name) { return Control<QLineEdit>(name)->text(); }
    bool Checked(const char* name) { return Control<QRadioButton>(name)->isChecked(); }

    // Shows the window with anzeigen and runs `whileShown` in it; a window still open
    // afterwards is cancelled, so that no test waits for ever.
    bool Show(TDecoderSettings& settings, bool storeApp, const std::function<void()>& whileShown) {
        // The zero timer fires only once an event loop runs, which happens inside anzeigen while
        // the window is shown. The captures by reference hold because anzeigen does not return
        // before the window has closed.
        QTimer::singleShot(0, &dialog, [&] {
            EXPECT_TRUE(dialog.isVisible());
            whileShown();
            if (dialog.isVisible()) dialog.done(QDialog::Rejected);
        });
        return dialog.anzeigen(settings, storeApp);
    }
};

TEST_F(KonfigDialog, OkWithExternalDecoderAndEmptyCommandStoresNothing) {
    const TDecoderSettings stored{false, false, "", "pipe:1", "/srv/tmp/"};
    TDecoderSettings settings = stored;
    const bool confirmed = Show(settings, false, [&] {
        Control<QRadioButton>("rgExtDecoder")->setChecked(true);
        Control<QRadioButton>("rgExtDecoderPipeMode")->setChecked(true);
        // Spaces alone count as no command. OK then closes the window, but anzeigen returns false
        // and the settings keep all their values, including the choices made above.
        SetText("edtExtDecoderCmd", "   ");
        Click("btnOk");
        EXPECT_FALSE(dialog.isVisible());
    });
    EXPECT_FALSE(confirmed);
    EXPECT_EQ(settings, stored);
    EXPECT_EQ(messages, (std::vector<TDecoderMessage>{kNoDecoder, kRestart}));
}

TEST_F(KonfigDialog, OkStoresTheTrimmedValuesCancelOnlyCloses) {
    TDecoderSettings settings{false, true, "old", "pipe:1", "/srv/tmp/"};
    const TDecoderSettings before = settings;
    EXPECT_FALSE(Show(settings, false, [&] {
        Control<QRadioButton>("rgExtDecoder")->setChecked(true);
        SetText("edtExtDecoderCmd", "changed");
        Click("btnAbbrechen");
        EXPECT_FALSE(dialog.isVisible());
    }));
    EXPECT_EQ(settings, before);
    EXPECT_TRUE(messages.empty());

    // Opens the same dialog again after the cancel, so the controls must be refilled from the
    // settings and not keep "changed".
    EXPECT_TRUE(Show(settings, false, [&] {
        EXPECT_TRUE(Checked("rgDefaultDecoder"));  // refilled: the cancelled choice is forgotten
        EXPECT_EQ(Text("edtExtDecoderCmd"), "old");
        Control<QRadioButton>("rgExtDecoder")->setChecked(true);
        Control<QRadioButton>("rgExtDecoderFileMode")->setChecked(true);
        SetText("edtExtDecoderCmd", "  dec \"%i\" \"%o\"  ");
        SetText("edtExtDecoderPipeParam", " - ");
        Click("btnOk");
    }));
    // Outer spaces are gone while the quotes and the space inside the command stay. The external
    // decoder is now on, and the second value turned false because file mode was chosen; the
    // working folder was not touched.
    EXPECT_EQ(settings, (TDecoderSettings{true, false, "dec \"%i\" \"%o\"", "-", "/srv/tmp/"}));
    EXPECT_EQ(messages, std::vector<TDecoderMessage>{kRestart});
}

TEST_F(KonfigDialog, ShowsTheStoredValuesTrimmed) {
    // The second value, false, selects file mode. The spaces around the texts must not show up in
    // the fields.
    TDecoderSettings settings{true, false, "  dec %i %o ", " pipe:1", " /srv/tmp/ "};
    Show(settings, false, [&] {
        EXPECT_TRUE(Checked("rgExtDecoder"));
        EXPECT_FALSE(Checked("rgDefaultDecoder"));
        EXPECT_TRUE(Checked("rgExtDecoderFileMode"));
        EXPECT_FALSE(Checked("rgExtDecoderPipeMode"));
        EXPECT_EQ(Text("edtExtDecoderCmd"), "dec %i %o");
        EXPECT_EQ(Text("edtExtDecoderPipeParam"), "pipe:1");
        EXPECT_EQ(Text("edtextDecoderTempDir"), "/srv/tmp/");
        // The working folder cannot be typed in; the test for btnVerz below shows how it is
        // changed.
        EXPECT_FALSE(Control<QLineEdit>("edtextDecoderTempDir")->isEnabled());
        EXPECT_TRUE(Control<QLineEdit>("edtextDecoderTempDir")->isReadOnly());
    });
}

TEST_F(KonfigDialog, PresetFillsCommandPipeParameterAndBothChoices) {
    for (int preset : {1, 2}) {
        // Both presets run in one test with one recorder, so the messages of the first have to be
        // dropped.
        messages.clear();
        TDecoderSettings settings{false, false, "", "", "/srv/tmp/"};
        EXPECT_TRUE(Show(settings, false, [&] {
            Click(preset == 1 ? "btnVoreinstellung1" : "btnVoreinstellung2");
            EXPECT_EQ(Text("edtExtDecoderCmd").toStdString(), DecoderPresetCommand(preset));
            EXPECT_EQ(Text("edtExtDecoderPipeParam"), "pipe:1");
            EXPECT_TRUE(Checked("rgExtDecoder"));
            EXPECT_TRUE(Checked("rgExtDecoderPipeMode"));
            EXPECT_EQ(Text("edtextDecoderTempDir"), "/srv/tmp/");
            Click("btnOk");
        }));
        EXPECT_EQ(settings, (TDecoderSettings{true, true, DecoderPresetCommand(preset), "pipe:1", "/srv/tmp/"}));
        ASSERT_EQ(messages.size(), 2u);
        // rfind with position 0 only matches at the start, so this checks the beginning of the
        // text and leaves the rest open.
        EXPECT_EQ(messages[0].text.rfind("Aufruf für Decoder/Encoder wurde eingefügt.", 0), 0u);
        EXPECT_EQ(messages[1], kRestart);
    }
}

TEST_F(KonfigDialog, PresetButtonsAndPanelOfBothVariants) {
    struct Variant {
        bool storeApp;
        const char* caption1;
        const char* caption2;
        bool button1AndPanel;  // the first preset button and the download panel shown
    };
    const Variant full{false, "Voreinstellungen für FFmpeg (32 Bit) anwenden",
                       "Voreinstellungen für FFmapeg (64 Bit) anwenden", true};
    const Variant store{true, "Voreinstellungen anwenden", "Voreinstellungen anwenden", false};
    TDecoderSettings settings;
    // The full variant comes again after the store package, because what the store package hides
    // has to reappear when the same dialog is shown once more.
    for (const Variant& v : {full, store, full}) {  // and back
        SCOPED_TRACE(v.storeApp ? "store package" : "full");
        Show(settings, v.storeApp, [&] {
            EXPECT_EQ(Control<QPushButton>("btnVoreinstellung1")->text(), QString::fromUtf8(v.caption1));
            EXPECT_EQ(Control<QPushButton>("btnVoreinstellung2")->text(), QString::fromUtf8(v.caption2));
            EXPECT_EQ(Control<QPushButton>("btnVoreinstellung1")->isVisible(), v.button1AndPanel);
            EXPECT_TRUE(Control<QPushButton>("btnVoreinstellung2")->isVisible());
            EXPECT_EQ(Control<QWidget>("pnlffmpeg")->isVisible(), v.button1AndPanel);
            EXPECT_TRUE(Control<QLabel>("lblffmpegUrl")->text().contains(kFFmpegDownloadUrl));
        });
    }
}

TEST_F(KonfigDialog, WorkingFolderButtonShowsTheTipThenChoosesWithADelimiter) {
    std::vector<std::pair<QString, QString>> asked;  // title, start
    QString answer = "/srv/fast";
    dialog.SetFolderDialog([&](QWidget*, const QString& title, const QString& start) {
        asked.emplace_back(title, start);
        return answer;
    });
    // Read before the first click, since choosing a folder changes the value: the second dialog
    // starts at "/srv/fast/".
    const QString firstStart = QString::fromStdString(LastChosenFolder());
    TDecoderSettings settings{false, false, "", "", "/old"};
    Show(settings, false, [&] {
        Click("btnVerz");
        EXPECT_EQ(Text("edtextDecoderTempDir"), "/srv/fast/");
        // An empty answer stands for a cancelled folder dialog.
        answer = "";  // cancelled: the folder stays
        Click("btnVerz");
        EXPECT_EQ(Text("edtextDecoderTempDir"), "/srv/fast/");
    });
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], std::make_pair(QString("Bitte Verzeichnis wählen"), firstStart));
    EXPECT_EQ(asked[1].second, "/srv/fast/");  // the folder chosen last
    // Each tip names the folder that was set before the click, "/old" and then "/srv/fast/", so it
    // is shown before the choice takes effect.
    EXPECT_EQ(messages, (std::vector<TDecoderMessage>{{MessageKind::Information, WorkingFolderTipText("/old")},
                                                      {MessageKind::Information, WorkingFolderTipText("/srv/fast/")}}));
}

TEST_F(KonfigDialog, LinkOpensTheDownloadPage) {
    std::vector<std::string> opened;
    // Records the address instead of opening a browser. The signal is emitted directly, as a click
    // on the link would do.
    dialog.SetUrlOpener([&](const std::string& url) { opened.push_back(url); });
    TDecoderSettings settings;
    Show(settings, false, [&] { emit Control<QLabel>("lblffmpegUrl")->linkActivated(kFFmpegDownloadUrl); });
    EXPECT_EQ(opened, std::vector<std::string>{kFFmpegDownloadUrl});
}

class KonfigDialogTest : public KonfigDialog {
protected:
    testing::TempFolder temp;
    std::string folder = temp.str();
    int filesAsked = 0;

    void SetUp() override {
        // Returns a fixed path without showing a dialog and counts the calls, so a test can tell
        // whether the file was asked for at all.
        dialog.SetTestFileChooser([this](QWidget*) {
            ++filesAsked;
            return QString::fromStdString(folder + "/song.ogg");
        });
    }

    std::string StandIn() { return afptest::WriteStandInDecoder(temp.path()); }
};

TEST_F(KonfigDialogTest, WithoutCommandTheTestStopsBeforeAskingForAFile) {
    TDecoderSettings settings{true, true, "", "pipe:1", ""};
    Show(settings, false, [&] { Click("btnTesten"); });
    EXPECT_EQ(filesAsked, 0);
    // The hint to choose a file comes first, then the check of the command, and that check stops
    // the run before the chooser is called.
    EXPECT_EQ(messages, (std::vector<TDecoderMessage>{kChooseFile, kNoDecoder}));
}

TEST_F(KonfigDialogTest, TestRunsTheWindowsModeNotTheStoredOne) {
    TDecoderSettings settings{true, false, StandIn(), "pipe:1", ""};
    const TDecoderSettings stored = settings;
    Show(settings, false, [&] {
        // click() does not move the focus, so it is set here to give the focus check below a
        // defined starting point.
        Control<QPushButton>("btnTesten")->setFocus();
        Click("btnTesten");  // file mode: the stand-in fails
        // Changes only the control; the stored settings still say file mode. The second run
        // succeeds because the test takes its mode from the window.
        Control<QRadioButton>("rgExtDecoderPipeMode")->setChecked(true);
        Click("btnTesten");
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(dialog.isEnabled());
        // Keyboard users go on from the button they pressed, not from wherever the focus went
        // while the window was disabled.
        EXPECT_EQ(dialog.focusWidget(), Control<QPushButton>("btnTesten"));
    });
    EXPECT_EQ(settings, stored);  // cancelled afterwards
    EXPECT_EQ(filesAsked, 2);
    // Two clicks with two messages each, the hint and the result. The assertion protects the index
    // accesses that follow.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0], kChooseFile);
    EXPECT_EQ(messages[1], (TDecoderMessage{MessageKind::Information, "Decode Fehler\rprocess exit code 1"}));
    EXPECT_EQ(messages[2], kChooseFile);
    EXPECT_EQ(messages[3].kind, MessageKind::Information);
    // Only the fixed beginning up to the opening bracket is compared; the full text is printed if
    // it differs.
    EXPECT_EQ(messages[3].text.rfind("Der Deocoder wurde erfolgreich getestet. (Ausgabedaten sind PCM)\r(", 0), 0u)
        << messages[3].text;
}

}  // namespace
}  // namespace melvane
