#include "desktop/tray_mainform.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/desktop_resources.h"
#include "desktop/frmcacheupdate_window.h"
#include "desktop/informationen_window.h"
#include "desktop/language_input.h"
#include "desktop/meminfo_window.h"
#include "platform/msgbox.h"
#include "server/mainunit.h"
#include "server/productinfo_unit.h"

namespace melvane {

namespace {

// The window that stands in for the tray icon: program name and version, and the tray's menu
// behind a button and on a right click. Closing it only minimises it, so the server stays
// reachable; "Beenden" in the menu ends the program.
class TFallbackWindow : public QWidget {
public:
    // The menu is only borrowed: QPushButton::setMenu does not take ownership, so the same QMenu
    // can serve the tray icon too.
    TFallbackWindow(const QString& caption, QMenu* menu) : QWidget(nullptr, Qt::Window) {
        setObjectName("frmTrayErsatz");
        setWindowTitle("Melvane");
        setWindowIcon(ApplicationIcon());
        auto* layout = new QVBoxLayout(this);
        auto* name = new QLabel(caption, this);
        name->setObjectName("lblProgramm");
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        layout->addWidget(name);
        auto* button = new QPushButton("Menü", this);
        button->setObjectName("btnMenue");
        button->setMenu(menu);
        layout->addWidget(button);
        setContextMenuPolicy(Qt::CustomContextMenu);
        connect(this, &QWidget::customContextMenuRequested, this,
                [this, menu](const QPoint& at) { menu->popup(mapToGlobal(at)); });
    }

protected:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        showMinimized();
    }
};

}  // namespace

// Menu, icon and timers are children of this window and are deleted with it. The keyboard actions
// must exist before the other windows are made, because those get them added below.
TTrayMainform::TTrayMainform(TMainform& core)
    : TFormHook(nullptr),
      FCore(core),
      FPopupMenu(new QMenu(this)),
      FTrayIconMain(new QSystemTrayIcon(this)),
      FStartTimer(new QTimer(this)),
      FTrayWait(new QTimer(this)) {
    setObjectName("Mainform");
    setWindowTitle(QString::fromStdString(std::string(kProgramName) + " - v" + core.VersionText()));
    setWindowIcon(ApplicationIcon());
    BuildMenu();
    BuildKeyboardActions();
    FTrayIconMain->setIcon(ApplicationIcon());
    FTrayIconMain->setContextMenu(FPopupMenu);
    // The signal also comes for single clicks and the context menu, so the other reasons are
    // filtered out.
    connect(FTrayIconMain, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) TrayIconMainDblClick();
    });
    RestorePosition();
    FinishCreate();
    SetFormScaleable(true);  // this window and every later one follow their monitor's density

    FStartTimer->setObjectName("StartTimer");
    // A single shot makes the cache update start once, 100 ms after Start.
    FStartTimer->setSingleShot(true);
    FStartTimer->setInterval(kStartTimerMs);
    connect(FStartTimer, &QTimer::timeout, this, [this] { FCore.StartCacheUpdate(); });
    FTrayWait->setInterval(kTrayPollMs);
    connect(FTrayWait, &QTimer::timeout, this, &TTrayMainform::WaitForTray);

    // The other windows, once each, in their order; none is shown yet.
    Tinfoform::TActions infoActions;
    infoActions.feedback = [this] { SendReport(FCore.Identity(), "Feedback", ""); };
    infoActions.help = [this] { Action_HilfeExecute(); };
    FInfoForm = new Tinfoform(this, FCore.VersionText(), BuildDateText(), infoActions);
    FCacheUpdateForm = new TfrmcacheupdateWindow(this);
    FMemoryForm = new Tmemoryinfo(this);
    // Having this window as parent does not make an action's shortcut work; the action must be
    // added to a widget, and this one is never shown. The casts give the list one element type.
    for (QWidget* window : {static_cast<QWidget*>(FInfoForm), static_cast<QWidget*>(FCacheUpdateForm),
                            static_cast<QWidget*>(FMemoryForm)})
        AddKeyboardActions(window);
    if (FCore.CacheUpdate() != nullptr) FCore.CacheUpdate()->SetDisplay(FCacheUpdateForm);
}

TTrayMainform::~TTrayMainform() {
    // The core outlives this window, so its link to the display set in the constructor is cut
    // before the windows here go away.
    if (FCore.CacheUpdate() != nullptr) FCore.CacheUpdate()->DetachDisplay();
    delete FFallbackWindow;
}

