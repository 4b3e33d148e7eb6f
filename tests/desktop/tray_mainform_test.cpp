// The shell's main window on a real server core: menu, keyboard actions, the commands' questions
// answered through real message boxes, the start timer, the stand-in for a missing tray.
#include "desktop/tray_mainform.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>

#include "desktop/frmcacheupdate_window.h"
#include "desktop/informationen_window.h"
#include "desktop/language_input.h"
#include "desktop/meminfo_window.h"
#include "desktop/modal_driver.h"
#include "desktop/qt_main_thread.h"
#include "desktop/qt_msgbox.h"
#include "platform/inifile.h"
#include "platform/main_thread_queue.h"
#include "platform/platform_test_support.h"
#include "server/mainunit.h"
#include "service/cacheaccess_unit.h"

namespace fs = std::filesystem;
using namespace melvane;
using melvane::testing::ModalDriver;
using melvane::testing::ScopedEnv;
using melvane::testing::TempFolder;

namespace {

// A connected client of the server's socket, as a client program holds it.
class SocketClient {
public:
    // The descriptor is opened in the initializer list and connected in the body. The result is
    // kept in connected_ because a constructor cannot return it, so tests assert on connected()
    // before relying on the client.
    explicit SocketClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_SEQPACKET, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The copy is bounded by sun_path and ends with a zero. A longer path would be cut and
        // connect would then look for a different name, so the temporary folder's path has to stay
        // short.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor ends the connection, so a client counts as connected for exactly as
    // long as its object is in scope.
    ~SocketClient() { ::close(fd_); }
    bool connected() const { return connected_; }

private:
    int fd_;
    bool connected_ = false;
};

class TrayMainformTest : public ::testing::Test {
protected:
    // The initializers run in the order the members are declared: first the folder, then the
    // environment variables that point into it, then the core. Moving core_ above the variables
    // would construct it before the paths are redirected into the temporary folder.
    TrayMainformTest()
        : data_(home_.str() + "/data"),
          xdgData_("XDG_DATA_HOME", data_),
          xdgConfig_("XDG_CONFIG_HOME", home_.str() + "/config"),
          pipe_("MELVANE_PIPE", home_.str() + "/run/Melvane"),
          core_(queue_) {
        fs::create_directories(data_ + "/Melvane");
        fs::create_directories(home_.path() / "run");
        fs::permissions(home_.path() / "run", fs::perms::owner_all);
        // Port 1 on the loopback address stands for a service that cannot be reached. The entry is
        // written before Create, so it is already in place when the core starts up.
        TIniFile(Ini()).WriteString("WEBAPI", "BaseURL", "http://127.0.0.1:1/v2/");
        RunMainThreadTasksInQt(queue_);
        int exitCode = -1;
        // A gtest ASSERT needs a function returning void and cannot stand in a constructor, so the
        // result is kept in created_ for a test to assert on.
        created_ = core_.Create({}, exitCode);
        // Shutdown requests are merely counted here. Nothing leaves an event loop, so a test can
        // go on inspecting the core after the command to end.
        core_.SetShutdownListener([this] { ++shutdownRequests_; });
        form_ = std::make_unique<TTrayMainform>(core_);
    }
    // The form holds a reference to the core and has to go before Close. Left to the member
    // destructors, it would still exist while the core shuts down. The scaling switch is static
    // and outlives the form, so it is put back for the next test.
    ~TrayMainformTest() override {
        form_.reset();
        core_.Close();
        TFormHook::SetFormScaleable(false);
    }

    std::string Ini() const { return data_ + "/Melvane/Melvane.ini"; }
    std::string PipePath() const { return home_.str() + "/run/Melvane"; }
    // trigger() runs the command synchronously: when the command opens a modal box, the call
    // returns only after the box was answered. The answers must therefore be queued in a
    // ModalDriver beforehand.
    void Trigger(TTrayCommand command) { form_->MenuAction(command)->trigger(); }

