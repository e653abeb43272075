/*
 * Builds the main window page: a title bar with logo, title, settings and add buttons, a TabSlider
 * holding the VPN and About tabs, and a bottom bar with a hidden update button, two tab buttons
 * and the version. Tab changes go through AppState: a tab button calls changeTab, and AppState's
 * tabChangeRequested makes the slider slide. The backend's isActualVersion shows or hides the
 * update button, AppState::changed retranslates the texts, and applyUnit sets the bar heights and
 * margins from the size unit.
 */
#include "ui/main_page.h"

#include "ground/coro.h"
#include "states/app_state.h"
#include "states/main_page_backend.h"
#include "ui/about_tab.h"
#include "ui/controls/colors.h"
#include "ui/controls/keep_alive_wrapper.h"
#include "ui/controls/my_button.h"
#include "ui/controls/my_button_b.h"
#include "ui/controls/my_tab_bar_button.h"
#include "ui/navigation.h"
#include "ui/settings_screen.h"
#include "ui/vpn_tab.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace orvik {
namespace {

const QColor kUpdateGreen{0x00, 0xFF, 0x00};

// The update button's icon: a 24 x 24 circular arrow, padded by 0.005 U on every side.
class UpdateIcon : public UnitWidget {
public:
    using UnitWidget::UnitWidget;

    // The side is 24 px plus the padding on both sides: with u(0.005) = 3 it is 30.
    QSize sizeHint() const override {
        const int side = 24 + 2 * qRound(unit()(0.005));
        return {side, side};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double pad = unit()(0.005);
        // The translation centres the 24 x 24 drawing inside the padded widget.
        painter.translate(pad + (width() - 2 * pad - 24) / 2, pad + (height() - 2 * pad - 24) / 2);
        QPen pen(colors::black, 2.4, Qt::SolidLine, Qt::FlatCap);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        const QRectF circle(4, 4, 16, 16);
        // Qt angles are in sixteenths of a degree, counter-clockwise from three o'clock: the arc
        // runs from 60° to 330°.
        painter.drawArc(circle, 60 * 16, 270 * 16); // open at the upper right
        painter.setPen(Qt::NoPen);
        painter.setBrush(colors::black);
        QPainterPath head; // arrow head at the arc's start, pointing along it
        head.moveTo(21.5, 2.5);
        head.lineTo(21.5, 10.5);
        head.lineTo(13.5, 10.5);
        head.closeSubpath();
        painter.drawPath(head);
    }
};

// A fixed gap in the size unit.
class Gap : public UnitWidget {
public:
    Gap(UnitLength width, UnitLength height, QWidget* parent)
        : UnitWidget(parent), width_(width), height_(height) {
        // A fixed size policy keeps layouts from stretching or shrinking the gap.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Both lengths are rounded to whole pixels from the current size unit.
    QSize sizeHint() const override { return {qRound(unit()(width_)), qRound(unit()(height_))}; }

private:
    UnitLength width_;
    UnitLength height_;
};

} // namespace

// --- TabSlider ------------------------------------------------------------------------------

TabSlider::TabSlider(QWidget* first, QWidget* second, QWidget* parent)
    : QWidget(parent), pages_{first, second}, animation_(new QVariantAnimation(this)) {
    for (QWidget* page : pages_)
        page->setParent(this);
    // Each animation value becomes offset_, the fractional page index, and place() moves both
    // pages to it.
    animation_->setDuration(300);
    animation_->setEasingCurve(QEasingCurve::InOutCubic);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        offset_ = value.toDouble();
        place();
    });
}

bool TabSlider::isSliding() const {
    return animation_->state() == QAbstractAnimation::Running;
}

// Out-of-range indices are ignored. A jump without animation, or while hidden, sets offset_
// directly. Otherwise the animation starts from the current offset_, so a new slide during one
// continues from where the pages are.
void TabSlider::slideTo(int index, bool animated) {
    if (index < 0 || index >= pages_.size())
        return;
    index_ = index;
    animation_->stop();
    if (!animated || !isVisible()) {
        offset_ = index;
        place();
        return;
    }
    animation_->setStartValue(offset_);
    animation_->setEndValue(double(index));
    animation_->start();
    // Both pages are shown so the incoming one is visible while it slides in.
    for (QWidget* page : pages_)
        page->show();
}