// Reads a flat table in which depth gives the nesting: depth 0 goes into the top menu, anything
// deeper into the submenu added last. For a submenu at depth 0, an item at depth 1 and an item at
// depth 0, the first item lands in the submenu and the second beside it. A submenu entry must
// therefore come before its items, or the target is null. Submenus themselves hang on the top
// menu, so there is one level of nesting.
void TTrayMainform::BuildMenu() {
    FPopupMenu->setObjectName("PopupMenu");
    QMenu* submenu = nullptr;
    for (const TTrayMenuEntry& entry : TrayMenuLayout()) {
        QMenu* into = entry.depth == 0 ? FPopupMenu : submenu;
        switch (entry.kind) {
            case TMenuEntryKind::Submenu:
                submenu = FPopupMenu->addMenu(QString::fromUtf8(entry.caption));
                break;
            case TMenuEntryKind::Separator:
                into->addSeparator();
                break;
            case TMenuEntryKind::Item:
            case TMenuEntryKind::CheckItem: {
                QAction* action = into->addAction(QString::fromUtf8(entry.caption));
                action->setObjectName(entry.handler);
                action->setCheckable(entry.kind == TMenuEntryKind::CheckItem);
                // The lambda outlives the loop, so it captures a copy of the command and not the
                // table entry.
                const TTrayCommand command = entry.command;
                connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); });
                FMenuActions[command] = action;
                break;
            }
        }
    }
    // setChecked does not emit triggered, so RunCommand is not run here. Both look-ups are used
    // without a null check, so the layout has to keep these two commands.
    MenuAction(TTrayCommand::Programmdebug)->setChecked(FCore.Config().debugStart);
    MenuAction(TTrayCommand::Decodereinstellungen)->setEnabled(false);  // until the window is handed in
}

void TTrayMainform::BuildKeyboardActions() {
    for (const TKeyboardActionEntry& entry : KeyboardActions()) {
        auto* action = new QAction(QString::fromUtf8(entry.name), this);
        action->setObjectName(entry.name);
        // PortableText reads key names in their fixed English form, such as "Ctrl+Shift+M",
        // whatever the language of the desktop.
        action->setShortcut(QKeySequence(QString::fromUtf8(entry.key), QKeySequence::PortableText));
        action->setShortcutContext(Qt::ApplicationShortcut);
        const TKeyboardAction which = entry.action;
        connect(action, &QAction::triggered, this, [this, which] { RunKeyboardAction(which); });
        FKeyboardActions[which] = action;
    }
}

// The actions are shared, not copied: each window passed in gets the same QAction objects, which
// stay owned by this window. Calling it before BuildKeyboardActions would add nothing.
void TTrayMainform::AddKeyboardActions(QWidget* window) {
    for (const auto& [which, action] : FKeyboardActions) window->addAction(action);
}

// Gives null for a command that has no entry in the menu.
QAction* TTrayMainform::MenuAction(TTrayCommand command) const {
    const auto found = FMenuActions.find(command);
    return found != FMenuActions.end() ? found->second : nullptr;
}

QAction* TTrayMainform::KeyboardAction(TKeyboardAction action) const {
    const auto found = FKeyboardActions.find(action);
    return found != FKeyboardActions.end() ? found->second : nullptr;
}

void TTrayMainform::RunCommand(TTrayCommand command) {
    switch (command) {
        case TTrayCommand::None: break;
        case TTrayCommand::Decodereinstellungen: Decodereinstellungen1Click(); break;
        case TTrayCommand::Programmdebug: mnuDebugStartClick(); break;
        case TTrayCommand::KonfigurationZuruecksetzen: Programmkonfigurationzurcksetzen1Click(); break;
        case TTrayCommand::LokalenCacheLoeschen: LokalenCachelschen1Click(); break;
        case TTrayCommand::Programmverzeichnisse: Programmkonfigurationspfadffnen1Click(); break;
        case TTrayCommand::Deutsch: Deutsch1Click(); break;
        case TTrayCommand::Englisch: Englisch1Click(); break;
        case TTrayCommand::Sprachcode: Sprachcode1Click(); break;
        case TTrayCommand::SpracheZuruecksetzen: Zurcksetzen1Click(); break;
        case TTrayCommand::Dokumentation: Dokumentation1Click(); break;
        case TTrayCommand::Benutzerinformationen: Benutzerinformationen1Click(); break;
        case TTrayCommand::Programminformationen: Info1Click(); break;
        case TTrayCommand::Beenden: Beenden1Click(); break;
    }
}