    // Destruction runs in reverse order of declaration, so the temporary folder outlives the core,
    // the variables and the form that use paths inside it.
    TempFolder home_;
    std::string data_;
    ScopedEnv xdgData_;
    ScopedEnv xdgConfig_;
    ScopedEnv pipe_;
    TMainThreadQueue queue_;
    TMainform core_;
    bool created_ = false;
    int shutdownRequests_ = 0;
    TQtMessageBoxes boxes_;
    std::unique_ptr<TTrayMainform> form_;
};

// One menu line with its nesting depth. The defaulted comparison lets two whole vectors be
// compared at once, so a wrong order, depth, kind or caption and a missing row all fail the same
// check.
struct MenuRow {
    int depth;
    TMenuEntryKind kind;
    std::string caption;
    bool operator==(const MenuRow&) const = default;
};

// Flattens the menu depth first: a submenu's own row comes directly before its entries, which are
// one level deeper. An item A followed by a submenu S holding B gives (0, A), (0, S), (1, B). The
// separator is tested first and gets an empty caption, whatever text its action may carry.
void CollectRows(const QMenu& menu, int depth, std::vector<MenuRow>& rows) {
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            rows.push_back({depth, TMenuEntryKind::Separator, ""});
        } else if (action->menu() != nullptr) {
            rows.push_back({depth, TMenuEntryKind::Submenu, action->text().toStdString()});
            CollectRows(*action->menu(), depth + 1, rows);
        } else {
            rows.push_back({depth, action->isCheckable() ? TMenuEntryKind::CheckItem : TMenuEntryKind::Item,
                            action->text().toStdString()});
        }
    }
}

}  // namespace

TEST_F(TrayMainformTest, TheMenuIsTheTableWithItsChecksAndSeparators) {
    ASSERT_TRUE(created_);
    std::vector<MenuRow> shown;
    CollectRows(*form_->PopupMenu(), 0, shown);
    std::vector<MenuRow> expected;
    // The expectation comes from the same table the menu is described by. The test therefore
    // checks how the table is turned into a menu, not the wording of the table itself.
    for (const TTrayMenuEntry& entry : TrayMenuLayout()) expected.push_back({entry.depth, entry.kind, entry.caption});
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(form_->TrayIconMain()->contextMenu(), form_->PopupMenu());
    EXPECT_TRUE(form_->TrayIconMain()->toolTip().isEmpty());
    EXPECT_FALSE(form_->TrayIconMain()->icon().isNull());
    EXPECT_FALSE(form_->MenuAction(TTrayCommand::Programmdebug)->isChecked());
    EXPECT_FALSE(form_->isVisible());  // the main window is never shown
    EXPECT_EQ(form_->windowTitle(), QString::fromStdString("Melvane - v" + core_.VersionText()));
}

TEST_F(TrayMainformTest, DoubleClickOnTheIconExplainsItself) {
    ModalDriver user;
    user.Answer("OK");
    // The signals are emitted by hand, so no real tray is needed. Just one answer is queued: if
    // the single click opened a box too, no step would be left to close it and the test would hang
    // instead of failing.
    emit form_->TrayIconMain()->activated(QSystemTrayIcon::DoubleClick);
    emit form_->TrayIconMain()->activated(QSystemTrayIcon::Trigger);  // a single click shows nothing
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].text, "Melvane. Verwenden Sie das Kontextmenü zum Konfigurieren oder Beenden");
    EXPECT_EQ(user.boxes[0].icon, QMessageBox::Information);
}

TEST_F(TrayMainformTest, DecoderSettingsEntryCallsTheWindowOnceHandedIn) {
    QAction* entry = form_->MenuAction(TTrayCommand::Decodereinstellungen);
    EXPECT_FALSE(entry->isEnabled());
    int shown = 0;
    // trigger() has no effect on a disabled action, so the entry can do nothing until the handler
    // is set; setting it also enables the entry.
    form_->SetDecoderSettingsWindow([&] { ++shown; });
    EXPECT_TRUE(entry->isEnabled());
    entry->trigger();
    EXPECT_EQ(shown, 1);
}

