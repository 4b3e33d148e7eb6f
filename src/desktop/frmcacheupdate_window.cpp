#include "desktop/frmcacheupdate_window.h"

#include <algorithm>

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "desktop/desktop_resources.h"
#include "platform/msgbox.h"

namespace melvane {

namespace {

QFont TahomaFont(int points, bool bold) {
    QFont font("Tahoma", points);
    font.setStyleHint(QFont::SansSerif);
    font.setBold(bold);
    return font;
}

QProgressBar* MakeBar(QWidget* parent, const char* name) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(name);
    bar->setTextVisible(false);
    bar->setRange(0, 100);
    bar->setValue(0);
    return bar;
}

// A bar without a range (one file: maximum 0; a size that is no number: -1) stays empty rather
// than turning into Qt's busy indicator, and a position beyond the ends is held at the end.
void SetBar(QProgressBar& bar, int32_t maximum, int32_t position) {
    if (maximum <= 0) {
        bar.setRange(0, 1);
        bar.setValue(0);
        return;
    }
    bar.setRange(0, maximum);
    bar.setValue(std::clamp(position, 0, maximum));
}

}  // namespace

TfrmcacheupdateWindow::TfrmcacheupdateWindow(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FAction("- -"),
      Fpnlstatus(new QWidget(this)),
      FLabel1(new QLabel("Status:", Fpnlstatus)),
      FlblAction(new QLabel(FAction, Fpnlstatus)),
      Fimg_info(new QToolButton(this)),
      FProgressBarMain(MakeBar(this, "ProgressBarMain")),
      FProgressBarFile(MakeBar(this, "ProgressBarFile")) {
    setObjectName("frmcacheupdate");
    setWindowTitle("Melvane");
    setWindowIcon(ApplicationIcon());
    setFont(TahomaFont(8, false));
    Fpnlstatus->setObjectName("pnlstatus");
    FLabel1->setObjectName("Label1");
    FLabel1->setFont(TahomaFont(9, true));
    FlblAction->setObjectName("lblAction");
    FlblAction->setFont(TahomaFont(9, true));
    FlblAction->setToolTipDuration(10000);
    Fimg_info->setObjectName("img_info");
    Fimg_info->setAutoRaise(true);
    Fimg_info->setIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    Fimg_info->setIconSize(QSize(22, 22));
    Fimg_info->setCursor(Qt::PointingHandCursor);
    connect(Fimg_info, &QToolButton::clicked, this, &TfrmcacheupdateWindow::img_infoClick);

    // The status line is as high as its bold font needs, so no descender is cut off; the rest
    // keeps the window's plan (bars at 8, 28 and 8, 51 below a 14-pixel line).
    const int lineHeight = std::max(14, QFontMetrics(FlblAction->font()).height());
    const int shift = lineHeight - 14;
    Fpnlstatus->setGeometry(8, 8, 524, lineHeight);
    FLabel1->setGeometry(0, 0, 64, lineHeight);
    Fimg_info->setGeometry(538, 0, 25, 25);
    FProgressBarMain->setGeometry(8, 28 + shift, 554, 17);
    FProgressBarFile->setGeometry(8, 51 + shift, 554, 7);
    setFixedSize(kClientWidth, kClientHeight + shift);
    ShowCaption();
}

void TfrmcacheupdateWindow::ShowCaption() {
    const int width = Fpnlstatus->width() - 64;
    FlblAction->setGeometry(64, 0, width, Fpnlstatus->height());
    FlblAction->setText(QFontMetrics(FlblAction->font()).elidedText(FAction, Qt::ElideRight, width));
    FlblAction->setToolTip(FAction);  // the hint always repeats the whole caption
}

void TfrmcacheupdateWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    ShowCaption();
}

void TfrmcacheupdateWindow::ShowAtStart() {
    const QScreen* monitor = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    show();
    if (monitor != nullptr) {
        // Right and bottom edges on those of the work area, frame included.
        const QRect work = monitor->availableGeometry();
        const QRect frame = frameGeometry();
        move(work.right() - frame.width() + 1 + (x() - frame.x()), work.bottom() - frame.height() + 1 + (y() - frame.y()));
    }
}

void TfrmcacheupdateWindow::SetAction(const std::string& caption) {
    FAction = QString::fromStdString(caption);
    ShowCaption();
}

void TfrmcacheupdateWindow::SetMainBar(int32_t maximum, int32_t position) { SetBar(*FProgressBarMain, maximum, position); }

void TfrmcacheupdateWindow::SetFileBar(int32_t maximum, int32_t position) { SetBar(*FProgressBarFile, maximum, position); }

void TfrmcacheupdateWindow::SetBarsFull() {
    FProgressBarMain->setValue(FProgressBarMain->maximum());
    FProgressBarFile->setValue(FProgressBarFile->maximum());
}

void TfrmcacheupdateWindow::HideAfterReady() { hide(); }

void TfrmcacheupdateWindow::ShowProblem(const std::string& text) {
    QTimer::singleShot(0, this, [text] { ShowMessageBox(MessageKind::Warning, text); });
}

void TfrmcacheupdateWindow::img_infoClick() { ShowMessageBox(MessageKind::Information, kInfoText); }

}  // namespace melvane