void TabSlider::resizeEvent(QResizeEvent*) {
    place();
}

void TabSlider::place() {
    const int w = width();
    for (int i = 0; i < pages_.size(); ++i) {
        // With w = 400 and offset 0.5, page 0 sits at -200 and page 1 at 200, both visible; at
        // offset 1 page 0 sits at -400, which fails left > -w, so it is hidden.
        const double left = (i - offset_) * w;
        pages_[i]->setGeometry(qRound(left), 0, w, height());
        // Pages out of sight stay alive but hidden, so they take no input.
        pages_[i]->setVisible(left > -w && left < w);
    }
}

// --- MainPage -------------------------------------------------------------------------------

QString MainPage::versionText() {
    // A "v" prefix in front of the backend's client version constant.
    return QStringLiteral("v") + QString::fromLatin1(MainPageBackend::kClientVersion);
}

MainPage::MainPage(AppState& appState, QWidget* parent)
    : UnitPanel(parent), appState_(appState), backend_(new MainPageBackend(*appState.api, this)) {
    setObjectName(QStringLiteral("mainPage"));
    setBackground(colors::blue);
    // The tab controller: two tabs, the VPN tab selected.
    if (appState_.tabIndex < 0)
        appState_.tabIndex = 0;
    vpnTab_ = new VpnTab(appState_);
    aboutTab_ = new AboutTab(appState_);
    // Only the VPN tab is wrapped in a KeepAliveWrapper.
    tabs_ = new TabSlider(new KeepAliveWrapper(vpnTab_), aboutTab_, this);
    // The starting tab is set without animation.
    tabs_->slideTo(appState_.tabIndex, false);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildTitleBar());
    // The slider takes the stretch, so all spare height goes to the tabs.
    column->addWidget(tabs_, 1);
    column->addWidget(buildBottomBar());

    connect(&appState_, &AppState::tabChangeRequested, this,
            [this](int index) { tabs_->slideTo(index); });
    connect(&appState_, &AppState::changed, this, &MainPage::retranslate);
    // The update button follows every change of isActualVersion.
    backend_->isActualVersion.listen(this, [this] { showUpdateButton(); });
    retranslate();
    // After the first frame: firewall rule, the service's addresses, the version check.
    QTimer::singleShot(0, this, [this] {
        fireAndForget(backend_->afterFirstFrame(), "the main page's first-frame steps");
    });
}

QWidget* MainPage::buildTitleBar() {
    titleBar_ = new UnitPanel(this);
    titleBar_->setObjectName(QStringLiteral("titleBar"));
    titleBar_->setBackground(colors::navy);
    logo_ = new Picture(QStringLiteral("assets/cyber_orvik.webp"), {0.075, 0.06}, titleBar_);
    title_ = new UnitLabel(QStringLiteral("orvik"), {0.038, 0.032}, 400, colors::white, titleBar_);
    // The title is fixed text, not taken from the locale.
    title_->setText(QStringLiteral("Orvik VPN"));
    settings_ = new MyButtonB(
        QStringLiteral("assets/settings.webp"), [this] { openSettingsScreen(appState_, this); },
        std::nullopt, titleBar_);
    settings_->setObjectName(QStringLiteral("settingsButton"));
    add_ = new MyButtonB(
        QStringLiteral("assets/add.webp"), [this] { openNewKeyPage(appState_, this); },
        std::nullopt, titleBar_);
    add_->setObjectName(QStringLiteral("addButton"));
    auto* row = new QHBoxLayout(titleBar_);
    row->setSpacing(0);
    row->addWidget(logo_, 0, Qt::AlignVCenter);
    row->addWidget(new Gap(0.01, 0, titleBar_));
    row->addWidget(title_, 1, Qt::AlignVCenter);
    row->addWidget(settings_, 0, Qt::AlignVCenter);
    row->addWidget(new Gap(0.02, 0, titleBar_));
    row->addWidget(add_, 0, Qt::AlignVCenter);
    return titleBar_;
}