TEST_F(TrayMainformTest, KeyboardActionsWorkFromEveryWindowOfTheServer) {
    for (const TKeyboardActionEntry& entry : KeyboardActions()) {
        QAction* action = form_->KeyboardAction(entry.action);
        ASSERT_NE(action, nullptr) << entry.name;
        EXPECT_EQ(action->shortcut(), QKeySequence(QString(entry.key))) << entry.name;
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut) << entry.name;
        // Even with the application-wide context, a shortcut works through the widgets its action
        // was added to, so each of the three windows is checked. The casts give the list elements
        // one common type.
        for (QWidget* window : {static_cast<QWidget*>(form_->InfoForm()), static_cast<QWidget*>(form_->MemoryForm()),
                                static_cast<QWidget*>(form_->CacheUpdateForm())})
            EXPECT_TRUE(window->actions().contains(action)) << entry.name;
    }
    // Ctrl+Shift+M typed in the cache update window opens the memory window.
    form_->CacheUpdateForm()->show();
    // windowHandle() is null until the window has been created natively, which is why show() comes
    // first.
    QTest::keyClick(form_->CacheUpdateForm()->windowHandle(), Qt::Key_M, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form_->MemoryForm()->isVisible(); }, 2000));
    EXPECT_TRUE(form_->MemoryForm()->Memo()->toPlainText().startsWith("ReservedSmallBlockCount:"));
    // F1 without a manual in the program folder.
    ModalDriver user;
    // The answer has to be waiting before F1 is pressed, since the box may already be running its
    // own event loop inside the key click.
    user.Answer("OK");
    QTest::keyClick(form_->CacheUpdateForm()->windowHandle(), Qt::Key_F1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return user.Finished(); }, 2000));
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].text.toStdString(), kHelpNotFoundText);
}

TEST_F(TrayMainformTest, TestAndLocalModeAreAnnounced) {
    ModalDriver user;
    // Steps are used up in the order they were queued, one per box, so the first OK belongs to the
    // test mode and the second to the local mode.
    user.Answer("OK").Answer("OK");
    form_->KeyboardAction(TKeyboardAction::Testmode)->trigger();
    form_->KeyboardAction(TKeyboardAction::Local)->trigger();
    ASSERT_EQ(user.boxes.size(), 2u);
    EXPECT_EQ(user.boxes[0].text, "Der Testmodus wurde aktiviert");
    EXPECT_EQ(user.boxes[1].text, "Der lokale Modus wurde aktiviert");
}

TEST_F(TrayMainformTest, DebugToggleYesSwitchesOnAndTheNextClickOff) {
    ModalDriver user;
    // Switching on takes two boxes, the question and the notice about the restart; switching off
    // takes one. Captions are compared exactly, so the ampersand of the keyboard mnemonic belongs
    // to "&Ja".
    user.Answer("&Ja").Answer("OK").Answer("OK");
    Trigger(TTrayCommand::Programmdebug);
    EXPECT_TRUE(core_.Config().debugStart);
    EXPECT_TRUE(form_->MenuAction(TTrayCommand::Programmdebug)->isChecked());
    Trigger(TTrayCommand::Programmdebug);
    EXPECT_FALSE(core_.Config().debugStart);
    EXPECT_FALSE(form_->MenuAction(TTrayCommand::Programmdebug)->isChecked());
    ASSERT_EQ(user.boxes.size(), 3u);
    EXPECT_EQ(user.boxes[0].text,
              "Diese Funktion sollte nur in Absprache mit dem techischen Support aktiviert werden!\nFunktion "
              "aktivieren?");
    EXPECT_EQ(user.boxes[1].text,
              "Achtung: Debugmode aktiv!\nDamit diese Änderung gültig wird, müssen Sie die Software neu starten!");
    EXPECT_EQ(user.boxes[2].text,
              "Sie haben den Debug Modus deaktiviert.\nDamit diese Änderung gültig wird, müssen Sie die Software "
              "neu starten!");
}

TEST_F(TrayMainformTest, DebugToggleNoLeavesItOff) {
    ModalDriver user;
    user.Answer("&Nein");
    Trigger(TTrayCommand::Programmdebug);
    EXPECT_TRUE(user.Finished());
    EXPECT_EQ(user.boxes.size(), 1u);
    EXPECT_FALSE(core_.Config().debugStart);
    // A checkable action flips its own mark when it is triggered, before the handler asks. After a
    // no the mark has to be set back, or the menu would show a mode that is off.
    EXPECT_FALSE(form_->MenuAction(TTrayCommand::Programmdebug)->isChecked());
}

