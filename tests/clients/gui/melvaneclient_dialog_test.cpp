// The dialog client's window with a stub server, on Qt's offscreen platform: what it shows,
// what it sends, what "Übernehmen" writes, and every message it gives.
#include "melvaneclient_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clients/melvaneclient_share_unit.h"
#include "clients/pipeclient_unit.h"
#include "platform/msgbox.h"
#include "clients/stub_server.h"
#include "tags/tag_advanced_unit.h"

namespace melvane {
namespace {

using test::StubAction;
using test::StubServer;
using test::TempFolder;

// One QApplication for the whole program, made when the tests run (not when they are listed).
class QtEnvironment : public ::testing::Environment {
public:
    // The zero passed to setenv keeps a platform that the environment already names, so the tests
    // can also be run on a visible display.
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // QApplication holds on to argc and argv for its whole life, so they are static rather
        // than locals of this function.
        static int argc = 1;
        static char name[] = "clientgui_tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QApplication>(argc, argv);
    }
    // Destroys the application while the test program is still running, not during the destruction
    // of static objects after main.
    void TearDown() override { application_.reset(); }

private:
    std::unique_ptr<QApplication> application_;
};
// Registration happens while the program's globals are initialised, before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it, and nobody reads the
// pointer.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

const std::string kDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Covers the characters that matter in element text; quotes stay as they are, so the result is not
// meant for attribute values. Working character by character keeps the & of an inserted entity
// from being escaped again.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// Gives nine elements, and tests wait for nine grid rows on that account. ALBUM, TRACK and SYNPOS
// are empty on purpose. Only the file name is escaped here, as the fixed text already contains its
// entities.
std::string ResultDocument(const std::string& file) {
    return kDeclaration + "<clientapi><FILENAME>" + Escaped(file) +
           "</FILENAME><TITLE>Vom Server &amp; Co</TITLE><ARTIST>Die Band</ARTIST><ALBUM></ALBUM>"
           "<TRACK></TRACK><YEAR>2001</YEAR><GENRE>Jazz</GENRE><BPM>120</BPM><SYNPOS></SYNPOS></clientapi>";
}

// The text goes in unescaped, so callers must pass text without markup characters.
std::string ErrorDocument(const std::string& text) {
    return kDeclaration + "<clientapi><ERROR>" + text + "</ERROR></clientapi>";
}

using Message = std::pair<MessageKind, std::string>;

// Processes events until `done` holds (at most five seconds); its last value.
bool ProcessEventsUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        // The condition is tested before the deadline, so one that already holds returns true
        // without processing any events.
        if (std::chrono::steady_clock::now() > end) return false;
        // The dialog lives on this thread, so replies, repaints and queued calls reach it only
        // while this loop runs. The call returns at once when nothing is pending, and the short
        // sleep keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A short pause with events processed, for checks that nothing (more) happens.
void ProcessEventsFor(std::chrono::milliseconds time) {
    // The full time is always spent here, so keep it short. A check made afterwards covers only
    // this window.
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Gives each test its own folder, socket path, media file and message list. A test normally starts
// a server with Serve, opens the window with Open, processes events until a condition holds, and
// then inspects the widgets and the recorded messages.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        ::setenv("MELVANE_PIPE", socket.c_str(), 1);
        // Bytes that stand for audio, long enough for the tag writers.
        std::mt19937 random(7);
        std::string audio(4096, '\0');
        // The fixed seed gives the same bytes on each run. The mask keeps them below 0x80, so
        // 0xFF, which begins an MPEG frame sync, cannot turn up by chance.
        for (char& c : audio) c = static_cast<char>(random() & 0x7F);
        std::ofstream(media, std::ios::binary) << audio;
    }
    // The variable belongs to the whole process, so it is removed again for tests that run later.
    void TearDown() override { ::unsetenv("MELVANE_PIPE"); }

