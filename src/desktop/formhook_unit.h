#pragma once
// The window base of the server's windows (main window, information, memory and decoder
// settings windows). Two process-wide switches, both off at start:
//   form scaleable      windows follow the pixel density of their monitor; Qt's own high-DPI
//                       scaling does the work, the switch records that a window is "scaled"
//                       (the main window's position is saved under the scaled size keys then);
//   form accessibility  reserved; when on, push buttons lower than 30 pixels are made 30 high.
// Main thread only.
#include <QDialog>

namespace melvane {

class TFormHook : public QDialog {
    Q_OBJECT
public:
    explicit TFormHook(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    // Applies the switch to every window of the application that derives from this class.
    static void SetFormScaleable(bool value);
    static bool GetFormScaleable();
    static void SetFormAccessibility(bool value);
    static bool GetFormAccessibility();

    bool Scaled() const { return FScaled; }
    // Pixels per inch the window is laid out for.
    int Dpi() const { return FDpi; }
    // Takes over the pixel density of the window's monitor (Qt scales the contents itself).
    void ScaleForCurrentDPI();

protected:
    // Called by each derived window at the end of its constructor, when its controls exist:
    // applies both switches to the new window.
    void FinishCreate();

private:
    int MonitorDpi() const;

    bool FScaled = false;
    int FDpi = 96;
};

}  // namespace melvane