TEST_F(TrayMainformTest, BeendenWithTwoClientsAnsweredNoKeepsEverythingRunning) {
    SocketClient first(PipePath());
    SocketClient second(PipePath());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(second.connected());
    // On a Unix socket connect can succeed while the connection is still in the listen queue.
    // Waiting until the server itself counts two clients makes sure that the number in the
    // question is 2.
    ASSERT_TRUE(QTest::qWaitFor([&] { return core_.CacheAccess()->PipeServerClientCount() == 2; }, 5000));

    ModalDriver user;
    user.Answer("&Nein");
    Trigger(TTrayCommand::Beenden);
    ASSERT_EQ(user.boxes.size(), 1u);
    EXPECT_EQ(user.boxes[0].text,
              "Es sind noch 2 lokale Client Verbindungen offen, wollen Sie diese Abbrechen und trotzdem beenden?");
    EXPECT_EQ(user.boxes[0].icon, QMessageBox::Question);
    EXPECT_FALSE(core_.ShutdownRequested());
    EXPECT_EQ(shutdownRequests_, 0);
    // This is an ASSERT because the next line dereferences the pointer; after a real shutdown it
    // would be null.
    ASSERT_NE(core_.CacheAccess(), nullptr);
    EXPECT_EQ(core_.CacheAccess()->PipeServerClientCount(), 2);
    SocketClient third(PipePath());  // still accepting
    EXPECT_TRUE(third.connected());

    // The same driver takes further steps after its first one was used. The text of this second
    // question is not compared, because the third client may have changed the count by now.
    user.Answer("&Ja");
    Trigger(TTrayCommand::Beenden);
    EXPECT_TRUE(core_.ShutdownRequested());
    EXPECT_EQ(shutdownRequests_, 1);
}

TEST_F(TrayMainformTest, BeendenWithoutClientsAsksNothing) {
    // No step is queued, so a question would stay open and block the test; getting past the
    // trigger already shows that none came.
    ModalDriver user;
    Trigger(TTrayCommand::Beenden);
    EXPECT_TRUE(user.boxes.empty());
    EXPECT_TRUE(core_.ShutdownRequested());
}

TEST_F(TrayMainformTest, FolderInformationAndCacheDeletion) {
    const std::string cache = data_ + "/Melvane/Cache";
    melvane::testing::WriteFile(cache + "/afp000001.afpbin", "x");
    ModalDriver user;
    // The answers belong to the folder information, the question before the deletion and the
    // success notice, which is why the notice is boxes[2].
    user.Answer("OK").Answer("&Ja").Answer("OK");
    Trigger(TTrayCommand::Programmverzeichnisse);
    Trigger(TTrayCommand::LokalenCacheLoeschen);
    ASSERT_EQ(user.boxes.size(), 3u);
    // The line breaks on both sides require the folder to stand on a line of its own; a longer
    // path that merely begins with it would not match.
    EXPECT_NE(user.boxes[0].text.indexOf(QString::fromStdString("\n" + data_ + "/Melvane\n")), -1)
        << user.boxes[0].text.toStdString();
    EXPECT_EQ(user.boxes[2].text, "Cache erfolgreich gelöscht");
    // is_empty throws for a path that does not exist, so this also requires the cache folder
    // itself to survive the deletion of its contents.
    EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(TrayMainformTest, LanguageMenu) {
    const std::string& program = core_.Folders().programFolder;
    WriteLanguageCode(program, "EN");
    ModalDriver user;
    user.Then([](QWidget* shown) {
            auto* dialog = qobject_cast<TLanguageCodeDialog*>(shown);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->Edit()->text(), "EN");  // pre-filled with the current code
            // The field takes no more than two letters, so the pre-filled EN has to go before
            // anything can be typed. Key clicks pass the field's input check, unlike setText: f is
            // taken, 1 refused, r taken, and the resulting "fr" is stored as FR.
            dialog->Edit()->clear();
            QTest::keyClicks(dialog->Edit(), "f1r");  // the digit cannot be typed
            dialog->OkButton()->click();
        })
        .Answer("OK");
    Trigger(TTrayCommand::Sprachcode);
    EXPECT_EQ(ReadLanguageCode(program), "FR");
    // Three more notices follow, for German, English and the reset. The code dialog was handled by
    // a plain step and is not recorded, so boxes holds 1 + 3 = 4 entries.
    user.Answer("OK").Answer("OK").Answer("OK");
    Trigger(TTrayCommand::Deutsch);
    EXPECT_EQ(ReadLanguageCode(program), "DE");
    Trigger(TTrayCommand::Englisch);
    EXPECT_EQ(ReadLanguageCode(program), "EN");
    Trigger(TTrayCommand::SpracheZuruecksetzen);
    EXPECT_EQ(ReadLanguageCode(program), "");
    ASSERT_EQ(user.boxes.size(), 4u);
    EXPECT_TRUE(user.boxes[0].text.startsWith("Sprache FR wurde eingestellt"));
    EXPECT_TRUE(user.boxes[3].text.startsWith("Die Spracheeinstellung wurde zurückgesetzt"));
}