    // The window as the program makes it, with messages recorded instead of shown.
    std::unique_ptr<TMelvaneClientDlg> Open(const std::string& argument,
                                            TMelvaneClientDlg::FileChooser chooser = nullptr) {
        // The default chooser counts its call and acts like a cancelled file dialog. It captures
        // the fixture, so the window must not outlive the test.
        if (!chooser) chooser = [this](QWidget*) { ++chooserCalls; return std::optional<std::string>(); };
        auto dialog = std::make_unique<TMelvaneClientDlg>(argument, chooser);
        dialog->show();
        return dialog;
    }

    // A stub server that answers every request with `reply` and then does `action`.
    std::unique_ptr<StubServer> Serve(std::string reply, StubAction action = StubAction::Reply) {
        ::unlink(socket.c_str());
        // The handler runs after Serve has returned, so it copies the reply and the action. The
        // path is removed first because binding a Unix socket fails on an existing path, and some
        // tests start several servers one after another.
        auto server = std::make_unique<StubServer>(socket, [reply, action](const std::string&, std::string& out) {
            out = reply;
            return action;
        });
        EXPECT_TRUE(server->listening());
        return server;
    }

    // The widgets are looked up by object name, so renaming one in the dialog gives a null pointer
    // here.
    static QTableWidget* Grid(TMelvaneClientDlg& dialog) {
        return dialog.findChild<QTableWidget*>(QStringLiteral("ValueList"));
    }
    static QWidget* Loading(TMelvaneClientDlg& dialog) {
        return dialog.findChild<QWidget*>(QStringLiteral("PanelLoading"));
    }
    static QPushButton* Button(TMelvaneClientDlg& dialog) {
        return dialog.findChild<QPushButton*>(QStringLiteral("btnCommunityTagsUebernehmen"));
    }
    static std::vector<std::pair<std::string, std::string>> Rows(TMelvaneClientDlg& dialog) {
        std::vector<std::pair<std::string, std::string>> rows;
        QTableWidget* grid = Grid(dialog);
        for (int row = 0; row < grid->rowCount(); ++row) {
            // Expects an item in both columns of each row; item() returns null for a cell that was
            // never filled.
            rows.emplace_back(grid->item(row, 0)->text().toStdString(), grid->item(row, 1)->text().toStdString());
        }
        return rows;
    }

    TempFolder folder;
    // The socket and media paths are built from the folder, so the folder has to be declared
    // before them.
    std::string socket = folder.file("Melvane");
    std::string media = folder.file("Lied & <Co>.mp3");
    int chooserCalls = 0;
    std::vector<Message> messages;
    // Answers Ok at once, so no modal box can block a test. It writes to the message list and is
    // declared after it, which means that it is removed before the list is destroyed.
    ScopedMessageBoxHandler recorder{[this](MessageKind kind, const std::string& text, MessageButtons) {
        messages.emplace_back(kind, text);
        return MessageAnswer::Ok;
    }};
};

TEST_F(DialogTest, WindowAsCreated) {
    // No server is started and no events are processed after opening, so the checks below see the
    // window before any answer or failure could change it.
    auto dialog = Open(media);
    EXPECT_EQ(dialog->windowTitle().toStdString(), "Metadatenabfrage");
    EXPECT_EQ(dialog->size(), QSize(384, 415));
    QTableWidget* grid = Grid(*dialog);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text().toStdString(), "Tag");
    EXPECT_EQ(grid->horizontalHeaderItem(1)->text().toStdString(), "Wert");
    EXPECT_EQ(grid->columnWidth(0), 92);
    EXPECT_TRUE(Loading(*dialog)->isVisible());
    EXPECT_EQ(Loading(*dialog)->size(), QSize(65, 65));
    const auto* picture = dialog->findChild<QLabel*>(QStringLiteral("ImageLoading"));
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixmap().size(), QSize(64, 64));
    EXPECT_FALSE(Button(*dialog)->isVisible());
    EXPECT_EQ(Button(*dialog)->text().toStdString(), "Übernehmen");
    EXPECT_EQ(Button(*dialog)->size(), QSize(104, 25));
}