void TTrayMainform::RunKeyboardAction(TKeyboardAction action) {
    switch (action) {
        case TKeyboardAction::Hilfe: Action_HilfeExecute(); break;
        case TKeyboardAction::Memdebug: Action_MemdebugExecute(); break;
        case TKeyboardAction::Testmode: Action_TestmodeExecute(); break;
        case TKeyboardAction::Local: Action_LocalExecute(); break;
    }
}

// An empty function disables the entry again. The test uses the member because the parameter has
// been moved from.
void TTrayMainform::SetDecoderSettingsWindow(std::function<void()> show) {
    FShowDecoderSettings = std::move(show);
    MenuAction(TTrayCommand::Decodereinstellungen)->setEnabled(static_cast<bool>(FShowDecoderSettings));
}

void TTrayMainform::Decodereinstellungen1Click() {
    // The slot is public and can be called while nothing is handed in; calling an empty
    // std::function would throw.
    if (FShowDecoderSettings) FShowDecoderSettings();
}

void TTrayMainform::mnuDebugStartClick() {
    // The check mark has already flipped; the toggle starts from the setting before the click.
    TDebugStartToggle toggle(FCore.Config().debugStart);
    FCore.MutableConfig().debugStart = toggle.Toggle();
    // Sets the mark from the stored setting, so the two agree whatever the click did to the mark.
    // This does not emit triggered, so the slot is not entered again.
    MenuAction(TTrayCommand::Programmdebug)->setChecked(FCore.Config().debugStart);
}

void TTrayMainform::Programmkonfigurationzurcksetzen1Click() {
    // Any outcome but Done leaves the program running with its settings.
    if (ResetProgramConfiguration(FCore.Folders().dataFolder) != ConfigResetOutcome::Done) return;
    // Ends at once, without writing the settings in memory back; the shell then leaves its loop.
    FCore.CloseWithoutSaving();
    FCore.RequestShutdown();
}

void TTrayMainform::LokalenCachelschen1Click() { DeleteLocalCache(FCore.Folders().dataFolder); }

void TTrayMainform::Programmkonfigurationspfadffnen1Click() { ShowFolderInformation(FCore.Folders()); }

void TTrayMainform::Deutsch1Click() { LanguageCommandSet(FCore.Folders().programFolder, "DE"); }

void TTrayMainform::Englisch1Click() { LanguageCommandSet(FCore.Folders().programFolder, "EN"); }

void TTrayMainform::Sprachcode1Click() {
    const std::string& programFolder = FCore.Folders().programFolder;
    // Cancel gives an empty optional, so LanguageCommandEnter is skipped. The code handed on may
    // still have blanks around its letters.
    if (const auto code = AskLanguageCode(nullptr, ReadLanguageCode(programFolder)))
        LanguageCommandEnter(programFolder, *code);
}

void TTrayMainform::Zurcksetzen1Click() { LanguageCommandReset(FCore.Folders().programFolder); }

void TTrayMainform::Dokumentation1Click() { Action_HilfeExecute(); }

void TTrayMainform::Benutzerinformationen1Click() { ShowUserIdentification(FCore.Config(), TodayDayNumber()); }

void TTrayMainform::Info1Click() {
    CentreOnMainScreen(FInfoForm);
    FInfoForm->anzeigen();
}

void TTrayMainform::Beenden1Click() { FCore.Beenden(); }

void TTrayMainform::TrayIconMainDblClick() { ShowMessageBox(MessageKind::Information, kDoubleClickText); }

void TTrayMainform::Action_HilfeExecute() { OpenHelp(FCore.Folders().programFolder); }

void TTrayMainform::Action_MemdebugExecute() {
    // An open window stays where the user has moved it; only a hidden one is centred. ShowNow
    // refreshes the text in both cases.
    if (!FMemoryForm->isVisible()) CentreOnMainScreen(FMemoryForm);
    FMemoryForm->ShowNow();
}

void TTrayMainform::Action_TestmodeExecute() { ActivateTestMode(); }

void TTrayMainform::Action_LocalExecute() { ActivateLocalMode(); }