TEST_F(TrayMainformTest, UserInformationNamesIdCounterAndDays) {
    ModalDriver user;
    user.Answer("OK");
    Trigger(TTrayCommand::Benutzerinformationen);
    ASSERT_EQ(user.boxes.size(), 1u);
    // The ID is read from the configuration, while the suffix is fixed: in a fresh folder the
    // counter stands at 1 and the days at 0.
    EXPECT_EQ(user.boxes[0].text.toStdString(),
              "Ihre UserID lautet:\n" + core_.Config().userId + "_U1_D0\n"
              "(diese sollten Sie ggf. bei Anfragen an den technischen Support angeben)\n");
}

TEST_F(TrayMainformTest, InformationWindowFromTheMenu) {
    ModalDriver user;
    user.Then([](QWidget* shown) {
        auto* info = qobject_cast<Tinfoform*>(shown);
        ASSERT_NE(info, nullptr);
        // Version and date change from build to build, so just the beginnings are compared. The
        // reject below ends the modal window, without which the trigger would not return.
        EXPECT_TRUE(info->label_info()->text().startsWith("Melvane Version "));
        EXPECT_TRUE(info->label_info2()->text().startsWith("("));
        info->reject();
    });
    Trigger(TTrayCommand::Programminformationen);
    EXPECT_TRUE(user.Finished());
}

TEST_F(TrayMainformTest, StartTimerStartsTheCacheUpdateWithItsWindow) {
    EXPECT_FALSE(form_->StartTimer()->isActive());
    form_->Start();
    EXPECT_TRUE(form_->StartTimer()->isActive());
    EXPECT_TRUE(form_->StartTimer()->isSingleShot());
    EXPECT_EQ(form_->StartTimer()->interval(), 100);
    // Emitting timeout directly runs the connected slots within this call instead of after 100 ms.
    // It does not stop the timer, which would fire a second time as soon as the wait below runs
    // the event loop; hence the stop that follows.
    ASSERT_TRUE(QMetaObject::invokeMethod(form_->StartTimer(), "timeout", Qt::DirectConnection));
    form_->StartTimer()->stop();
    EXPECT_TRUE(form_->CacheUpdateForm()->isVisible());
    // Nothing listens at the service address: the update stops and says why.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return form_->CacheUpdateForm()->ActionCaption().startsWith("Abgebrochen Der Service ist nicht"); },
        20000))
        << form_->CacheUpdateForm()->ActionCaption().toStdString();
    EXPECT_EQ(core_.CacheAccess()->PipeServerState(), TPipeServerState::serverInit);
}