TEST_F(DialogTest, ResultRowsInDocumentOrder) {
    auto server = Serve(ResultDocument("/m/a&b.mp3"));
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Grid(*dialog)->rowCount() > 0; }));
    // The first row shows the name from the reply, not the one that was asked for, and its entity
    // is decoded: &amp; appears as &. Empty elements still get a row.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FILENAME", "/m/a&b.mp3"}, {"TITLE", "Vom Server & Co"}, {"ARTIST", "Die Band"},
        {"ALBUM", ""},              {"TRACK", ""},                {"YEAR", "2001"},
        {"GENRE", "Jazz"},          {"BPM", "120"},               {"SYNPOS", ""}};
    EXPECT_EQ(Rows(*dialog), expected);
    EXPECT_FALSE(Loading(*dialog)->isVisible());
    EXPECT_TRUE(Button(*dialog)->isVisible());
    EXPECT_TRUE(Button(*dialog)->isEnabled());
    EXPECT_TRUE(messages.empty());
    // This has to be an ASSERT, because the next line reads the first request.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0], client::SaveClientApiDocument(*client::CreateRequestDocument(media)));
    EXPECT_EQ(chooserCalls, 0);
}

TEST_F(DialogTest, ApplyWritesTheReplyNotTheEditedGridThenDisablesTheButton) {
    auto server = Serve(ResultDocument(media));
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Grid(*dialog)->rowCount() == 9; }));
    // The user edits the title cell through its editor.
    QTableWidget* grid = Grid(*dialog);
    // The grid needs the focus before the current cell changes, so that the cell's editor opens
    // and receives it; the wait below relies on a focused line edit.
    grid->setFocus();
    grid->setCurrentCell(1, 1);
    ASSERT_TRUE(ProcessEventsUntil([&] { return qobject_cast<QLineEdit*>(QApplication::focusWidget()) != nullptr; }));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    editor->selectAll();
    QTest::keyClicks(editor, "Bearbeitet");
    QTest::keyClick(editor, Qt::Key_Return);  // the editor commits through a queued call
    // Waiting for the new text matters: if the click came before the commit, the grid would still
    // hold the server's title and the test could not tell the two sources apart.
    ASSERT_TRUE(ProcessEventsUntil([&] { return grid->item(1, 1)->text() == QStringLiteral("Bearbeitet"); }));

    // QTest delivers the click directly, so the apply has finished when this line returns and its
    // effects can be checked without waiting.
    QTest::mouseClick(Button(*dialog), Qt::LeftButton);
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(Button(*dialog)->isEnabled());
    EXPECT_TRUE(Button(*dialog)->isVisible());
    TAdvancedTag tags;
    ASSERT_TRUE(tags.loadfromfile(media, false));
    // The grid shows "Bearbeitet" by now, so this value can only come from the stored reply.
    EXPECT_EQ(tags.Title(), "Vom Server & Co");
    EXPECT_EQ(tags.Artist(), "Die Band");
    EXPECT_EQ(tags.Year(), "2001");
    EXPECT_EQ(tags.Bpm(), "120");
    // A second click is not possible.
    QTest::mouseClick(Button(*dialog), Qt::LeftButton);
    EXPECT_TRUE(messages.empty());
}

TEST_F(DialogTest, ApplyFailureIsShownAndTheButtonStays) {
    auto server = Serve(ResultDocument(media));
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Button(*dialog)->isVisible(); }));
    std::filesystem::remove(media);  // gone before the click: its tags cannot be loaded
    QTest::mouseClick(Button(*dialog), Qt::LeftButton);
    EXPECT_EQ(messages, (std::vector<Message>{{MessageKind::Information, "Fehler beim Laden der Metadaten"}}));
    // The button is disabled only after a successful apply, so the user can click again after a
    // failure.
    EXPECT_TRUE(Button(*dialog)->isEnabled());
}

