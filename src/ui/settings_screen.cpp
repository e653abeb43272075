/*
 * Builds the settings screen: a close button over a scroll area that holds three SettingsPanel
 * widgets (language, connection mode and DNS hiding), each a navy title bar above MySetting rows.
 * Pressing a row passes the choice to SettingsScreenState. Whenever AppState or that state emits
 * changed, rebuild() reads the titles, row texts and active marks again from the locale and app
 * state, shows or hides the DNS panel, and then calls relayout(). relayout() places the panels
 * inside content_ and sets content_'s height to their total, which is the range the scroll area
 * can scroll. The screen is pushed onto and popped from a PageHost.
 */
#include "ui/settings_screen.h"

#include "states/app_state.h"
#include "states/settings_screen_state.h"
#include "ui/controls/colors.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_setting.h"
#include "ui/controls/painters.h"
#include "ui/page_host.h"
#include "ui/screen_parts.h"

#include <QPainter>
#include <QScrollArea>
#include <cmath>

namespace orvik {

namespace {

// Fills the whole screen in paintEvent; the constructor sets WA_OpaquePaintEvent, so this fill has
// to cover every pixel.
const QColor kPageBlue(0x00, 0x4A, 0xAD);

} // namespace

SettingsPanel::SettingsPanel(QWidget* parent) : UnitWidget(parent) {}

void SettingsPanel::setTitle(const QString& title) {
    // rebuild() sets every title on each change signal, so an unchanged title skips the repaint.
    if (title == title_)
        return;
    title_ = title;
    update();
}

MySetting* SettingsPanel::addRow(const QString& text, std::function<void()> onPressed) {
    // Rows are children of the panel and get their places only in resizeEvent, so a row added
    // after the last resize keeps its old geometry until the panel is resized again.
    auto* row = new MySetting(text, false, std::move(onPressed), this);
    rows_.append(row);
    row->show();
    return row;
}

double SettingsPanel::barHeight() const {
    // The same bar height offsets the first row in resizeEvent and is counted in panelHeight, so
    // both agree.
    return unit()(0.075, 0.06);
}

int SettingsPanel::panelHeight() const {
    double height = barHeight();
    for (const MySetting* row : rows_)
        height += row->rowHeight();
    // Rounded up so the panel is never shorter than its bar plus rows; for example, a bar of 40.8
    // and two rows of 30 give 100.8, so 101.
    return static_cast<int>(std::ceil(height));
}

void SettingsPanel::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    // Rows are stacked under the bar. y is summed as a double and only each row's top is rounded,
    // so rounding errors do not add up down the list.
    double y = barHeight();
    for (MySetting* row : rows_) {
        const int h = row->rowHeight();
        row->setGeometry(0, static_cast<int>(std::lround(y)), width(), h);
        y += h;
    }
}

void SettingsPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const SizeUnit u = unit();
    painter.fillRect(rect(), colors::face);
    const QRectF bar(0, 0, width(), barHeight());
    painter.fillRect(bar, colors::navy);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(screenFont(QStringLiteral("orvik"), u(0.034, 0.026)));
    painter.setPen(Qt::white);
    // The title keeps u(0.02) clear on each side; a longer title is cut with an ellipsis at the
    // right.
    const QRectF textRect = bar.adjusted(u(0.02), 0, -u(0.02), 0);
    painter.drawText(textRect, Qt::AlignCenter,
                     painter.fontMetrics().elidedText(title_, Qt::ElideRight,
                                                      static_cast<int>(textRect.width())));
    paintBorder(painter, size(), u(0.003));
}

SettingsScreen::SettingsScreen(AppState& appState, QWidget* parent)
    : UnitWidget(parent), appState_(appState), state_(new SettingsScreenState(appState, this)) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    close_ = new MyButtonB(
        QStringLiteral("assets/close.webp"), [this] { closeScreen(); }, std::nullopt, this);

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls in it, not to the area
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not resizable: relayout() sizes content_ itself, and that height decides how far the area
    // scrolls.
    scroll_->setWidgetResizable(false);
    // Both the area and its viewport stay unfilled so the kPageBlue fill shows through.
    scroll_->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    content_ = new QWidget;
    scroll_->setWidget(content_);
    content_->setAutoFillBackground(false); // setWidget turned it on

    const LocaleCustom& locale = appState_.localeCustom;
    language_ = new SettingsPanel(content_);
    // One row per locale table, in locales() order. rebuild() matches rows to tables by index, so
    // the row count is fixed here.
    for (const LocaleTable* table : locale.locales())
        language_->addRow(table->name, [this, table] { state_->chooseLocale(table); });
    mode_ = new SettingsPanel(content_);
    // Mode and DNS rows start with empty text for rebuild() to fill; rebuild() addresses them by
    // position, row 0 for vpn or on and row 1 for proxy or off.
    mode_->addRow({}, [this] { state_->chooseConnectMode(ConnectMode::vpn); });
    mode_->addRow({}, [this] { state_->chooseConnectMode(ConnectMode::proxy); });
    dns_ = new SettingsPanel(content_);
    dns_->addRow({}, [this] { state_->chooseDnsHidden(true); });
    dns_->addRow({}, [this] { state_->chooseDnsHidden(false); });

    connect(&appState_, &AppState::changed, this, &SettingsScreen::rebuild);
    connect(state_, &SettingsScreenState::changed, this, &SettingsScreen::rebuild);
    // Fills the texts and marks before the first show.
    rebuild();
}