TEST_F(TrayMainformTest, WithoutATrayASmallWindowCarriesTheMenuAfterTenSeconds) {
    if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "this platform has a tray";
    form_->Start();
    // The start timer is stopped so that no cache update begins; this test is about the tray wait
    // alone.
    form_->StartTimer()->stop();
    QTimer* wait = form_->TrayWaitTimer();
    ASSERT_TRUE(wait->isActive());
    // Ticks are counted in place of real time. If the interval were 1000 ms, ticks would be 10:
    // the loop sends nine, the window must still be missing, and the tenth brings it up.
    const int ticks = TTrayMainform::kTrayWaitMs / wait->interval();
    for (int i = 1; i < ticks; ++i) ASSERT_TRUE(QMetaObject::invokeMethod(wait, "timeout", Qt::DirectConnection));
    EXPECT_EQ(form_->FallbackWindow(), nullptr);  // not before 10 s
    ASSERT_TRUE(QMetaObject::invokeMethod(wait, "timeout", Qt::DirectConnection));
    QWidget* window = form_->FallbackWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Melvane");
    EXPECT_EQ(window->findChild<QLabel*>("lblProgramm")->text(),
              QString::fromStdString("Melvane - v" + core_.VersionText()));
    EXPECT_EQ(window->findChild<QPushButton*>("btnMenue")->menu(), form_->PopupMenu());
    EXPECT_TRUE(window->actions().contains(form_->KeyboardAction(TKeyboardAction::Hilfe)));
    // Qt reports a minimised window as visible, so the check after close() tells minimising from
    // really closing.
    window->close();  // only minimised: the server must stay reachable
    EXPECT_TRUE(window->isVisible());
}

TEST_F(TrayMainformTest, PositionIsSavedScaledAtShutdown) {
    form_->SavePosition();
    // Close writes the position to the file, so the file is opened afterwards. The fixture's
    // destructor calls Close once more, so it has to bear being called twice.
    core_.Close();
    TIniFile ini(Ini());
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "WIDTH_SCALED", 0), 250);
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "HEIGHT_SCALED", 0), 50);
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "TOP", 0), 100);
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "LEFT", 0), 100);
    EXPECT_EQ(ini.ReadString("FORM_Mainform", "SCALED", ""), "1");
    // The default passed here is -1 because 0 is the expected value: with 0 as default a missing
    // key would go unnoticed.
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "MONITOR", -1), 0);
    EXPECT_EQ(ini.ReadInteger("FORM_Mainform", "WINDOWSTATE", -1), 0);
    EXPECT_GT(ini.ReadInteger("FORM_Mainform", "DPI", 0), 0);
}

TEST_F(TrayMainformTest, APositionOffTheScreenIsBroughtBack) {
    core_.MutableConfig().mainForm.left = 100000;
    core_.MutableConfig().mainForm.top = -400;
    core_.MutableConfig().mainForm.monitor = 7;  // no such monitor: the primary one
    // The fixture's form was built before these values were set, so a second form is created to
    // read them.
    TTrayMainform restored(core_);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // QRect::right() is the last pixel inside, hence the + 1. In an area 800 wide starting at 0,
    // right() is 799 and the left edge becomes 550, so the window covers 550 to 799. The top of
    // -400 is raised to the area's top.
    EXPECT_EQ(restored.geometry(), QRect(area.right() + 1 - 250, area.top(), 250, 50));
}

TEST_F(TrayMainformTest, ConfigurationResetEndsWithoutSavingTheSettings) {
    ModalDriver user;
    user.Answer("OK").Answer("OK");
    Trigger(TTrayCommand::KonfigurationZuruecksetzen);
    ASSERT_EQ(user.boxes.size(), 2u);
    EXPECT_EQ(user.boxes[0].icon, QMessageBox::Question);
    EXPECT_EQ(user.boxes[0].buttons, (QStringList{"OK", "Abbrechen"}));
    EXPECT_EQ(core_.CacheAccess(), nullptr);  // the server has ended
    EXPECT_EQ(shutdownRequests_, 1);            // and the shell leaves its loop
    TIniFile ini(Ini());
    // The user ID survives the reset, while the missing counter and window section show that the
    // usual saving at shutdown did not take place.
    EXPECT_EQ(ini.ReadString("KONFIG", "userid", ""), core_.Config().userId);
    EXPECT_FALSE(ini.ValueExists("KONFIG", "UCOUNT"));
    EXPECT_FALSE(ini.SectionExists("FORM_Mainform"));
}