void TTrayMainform::RestorePosition() {
    const QList<QScreen*> monitors = QGuiApplication::screens();
    // Without a screen there is nothing to fit the window into, so the stored position is not
    // applied.
    if (monitors.isEmpty()) return;
    const TFormPosition& stored = FCore.Config().mainForm;
    // The stored index may come from a session with other monitors, so it goes through
    // ChooseMonitor before it is used on the list.
    const QScreen* monitor = monitors[ChooseMonitor(stored.monitor, static_cast<int32_t>(monitors.size()), 0)];
    const QRect area = monitor->availableGeometry();
    // Only the position is taken from the settings; the size is the fixed one, although
    // SavePosition records width and height as well.
    TScreenRect window{stored.left, stored.top, kMainFormWidth, kMainFormHeight};
    setMinimumSize(kMainFormWidth, kMainFormHeight);
    // 2 is the value SavePosition writes for a maximised window. The work area then replaces the
    // stored position.
    if (stored.windowState == 2) {
        setWindowState(Qt::WindowMaximized);
        window = {area.x(), area.y(), area.width(), area.height()};
    }
    const TScreenRect fitted = FitIntoWorkArea(window, {area.x(), area.y(), area.width(), area.height()});
    // Left and top come from the fitted rectangle, while width and height stay those asked for.
    setGeometry(fitted.left, fitted.top, window.width, window.height);
}

void TTrayMainform::SavePosition() {
    TFormPosition& position = FCore.MutableConfig().mainForm;
    position.windowState = isMaximized() ? 2 : 0;
    const QScreen* here = QGuiApplication::screenAt(geometry().center());
    // The index counts in the same list that RestorePosition looks it up in. A centre that lies on
    // no screen is saved as monitor 0.
    position.monitor = here != nullptr ? static_cast<int32_t>(QGuiApplication::screens().indexOf(here)) : 0;
    position.top = y();
    position.left = x();
    position.height = height();
    position.width = width();
    position.dpi = Dpi();
    position.scaled = Scaled();
}

void TTrayMainform::HideTrayIcon() {
    // The poll is stopped first, since a later tick that finds a tray would show the icon again.
    FTrayWait->stop();
    FTrayIconMain->hide();
    if (FFallbackWindow != nullptr) FFallbackWindow->hide();
}

void TTrayMainform::CentreOnMainScreen(QWidget* window) const {
    // This window is never shown, but its geometry still picks the monitor, so the others open on
    // the screen of the restored position. If its centre is on no screen the primary one is used,
    // and without any screen the window is not moved.
    const QScreen* monitor = QGuiApplication::screenAt(geometry().center());
    if (monitor == nullptr) monitor = QGuiApplication::primaryScreen();
    if (monitor == nullptr) return;
    // The frame is centred, title bar included, because move() also places the frame. On a work
    // area of 1920 by 1040 at 0,0, a frame of 741 by 315 goes to 589,362.
    QRect frame = window->frameGeometry();
    frame.moveCenter(monitor->availableGeometry().center());
    window->move(frame.topLeft());
}

// The icon is shown even when no tray is there yet; only in that case does the poll start. The
// cache update does not wait for the tray.
void TTrayMainform::Start() {
    FTrayIconMain->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) FTrayWait->start();
    FStartTimer->start();
}

void TTrayMainform::WaitForTray() {
    FTrayWaitedMs += kTrayPollMs;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        // A tray that turns up late takes over from the stand-in window.
        FTrayWait->stop();
        FTrayIconMain->show();
        if (FFallbackWindow != nullptr) FFallbackWindow->hide();
        return;
    }
    if (FTrayWaitedMs >= kTrayWaitMs && FFallbackWindow == nullptr) {
        ShowFallbackWindow();
        FTrayWait->setInterval(1000);  // keep looking for a tray, less often
    }
}

void TTrayMainform::ShowFallbackWindow() {
    FFallbackWindow = new TFallbackWindow(windowTitle(), FPopupMenu);
    AddKeyboardActions(FFallbackWindow);
    // The size is settled before centring, which works from the current frame. The width is at
    // least 260: a computed 180 becomes 260, while 300 stays.
    FFallbackWindow->adjustSize();
    FFallbackWindow->resize(std::max(FFallbackWindow->width(), 260), FFallbackWindow->height());
    CentreOnMainScreen(FFallbackWindow);
    FFallbackWindow->show();
}

}  // namespace melvane
