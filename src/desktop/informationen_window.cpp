/*
 * Builds a fixed-size product information dialog from absolutely placed labels, links and buttons,
 * and forwards the clicks to the callbacks in FActions. The constructor lays out the controls from
 * top to bottom with one running offset and leaves the two version lines empty. FillLines puts
 * their texts in, and anzeigen calls it before the modal loop starts. Web links go through Open,
 * while feedback and help call their callbacks directly; an unset callback makes the click do
 * nothing.
 */
#include "desktop/informationen_window.h"

#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "desktop/desktop_resources.h"
#include "server/debug_unit.h"
#include "server/productinfo_unit.h"

namespace melvane {

namespace {

constexpr int kMargin = 24;
// For the 512-pixel window this is 512 - 2 * 24 = 464, so full-width rows end at x = 488.
constexpr int kTextWidth = Tinfoform::kClientWidth - 2 * kMargin;
constexpr int kLinePitch = 20;
constexpr int kPictureSize = 80;

// A label that runs an action when clicked.
class TClickLabel : public QLabel {
public:
    // The label keeps its own function object, but whatever a lambda captures by reference or
    // pointer must outlive the label.
    TClickLabel(QWidget* parent, std::function<void()> click) : QLabel(parent), FClick(std::move(click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // Acts on release, and only while the pointer is still inside the label, so a press can be
    // called off by dragging away. The action runs before the base handler and must therefore not
    // delete the label.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && FClick) FClick();
        QLabel::mouseReleaseEvent(event);
    }

private:
    std::function<void()> FClick;
};

// The payment service's button picture: our own badge.
QPixmap DonationBadge(const QFont& font) {
    QPixmap picture(150, 34);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor("#f5b400"));
    painter.setPen(QPen(QColor("#b07f00"), 1));
    // The half-pixel inset puts the 1-pixel outline on whole pixels: its centre runs from 0.5 to
    // 149.5, so it covers 0 to 150, the full picture width.
    painter.drawRoundedRect(QRectF(0.5, 0.5, 149, 33), 16, 16);
    QFont bold = font;
    bold.setBold(true);
    painter.setFont(bold);
    painter.setPen(QColor("#1d2f4f"));
    painter.drawText(picture.rect(), Qt::AlignCenter, "Jetzt spenden");
    return picture;
}

}  // namespace

Tinfoform::Tinfoform(QWidget* parent, std::string versionText, std::string buildDate, TActions actions)
    : TFormHook(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      FVersionText(std::move(versionText)),
      FBuildDate(std::move(buildDate)),
      FActions(std::move(actions)) {
    setObjectName("infoform");
    setWindowTitle("Produktinformationen");
    setFixedSize(kClientWidth, kClientHeight);
    // The fill uses the palette's Window role, which is why white is set on that role below.
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    // The picture stays above the first text that spans the whole width.
    auto* picture = new QLabel(this);
    picture->setObjectName("img_background");
    picture->setPixmap(ApplicationIcon().pixmap(kPictureSize, kPictureSize));
    picture->setGeometry(kClientWidth - kMargin - kPictureSize, 16, kPictureSize, kPictureSize);

    // The y of the row being placed; each "top +=" adds the distance from the row before. Changing
    // one step shifts everything below it down to the badge, which ends at 424 + 34 = 458, 9
    // pixels above the bottom buttons at 511 - 16 - 28 = 467.
    int top = 16;
    Flabel_info = AddText("", top, 22, true);
    Flabel_info->setObjectName("label_info");
    Flabel_info2 = AddText("", top += 24, kLinePitch);
    Flabel_info2->setObjectName("label_info2");
    AddText(kMakerName, top += 28, kLinePitch)->setObjectName("label_maker");
    AddText("Online-Dokumentation, Support-Forum und sowie aktuelle Informationen und Updates finden Sie auf", top += 36,
            2 * kLinePitch)
        ->setWordWrap(true);
    AddLink("label_web", kMakerWebAddress, "Ein Klick bringt Sie direkt zu meiner Seite im WWW !", top += 2 * kLinePitch,
            [this] { Open(kMakerWebAddress); });
    auto* update = AddButton("btnUpdate", "auf Update prüfen", kMargin, top += 28, 170);
    connect(update, &QPushButton::clicked, this, [this] { Open(UpdateCheckAddress(kMakerWebAddress, FVersionText)); });
    // Reads top without advancing it, so both buttons share a row; 24 + 180 = 204 leaves 10 pixels
    // after the first button's right edge at 194.
    auto* privacy = AddButton("btnDatenschutz", "Datenschutzerklärung", kMargin + 180, top, 170);
    connect(privacy, &QPushButton::clicked, this, [this] { Open(PrivacyStatementAddress(kMakerWebAddress)); });

    AddText("Sollten Sie Probleme oder Vorschläge haben, melden Sie sich einfach", top += 46, kLinePitch);
    // Shared by the mail link and the button. The callback is tested at the click, not here.
    const auto feedback = [this] {
        if (FActions.feedback) FActions.feedback();
    };
    AddLink("label_support", QString::fromStdString(SupportMailAddress()),
            "Wollen Sie mir etwas mitteilen? Nur zu, klicken Sie !", top += kLinePitch, feedback);
    auto* feedbackButton = AddButton("btnFeedback", "Feedback", kMargin, top += 26, 120);
    connect(feedbackButton, &QPushButton::clicked, this, feedback);

    AddText("Vielen Dank an jeden der sich für die Weiterentwicklung einsetzt", top += 44, kLinePitch);
    AddText("bzw. in der Vergangenheit das Projekt unterstützt hat.", top += kLinePitch, kLinePitch);
    AddText("Spenden Sie ein paar Euro für den Erhalt nicht-kommerzieller Software:", top += 30, kLinePitch)
        ->setWordWrap(true);
    const auto donate = [this] { Open(kDonationAddress); };
    AddLink("label_donation1", "Spendenseite: www.melvane.de/spenden", "", top += kLinePitch + 2, donate);
    AddLink("label_donation2", "Überweisung oder Lastschrift: Angaben auf der Spendenseite", "", top += kLinePitch,
            donate);
    auto* badge = new TClickLabel(this, donate);
    badge->setObjectName("img_donation");
    badge->setPixmap(DonationBadge(font()));
    badge->setGeometry(kMargin, top += 24, 150, 34);

    auto* help = AddButton("btnHilfe", "&Hilfe", kClientWidth - kMargin - 2 * 100 - 10, kClientHeight - 16 - 28, 100);
    connect(help, &QPushButton::clicked, this, [this] {
        if (FActions.help) FActions.help();
    });
    auto* close = AddButton("btnSchliessen", "&Schließen", kClientWidth - kMargin - 100, kClientHeight - 16 - 28, 100);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);  // Escape does the same
    FinishCreate();
}

QLabel* Tinfoform::AddText(const QString& text, int top, int height, bool bold) {
    auto* label = new QLabel(text, this);
    label->setGeometry(kMargin, top, kTextWidth, height);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (bold) {
        QFont big = label->font();
        big.setBold(true);
        // Relative to the inherited font, so an 8-point font becomes 10 points.
        big.setPointSizeF(big.pointSizeF() * 1.25);
        label->setFont(big);
    }
    return label;
}

QLabel* Tinfoform::AddLink(const QString& name, const QString& text, const QString& hint, int top,
                           const std::function<void()>& click) {
    // An ordinary label styled as a link: its text holds no address, and the click action alone
    // decides what opens.
    auto* label = new TClickLabel(this, click);
    label->setObjectName(name);
    label->setText(text);
    label->setToolTip(hint);
    label->setToolTipDuration(10000);
    QFont underlined = label->font();
    underlined.setUnderline(true);
    label->setFont(underlined);
    QPalette blue = label->palette();
    blue.setColor(QPalette::WindowText, QColor("#0645ad"));
    label->setPalette(blue);
    label->setGeometry(kMargin, top, kTextWidth, kLinePitch);
    return label;
}

QPushButton* Tinfoform::AddButton(const QString& name, const QString& caption, int left, int top, int width) {
    auto* button = new QPushButton(caption, this);
    button->setObjectName(name);
    // Keeps Enter from pressing whichever button has the focus; it goes to the close button, the
    // one marked as default.
    button->setAutoDefault(false);
    button->setGeometry(left, top, width, 28);
    return button;
}

void Tinfoform::Open(const std::string& address) {
    if (FActions.open) FActions.open(address);
}

void Tinfoform::FillLines() {
    Flabel_info->setText(QString::fromStdString(InfoVersionLine(FVersionText)));
    Flabel_info2->setText(QString::fromStdString(InfoDateLine(FBuildDate)));
}

// Blocks until the window is closed. The dialog result is dropped, since nothing here can be
// confirmed or cancelled.
void Tinfoform::anzeigen() {
    FillLines();
    exec();
}

}  // namespace melvane