void SettingsScreen::rebuild() {
    const LocaleCustom& locale = appState_.localeCustom;
    language_->setTitle(locale.text(QStringLiteral("settingLanguage")));
    const QList<const LocaleTable*> tables = locale.locales();
    // Bounded by both counts, so a locale list of a different length cannot index past the rows.
    for (int i = 0; i < tables.size() && i < language_->rows().size(); ++i)
        language_->rows()[i]->setActive(tables[i] == &locale.current());

    mode_->setTitle(locale.text(QStringLiteral("connectMode")));
    mode_->rows()[0]->setText(locale.text(QStringLiteral("connectVpnMode")));
    mode_->rows()[0]->setActive(appState_.connectMode == ConnectMode::vpn);
    mode_->rows()[1]->setText(locale.text(QStringLiteral("connectProxyMode")));
    mode_->rows()[1]->setActive(appState_.connectMode == ConnectMode::proxy);

    dns_->setTitle(locale.text(QStringLiteral("hiddingDns")));
    dns_->rows()[0]->setText(locale.text(QStringLiteral("on")));
    dns_->rows()[0]->setActive(appState_.isDnsHidden);
    dns_->rows()[1]->setText(locale.text(QStringLiteral("off")));
    dns_->rows()[1]->setActive(!appState_.isDnsHidden);
    // relayout() reads dns_->isHidden(), so the visibility must be set before the call below.
    dns_->setVisible(state_->isDnsPanelShown());
    relayout();
}

void SettingsScreen::relayout() {
    const SizeUnit u = unit();
    // Top band kept clear for the close button; the scroll area starts below it.
    const double barHeight = u(0.125, 0.085);
    const QSize closeSize = close_->sizeHint();
    close_->setGeometry(QRectF(width() - u(0.02) - closeSize.width(), u(0.02), closeSize.width(),
                               closeSize.height())
                            .toRect());

    const double clear = u(0.02);
    const QRectF area(clear, barHeight + clear, width() - 2 * clear,
                      height() - barHeight - 2 * clear);
    scroll_->setGeometry(area.toRect());
    // Uses the area's rounded geometry, not the double width, so panels match the pixels the area
    // really has.
    const int areaWidth = scroll_->geometry().width();
    const int panelWidth =
        u.landscape ? std::min(areaWidth, static_cast<int>(std::lround(u(0.75)))) : areaWidth;
    const int left = (areaWidth - panelWidth) / 2;
    const int gap = static_cast<int>(std::lround(clear));
    int y = 0;
    if (u.landscape) {
        // Landscape: the language panel, and below it the mode and DNS panels side by side,
        // so that all three are in sight in the low window.
        language_->setGeometry(left, y, panelWidth, language_->panelHeight());
        y += language_->panelHeight() + gap;
        const bool dnsShown = !dns_->isHidden();
        // With DNS shown, mode and DNS share the row with a gap between them. For example,
        // panelWidth 600 and gap 16 give half 292, with DNS at left + 308.
        const int half = dnsShown ? (panelWidth - gap) / 2 : panelWidth;
        mode_->setGeometry(left, y, half, mode_->panelHeight());
        // The next y is the bottom of the taller of the two panels.
        int bottom = y + mode_->panelHeight();
        if (dnsShown) {
            dns_->setGeometry(left + panelWidth - half, y, half, dns_->panelHeight());
            bottom = std::max(bottom, y + dns_->panelHeight());
        }
        y = bottom;
    } else {
        for (SettingsPanel* panel : {language_, mode_, dns_}) {
            if (panel->isHidden())
                continue;
            // The gap goes only between visible panels, never above the first one.
            if (y > 0)
                y += gap;
            const int h = panel->panelHeight();
            panel->setGeometry(left, y, panelWidth, h);
            y += h;
        }
    }
    // The content height is the bottom of the last panel placed, which gives the scroll range.
    content_->resize(areaWidth, y);
}

void SettingsScreen::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kPageBlue);
}

void SettingsScreen::resizeEvent(QResizeEvent* event) {
    UnitWidget::resizeEvent(event);
    // Sizes come from the unit and the widget size, so both a resize and a unit change redo the
    // layout.
    relayout();
}

void SettingsScreen::sizeUnitChanged() {
    UnitWidget::sizeUnitChanged();
    relayout();
}

void SettingsScreen::closeScreen() {
    // Does nothing when the screen is not inside a PageHost.
    if (PageHost* host = PageHost::of(this))
        host->pop(this);
}

void openSettingsScreen(AppState& appState, QWidget* from) {
    // The screen is created only when from has a host to push it onto.
    if (PageHost* host = PageHost::of(from))
        host->push(new SettingsScreen(appState));
}

} // namespace orvik