TEST_F(DialogTest, FailuresShowTheirMessageAndLeaveTheWaitingLook) {
    struct Case {
        const char* what;
        StubAction action;
        std::string reply;
        Message message;
    };
    // Error texts from the server and from the parser get the prefix "Fehler", while a broken
    // connection brings its own CLIENTERR text. In the second case ERROR stands beside a TITLE,
    // and the title must not reach the grid. "kein xml" is plain text without an element, for
    // which pugixml reports a missing document element.
    const Case cases[] = {
        {"not ready", StubAction::Reply, ErrorDocument("Der lokale Server ist noch nicht bereit, bitte warten."),
         {MessageKind::Warning, "Fehler Der lokale Server ist noch nicht bereit, bitte warten."}},
        {"error besides values", StubAction::Reply,
         kDeclaration + "<clientapi><TITLE>x</TITLE><ERROR>kaputt</ERROR></clientapi>",
         {MessageKind::Warning, "Fehler kaputt"}},
        {"no XML", StubAction::Reply, "kein xml",
         {MessageKind::Warning, "Fehler No document element found"}},
        {"closed before the reply", StubAction::Close, "",
         {MessageKind::Warning, "CLIENTERR: Die Verbindung wurde unterbrochen"}},
    };
    for (const Case& c : cases) {
        messages.clear();
        // The server is created before the window and so destroyed after it, which means that the
        // client is gone before its server in each round.
        auto server = Serve(c.reply, c.action);
        auto dialog = Open(media);
        ASSERT_TRUE(ProcessEventsUntil([&] { return !messages.empty(); })) << c.what;
        // A reply with an error and the closing of its connection are separate events. Waiting
        // past the first message lets the exact comparison below catch a second one.
        ProcessEventsFor(std::chrono::milliseconds(50));  // the end of the connection follows
        EXPECT_EQ(messages, std::vector<Message>{c.message}) << c.what;
        EXPECT_EQ(Grid(*dialog)->rowCount(), 0) << c.what;
        // After a failure the loading panel stays up and the apply button stays hidden, but the
        // window itself remains open.
        EXPECT_TRUE(Loading(*dialog)->isVisible()) << c.what;
        EXPECT_FALSE(Button(*dialog)->isVisible()) << c.what;
        EXPECT_TRUE(dialog->isVisible()) << c.what;
    }
}

TEST_F(DialogTest, ReplyFollowedAtOnceByTheEndOfTheConnectionIsShown) {
    // The end of the connection comes right behind the reply. Once the reply is complete it must
    // not raise the interrupted message that the Close action brings in the failure test.
    auto server = Serve(ResultDocument(media), StubAction::ReplyAndClose);
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Grid(*dialog)->rowCount() == 9; }));
    ProcessEventsFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(Button(*dialog)->isVisible());
}

