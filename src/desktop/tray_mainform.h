#pragma once
// The main window of the desktop shell: never shown, it owns the tray icon with its context
// menu, the keyboard actions, the start timer and the server's other windows (information,
// cache update, memory; the decoder settings window plugs in). Every command's work is done by
// the Qt-free routines of the core (server/menucommands_unit.h); this class shows, asks and
// forwards.
//
// Where the desktop has no system tray, it waits up to 10 s for one and then shows a small
// window with the program name and version that carries the same menu (and hides it again if a
// tray turns up later).
//
// Main thread only. The core object must outlive this window.
#include <functional>
#include <map>

#include <QSystemTrayIcon>

#include "desktop/formhook_unit.h"
#include "server/menucommands_unit.h"

class QAction;
class QMenu;
class QTimer;

namespace melvane {

class TMainform;
class Tinfoform;
class Tmemoryinfo;
class TfrmcacheupdateWindow;

class TTrayMainform : public TFormHook {
    Q_OBJECT
public:
    static constexpr int kStartTimerMs = 100;
    static constexpr int kTrayWaitMs = 10000;
    static constexpr int kTrayPollMs = 250;

    explicit TTrayMainform(TMainform& core);
    ~TTrayMainform() override;

    // The rest of start-up once every window exists: shows the tray icon (or waits for a tray),
    // enables the start timer.
    void Start();
    // Before the core closes: puts the window position into the configuration.
    void SavePosition();
    // After the core has closed: the icon (or its stand-in window) goes away.
    void HideTrayIcon();

    // The decoder settings window's "anzeigen"; until one is handed in, the menu entry is
    // disabled.
    void SetDecoderSettingsWindow(std::function<void()> show);
    // Makes the keyboard actions work while `window` has the keyboard focus.
    void AddKeyboardActions(QWidget* window);

    QMenu* PopupMenu() const { return FPopupMenu; }
    QAction* MenuAction(TTrayCommand command) const;
    QAction* KeyboardAction(TKeyboardAction action) const;
    QSystemTrayIcon* TrayIconMain() const { return FTrayIconMain; }
    QWidget* FallbackWindow() const { return FFallbackWindow; }
    QTimer* StartTimer() const { return FStartTimer; }
    QTimer* TrayWaitTimer() const { return FTrayWait; }
    Tinfoform* InfoForm() const { return FInfoForm; }
    Tmemoryinfo* MemoryForm() const { return FMemoryForm; }
    TfrmcacheupdateWindow* CacheUpdateForm() const { return FCacheUpdateForm; }

public slots:
    void Decodereinstellungen1Click();
    void mnuDebugStartClick();
    void Programmkonfigurationzurcksetzen1Click();
    void LokalenCachelschen1Click();
    void Programmkonfigurationspfadffnen1Click();
    void Deutsch1Click();
    void Englisch1Click();
    void Sprachcode1Click();
    void Zurcksetzen1Click();
    void Dokumentation1Click();
    void Benutzerinformationen1Click();
    void Info1Click();
    void Beenden1Click();
    void TrayIconMainDblClick();
    void Action_HilfeExecute();
    void Action_MemdebugExecute();
    void Action_TestmodeExecute();
    void Action_LocalExecute();

private:
    void BuildMenu();
    void BuildKeyboardActions();
    void RunCommand(TTrayCommand command);
    void RunKeyboardAction(TKeyboardAction action);
    void RestorePosition();
    void CentreOnMainScreen(QWidget* window) const;
    void WaitForTray();
    void ShowFallbackWindow();

    TMainform& FCore;
    QMenu* FPopupMenu;
    QSystemTrayIcon* FTrayIconMain;
    QTimer* FStartTimer;
    QTimer* FTrayWait;
    int FTrayWaitedMs = 0;
    QWidget* FFallbackWindow = nullptr;
    std::map<TTrayCommand, QAction*> FMenuActions;
    std::map<TKeyboardAction, QAction*> FKeyboardActions;
    std::function<void()> FShowDecoderSettings;
    Tinfoform* FInfoForm = nullptr;
    Tmemoryinfo* FMemoryForm = nullptr;
    TfrmcacheupdateWindow* FCacheUpdateForm = nullptr;
};

}  // namespace melvane