QWidget* MainPage::buildBottomBar() {
    bottomBar_ = new UnitPanel(this);
    bottomBar_->setObjectName(QStringLiteral("bottomBar"));
    bottomBar_->setBackground(colors::face);
    auto* column = new QVBoxLayout(bottomBar_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The icon has no parent here and is handed to the update button.
    updateIcon_ = new UpdateIcon();
    update_ = new MyButton(
        false, QString(), kUpdateGreen, updateIcon_,
        [this] { openNewVersionDialog(appState_, this, backend_->windowsLink); }, bottomBar_);
    update_->setObjectName(QStringLiteral("updateButton"));
    // Hidden until showUpdateButton finds the version is not actual.
    update_->hide();
    column->addWidget(update_);
    column->addWidget(new Gap(0, {0.015, 0.005}, bottomBar_));

    auto* tabRow = new QHBoxLayout();
    tabRow->setSpacing(0);
    tabRow->addStretch(1);
    // Index 0 is the VPN tab and index 1 the About tab, the same order retranslate uses for
    // tabTexts_.
    const struct {
        const char* picture;
        UnitLength height;
    } tabs[] = {{"assets/win.webp", {0.06, 0.04}}, {"assets/cyber_orvik.webp", {0.05, 0.038}}};
    for (int index = 0; index < 2; ++index) {
        auto* content = new UnitPanel();
        auto* contentRow = new QHBoxLayout(content);
        contentRow->setContentsMargins(0, 0, 0, 0);
        contentRow->setSpacing(0);
        auto* picture =
            new Picture(QString::fromLatin1(tabs[index].picture), tabs[index].height, content);
        auto* text =
            new UnitLabel(QStringLiteral("orvik"), {0.032, 0.026}, 700, colors::black, content);
        text->setAlignment(Qt::AlignCenter);
        contentRow->addStretch(1);
        contentRow->addWidget(picture, 0, Qt::AlignVCenter);
        contentRow->addWidget(new Gap(0.02, {0.075, 0.056}, content));
        contentRow->addWidget(text, 0, Qt::AlignVCenter);
        contentRow->addStretch(1);
        // A press only asks AppState to change the tab; the slide comes back through
        // tabChangeRequested.
        auto* button = new MyTabBarButton(
            index, [this, index] { appState_.changeTab(index); }, content, bottomBar_);
        button->setAppState(&appState_);
        button->setObjectName(index == 0 ? QStringLiteral("vpnTabButton")
                                         : QStringLiteral("aboutTabButton"));
        tabButtons_ << button;
        tabTexts_ << text;
        tabRow->addWidget(button);
        tabRow->addStretch(1);
    }
    column->addLayout(tabRow);

    version_ = new UnitLabel(QStringLiteral("orvik"), {0.028, 0.02}, 400, colors::grey, bottomBar_);
    version_->setObjectName(QStringLiteral("versionLabel"));
    version_->setText(versionText());
    column->addWidget(version_, 0, Qt::AlignRight);
    column->addWidget(new Gap(0, {0.015, 0.005}, bottomBar_));
    return bottomBar_;
}

void MainPage::retranslate() {
    const LocaleCustom& locale = appState_.localeCustom;
    update_->setText(locale.text(QStringLiteral("updateVPNClient")));
    tabTexts_[0]->setText(locale.text(QStringLiteral("tabVPN")));
    tabTexts_[1]->setText(locale.text(QStringLiteral("tabAbout")));
    // The tab buttons are repainted after their texts change.
    for (QWidget* button : std::as_const(tabButtons_))
        button->update();
}

void MainPage::showUpdateButton() {
    // Shown only while the backend reports that this version is not the actual one.
    update_->setVisible(!backend_->isActualVersion.value());
}

// Title bar height and update button height come from two-argument unit values; u(0.02) is used as
// both the title bar's side margins and the version label's right margin.
void MainPage::applyUnit(const SizeUnit& u) {
    titleBar_->setFixedHeight(qRound(u(0.125, 0.085)));
    const int spacing = qRound(u(0.02));
    titleBar_->layout()->setContentsMargins(spacing, 0, spacing, 0);
    title_->applyUnit(u);
    for (UnitLabel* text : std::as_const(tabTexts_))
        text->applyUnit(u);
    version_->applyUnit(u);
    version_->setContentsMargins(0, 0, spacing, 0);
    update_->setFixedHeight(qRound(u(0.075, 0.06)));
    static_cast<QVBoxLayout*>(bottomBar_->layout())->setContentsMargins(0, 0, 0, 0);
}

} // namespace orvik