TEST_F(DialogTest, NothingIsSentWithoutAFile) {
    auto server = Serve("unexpected");
    struct Case {
        const char* what;
        std::string argument;
        std::optional<std::string> chosen;
        std::vector<Message> messages;
    };
    const std::string missing = folder.file("fehlt.mp3");
    // The chosen value matters only where the argument is empty. No value means that the user
    // cancelled, which is silent; an empty name counts as a choice and gives the missing parameter
    // message. A folder exists but is no file, so it gets the same text as a missing path.
    const Case cases[] = {
        {"dialog cancelled", "", std::nullopt, {}},
        {"empty name chosen", "", std::string(), {{MessageKind::Warning, "CLIENTERR: Dateiparameter fehlt"}}},
        {"missing file", missing, std::nullopt, {{MessageKind::Warning, "CLIENTERR: Datei " + missing + " existiert nicht"}}},
        {"a folder", folder.path(), std::nullopt,
         {{MessageKind::Warning, "CLIENTERR: Datei " + folder.path() + " existiert nicht"}}},
    };
    for (const Case& c : cases) {
        messages.clear();
        chooserCalls = 0;
        auto dialog = Open(c.argument, [&](QWidget*) {
            ++chooserCalls;
            return c.chosen;
        });
        ProcessEventsFor(std::chrono::milliseconds(100));
        // The chooser opens exactly once without an argument and not at all with one, even if that
        // argument turns out to be invalid.
        EXPECT_EQ(chooserCalls, c.argument.empty() ? 1 : 0) << c.what;
        EXPECT_EQ(messages, c.messages) << c.what;
        EXPECT_TRUE(dialog->isVisible()) << c.what;
        EXPECT_TRUE(Loading(*dialog)->isVisible()) << c.what;
    }
    // The server lives through all four cases, so this total shows that the file is checked before
    // any connection is made.
    EXPECT_EQ(server->connections(), 0);
}

TEST_F(DialogTest, ChosenFileIsAskedFor) {
    auto server = Serve(ResultDocument(media));
    auto dialog = Open("", [&](QWidget*) { return std::optional<std::string>(media); });
    ASSERT_TRUE(ProcessEventsUntil([&] { return Grid(*dialog)->rowCount() == 9; }));
    // The chosen path replaces the empty argument, and the request below is built from it.
    EXPECT_EQ(dialog->FileName(), media);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0], client::SaveClientApiDocument(*client::CreateRequestDocument(media)));
}

TEST_F(DialogTest, NoServerShowsTheConnectionText) {
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !messages.empty(); }));
    // A failed connection is reported as an Error, unlike the warnings for a bad reply or a
    // connection that breaks later.
    EXPECT_EQ(messages, (std::vector<Message>{{MessageKind::Error, kPipeConnectErrorText}}));
    EXPECT_TRUE(Loading(*dialog)->isVisible());
}

TEST_F(DialogTest, CtrlCCopiesTheCurrentCell) {
    auto server = Serve(ResultDocument(media));
    auto dialog = Open(media);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Grid(*dialog)->rowCount() == 9; }));
    QTableWidget* grid = Grid(*dialog);
    // Keyboard focus works only in the active window, and the key presses below go to the widget
    // that has the focus.
    dialog->activateWindow();
    grid->setFocus();
    struct Case {
        int row, column;
        const char* text;
    };
    // A key cell (no editor) and a value cell (its editor open and focused).
    for (const Case& c : {Case{2, 0, "ARTIST"}, Case{1, 1, "Vom Server & Co"}}) {
        // A known text is set before each case, so a Ctrl+C that copies nothing leaves "vorher"
        // behind and fails the comparison.
        QApplication::clipboard()->setText(QStringLiteral("vorher"));
        grid->setCurrentCell(c.row, c.column);
        ProcessEventsFor(std::chrono::milliseconds(20));
        // Nothing selected in the editor: its own Ctrl+C would copy nothing.
        if (auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget())) editor->deselect();
        // In the second case the key goes to the open line edit and not to the grid, so the copy
        // must work from there too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(QApplication::clipboard()->text().toStdString(), c.text);
    }
}

TEST_F(DialogTest, ClosingFreesTheRequestClient) {
    // The stub answers only once the client has gone.
    auto server = Serve(ResultDocument(media), StubAction::WaitForClose);
    auto dialog = Open(media);
    // Now the request has arrived but no reply has been sent, so the window is closed in the
    // middle of a request.
    ASSERT_TRUE(ProcessEventsUntil([&] { return server->requests().size() == 1; }));
    dialog->close();
    // The failed reply shows that close() ended the connection, although the dialog object itself
    // still exists.
    EXPECT_TRUE(ProcessEventsUntil([&] { return server->failedReplies() == 1; }));
    EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace melvane
